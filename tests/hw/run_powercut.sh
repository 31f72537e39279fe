#!/usr/bin/env bash
# One power cut of the recording daemon inside the hwtruth guest, judged from the host.
#   run_powercut.sh GUEST DAEMON FS MODE CUT [BUS]
# FS: ext4, vfat or exfat; MODE: frames or video; CUT: seconds after the recording started;
# BUS: virtio (default) or sd. Environment: PC_SYNC (SyncInterval in ms written into the
# camera's settings; unset leaves the daemon's default, taken as 1000 for the loss window),
# PC_WORK (where the image and logs stay; default ./powercut-work under the current directory).
# Boot 1 records onto a fresh card until qemu is killed; boot 2 sees the card as the next start
# does (see powercut_guest.cpp); powercut_judge.py prints one "POWERCUT ..." line and decides.
# Exits 77 (skipped) when the guest, qemu or a tool for FS is missing.
set -euo pipefail
guest=$1 daemon=$2 fs=$3 mode=$4 cut=$5 bus=${6:-virtio}
here=$(cd "$(dirname "$0")" && pwd)
hwtruth=$(cd "$here/../../.." && pwd)/shared/hwtruth/hwtruth.sh
skip() {
    echo "power-cut test skipped: $*"
    exit 77
}
[ -f "$hwtruth" ] || skip "no ../shared/hwtruth beside the repository"
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64"
ls /boot/vmlinuz-*-amd64 >/dev/null 2>&1 || skip "no guest kernel in /boot"
case $fs in
ext4) tools=(mkfs.ext4 e2fsck debugfs) ;;
vfat) tools=(mkfs.vfat fsck.fat mcopy) ;;
exfat) tools=(mkfs.exfat fsck.exfat) ;;
*) echo "run_powercut.sh: FS is ext4, vfat or exfat" >&2 && exit 2 ;;
esac
for t in "${tools[@]}" ffmpeg ffprobe python3; do
    command -v "$t" >/dev/null || skip "no $t (scripts/setup.sh installs it)"
done

export HWT_WORK=${HWT_WORK:-$PWD/hwtruth-work}
base=${PC_WORK:-$PWD/powercut-work}
work=$base/$fs-$mode-$bus-$cut
rm -rf "$work" && mkdir -p "$work"
# The clip: 30 s of 320x240 at 15 fps, every frame distinct (testsrc2 draws a counter), longer
# than a run so that the replay never loops and a frame on the card names its clip frame.
clip=$base/clip
if [ "$(ls "$clip" 2>/dev/null | wc -l)" -lt 450 ]; then
    rm -rf "$clip" && mkdir -p "$clip"
    ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=15 -frames:v 450 \
        -c:v mjpeg -q:v 6 -pix_fmt yuvj420p "$clip/%04d.jpg"
fi
# The guest's initramfs is packed for every boot: the daemon goes in without its symbols.
stripped=$base/zudaZezede
if [ ! -f "$stripped" ] || [ "$daemon" -nt "$stripped" ]; then
    strip -o "$stripped" "$daemon" 2>/dev/null || cp "$daemon" "$stripped"
fi
daemon=$stripped

img=$work/card.img
card() {
    rm -f "$img" && truncate -s 256M "$img"
    case $fs in
    ext4) mkfs.ext4 -q -F "$img" ;;
    vfat) mkfs.vfat "$img" >/dev/null ;;
    exfat) mkfs.exfat "$img" >/dev/null ;;
    esac
}
card

sync_ms=${PC_SYNC:--}
boot() { # name, then hwtruth options and guest arguments
    local name=$1 status=0 try
    shift
    for try in 1 2; do
        status=0
        bash "$hwtruth" --quiet --only none --no-checks --disk "$img" --disk-bus "$bus" \
            --user-file "$daemon" --user-file "$clip" "$@" >"$work/$name.log" 2>&1 || status=$?
        cp "$HWT_WORK/serial.log.txt" "$work/$name.console"
        # Now and then the emulated guest kernel hangs in its own start-up (a soft lockup in
        # cryptomgr_test) before the test program: that boot says nothing about the card and
        # never touched it, so it is made once more.
        grep -q '^HWT-USER-START' "$work/$name.console" && break
        echo "$name: the guest never started the test program; booting once more"
        [ "$name" = boot1 ] && card
    done
    return $status
}
if ! boot boot1 --cut-after "$cut" --user-timeout 100 --timeout 120 \
    "$guest" record /opt/user/zudaZezede /opt/user/clip "$mode" "$sync_ms"; then
    echo "boot 1 (recording until the cut) failed:"
    tail -40 "$work/boot1.log"
    grep -E '^PC-(ERROR|DAEMON-LOG)' "$work/boot1.console" || true
    exit 1
fi
dump=-
[ "$fs" = exfat ] && [ "$mode" = video ] && dump=dump
if ! boot boot2 --user-timeout 120 --timeout 180 \
    "$guest" check /opt/user/zudaZezede /opt/user/clip "$mode" "$sync_ms" "$dump"; then
    echo "boot 2 (the next start) failed:"
    tail -40 "$work/boot2.log"
    exit 1
fi

# The AVI parts of the main directory as they are after the next start, for ffprobe.
parts=$work/parts
mkdir -p "$parts"
if [ "$mode" = video ]; then
    case $fs in
    ext4) debugfs -R "rdump /main $parts" "$img" >/dev/null 2>&1 ;;
    vfat) mcopy -s -n -i "$img" ::/main "$parts/" ;;
    exfat) python3 - "$work/boot2.console" "$parts/main" <<'PY' ;;
import base64, os, sys
out = sys.argv[2]
os.makedirs(out, exist_ok=True)
name, chunks = None, []
for line in open(sys.argv[1], errors='replace'):
    line = line.rstrip('\n')
    if line.startswith('PC-B64 '):
        name, chunks = line[7:], []
    elif line.startswith('PC-B64-END') and name:
        open(os.path.join(out, name), 'wb').write(base64.b64decode(''.join(chunks)))
        name = None
    elif name:
        chunks.append(line)
PY
    esac
fi

fsck_status=0
case $fs in
ext4) e2fsck -fn "$img" >"$work/fsck.log" 2>&1 || fsck_status=$? ;;
vfat) fsck.fat -n "$img" >"$work/fsck.log" 2>&1 || fsck_status=$? ;;
exfat) fsck.exfat -n "$img" >"$work/fsck.log" 2>&1 || fsck_status=$? ;;
esac

status=0
python3 "$here/powercut_judge.py" --fs "$fs" --bus "$bus" --cut "$cut" --sync "$sync_ms" \
    --fsck "$fsck_status" --parts "$parts/main" "$work/boot1.console" "$work/boot2.console" || status=$?
# The host's file-system check is reported, not judged: the file systems' own business (a
# FAT volume keeps its dirty bit from the cut until a check clears it).
[ "$fsck_status" -eq 0 ] || sed -n '1,12s/^/  fsck: /p' "$work/fsck.log"
exit $status
