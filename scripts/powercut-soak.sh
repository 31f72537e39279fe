#!/usr/bin/env bash
# Power cuts at random moments in the qemu guest (tests/hw/run_powercut.sh), over the file
# systems, modes and buses, with a summary table; or what SyncInterval costs a card.
#   scripts/powercut-soak.sh N [SEED]          N cuts; the same SEED repeats the same cuts
#   scripts/powercut-soak.sh --sync-cost [S]   on the SD bus, S seconds of recording (default 20)
#                                              with SyncInterval=0 and with 1000, per file system
# Run from the repository root after building (build/zudaZezede, build/tests/powercut_guest).
# Each cut costs two boots (about a minute and a half on 2 cores). Work files stay in
# build/powercut-soak/ (one folder per cut: images, consoles, the judge's lines).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
daemon=$root/build/zudaZezede
guest=$root/build/tests/powercut_guest
for f in "$daemon" "$guest"; do
    [ -x "$f" ] || { echo "powercut-soak: $f missing: build first" >&2 && exit 2; }
done
out=$root/build/powercut-soak
mkdir -p "$out"
cd "$out"

sync_cost() {
    local secs=$1 hwtruth
    hwtruth=$(cd "$root/.." && pwd)/shared/hwtruth/hwtruth.sh
    [ -f "$hwtruth" ] || { echo "no ../shared/hwtruth" >&2 && exit 2; }
    export HWT_WORK=$out/hwtruth-work
    # The clip and the daemon as the power-cut runs have them (see run_powercut.sh).
    mkdir -p "$out/cost/clip"
    [ -f "$out/cost/clip/0450.jpg" ] ||
        ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=15 -frames:v 450 \
            -c:v mjpeg -q:v 6 -pix_fmt yuvj420p "$out/cost/clip/%04d.jpg"
    strip -o "$out/cost/zudaZezede" "$daemon"
    printf '%-6s %-7s %6s %9s %11s %9s %9s %8s\n' fs sync secs frames sectors/s writes/s \
        flushes/s syncs/s | tee "$out/sync-cost.txt"
    for fs in ext4 vfat exfat; do
        for sync in 0 1000; do
            local img=$out/cost/$fs.img log=$out/cost/$fs-$sync.console
            rm -f "$img" && truncate -s 256M "$img"
            case $fs in
            ext4) mkfs.ext4 -q -F "$img" ;;
            vfat) mkfs.vfat "$img" >/dev/null ;;
            exfat) mkfs.exfat "$img" >/dev/null ;;
            esac
            bash "$hwtruth" --quiet --only none --no-checks --disk "$img" --disk-bus sd \
                --user-timeout $((secs + 60)) --timeout $((secs + 200)) \
                --user-file "$out/cost/zudaZezede" --user-file "$out/cost/clip" \
                "$guest" measure /opt/user/zudaZezede /opt/user/clip frames "$sync" "$secs" \
                >"$out/cost/$fs-$sync.log" 2>&1 || true
            cp "$HWT_WORK/serial.log.txt" "$log"
            python3 - "$log" "$fs" "$sync" <<'PY' | tee -a "$out/sync-cost.txt"
import re, sys
text = open(sys.argv[1], errors='replace').read()
m = re.search(r'^PC-MEASURE (.*)$', text, re.M)
if not m:
    print('%-6s %-7s (no measurement: see %s)' % (sys.argv[2], sys.argv[3], sys.argv[1]))
    sys.exit()
f = dict(kv.split('=') for kv in m[1].split())
secs = float(f['secs'])
# A sync counter of the daemon's metrics, when it has one: its growth over the same seconds.
def counter(when):
    for line in re.findall(r'^PC-METRIC %s (.*)$' % when, text, re.M):
        name, _, value = line.rpartition(' ')
        if 'sync' in name and name.split('{')[0].endswith('_total') and 'late' not in name \
                and 'seconds' not in name:
            return float(value)
    return None
a, b = counter('start'), counter('end')
syncs = '%.2f' % ((b - a) / secs) if a is not None and b is not None else 'n/a'
print('%-6s %-7s %6.1f %9s %11.1f %9.1f %9.2f %8s' % (
    sys.argv[2], sys.argv[3], secs, f['frames'], int(f['sectors']) / secs,
    int(f['writes']) / secs, int(f['flushes']) / secs, syncs))
PY
        done
    done
    # The ratio of sectors written per second, 1000 against 0, per file system.
    awk '$2 == "0" { base[$1] = $5 } $2 == "1000" && base[$1] > 0 {
        printf "%s: SyncInterval=1000 writes %.2fx the sectors per second of SyncInterval=0\n",
            $1, $5 / base[$1] }' "$out/sync-cost.txt" | tee -a "$out/sync-cost.txt"
}

if [ "${1:-}" = --sync-cost ]; then
    sync_cost "${2:-20}"
    exit 0
fi

n=${1:?usage: powercut-soak.sh N [SEED] | --sync-cost [SECONDS]}
RANDOM=${2:-$$}
results=$out/results.txt
: >"$results"
filesystems=(ext4 vfat exfat) modes=(frames video) buses=(virtio sd)
for ((i = 1; i <= n; i++)); do
    fs=${filesystems[RANDOM % 3]} mode=${modes[RANDOM % 2]} bus=${buses[RANDOM % 2]}
    # Between the first part and two laps of the ring (about 21 s at 15 fps).
    cut=$((4 + RANDOM % 17)).$((RANDOM % 10))
    echo "cut $i/$n: $fs $mode $bus at ${cut}s"
    PC_WORK=$out/cut$i bash "$root/tests/hw/run_powercut.sh" "$guest" "$daemon" \
        "$fs" "$mode" "$cut" "$bus" >"$out/cut$i.txt" 2>&1 || true
    if grep -q '^POWERCUT ' "$out/cut$i.txt"; then
        grep '^POWERCUT ' "$out/cut$i.txt" | tee -a "$results"
    else
        echo "POWERCUT fs=$fs mode=$mode bus=$bus cut=$cut verdict=ERROR" | tee -a "$results"
        tail -5 "$out/cut$i.txt"
    fi
done

echo
printf "%-14s %5s %12s %8s %11s %6s %6s\n" fs/mode cuts frames-lost damaged card-clean pass error |
    tee "$out/summary.txt"
awk '{
    delete f
    for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    key = f["fs"] "/" f["mode"]
    cuts[key]++
    if (f["verdict"] == "ERROR") { errors[key]++; next }
    lost[key] += f["lost"]; damaged[key] += f["damaged"]
    clean[key] += (f["card"] == "clean"); passed[key] += (f["verdict"] == "PASS")
} END {
    for (k in cuts)
        printf "%-14s %5d %12d %8d %8d/%-2d %6d %6d\n", k, cuts[k], lost[k], damaged[k], clean[k],
            cuts[k] - errors[k], passed[k], errors[k]
}' "$results" | sort | tee -a "$out/summary.txt"
echo "frames-lost: frames completed more than the loss window (SyncInterval + 0.5 s) before the"
echo "cut that were missing or wrong at the next boot; damaged: empty, zero-filled, torn or"
echo "unplayable files left after the next start. Details: $out/cut*.txt"
