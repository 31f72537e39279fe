#!/usr/bin/env bash
# Builds zudaZezede and runs it in the foreground on a demo home with two virtual cameras,
# until Ctrl-C. Installs the packages building and running need first (not those of the tests).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh --build
cmake --preset demo >/dev/null
cmake --build build-demo -j "$(nproc)" --target zudaZezede zzframes

home=${ZZ_DEMO_HOME:-$PWD/demo-home}
mkdir -p "$home"
if [ ! -f "$home/config.ini" ]; then
    # Front: one JPEG file per frame as the camera sends it, in parts of 250 frames.
    # Rear: standalone JPEG files any viewer opens, directly in its directory.
    cat >"$home/config.ini" <<'INI'
[WEBAccess]
Active=1
Port=1979
[Front camera]
Active=1
LongOfRecordPerSec=60
PartSize=250
[Rear camera]
Active=1
LongOfRecordPerSec=30
OutputType=JPG
INI
fi

cat <<TXT
zudaZezede demo
  home:        $home (config.ini is written back with every key it understands)
  recordings:  $home/Records/Front camera/Part*/NNNNNNNNNN.jpg
               $home/Records/Rear camera/NNNNNNNNNN.jpg
  ring state:  index.dat in each camera's directory
  live view:   http://localhost:1979/camera0 and /camera1
  shared:      ./build-demo/zzframes -q -s "Front camera" | ffplay -f mjpeg -
Press Ctrl-C to stop.
TXT

# The daemon handles Ctrl-C itself (an orderly stop); the script only waits for it.
trap : INT TERM
status=0
./build-demo/zudaZezede --home "$home" --no-v4l2 \
    --virtual-camera "Front camera=pattern:1280x720@25" \
    --virtual-camera "Rear camera=pattern:640x480@15" || status=$?
trap - INT TERM
echo
echo "zudaZezede stopped (status $status). The recordings are in $home/Records."
exit "$status"
