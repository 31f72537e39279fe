#!/usr/bin/env bash
# Runs the daemon inside the hwtruth guest against real kernel drivers: the uvcvideo camera by
# default, or the sections given after the check (e.g. --only serial for the cdc_acm port).
#   run_hwtruth.sh DAEMON CHECK [HWTRUTH OPTIONS...]
# Exits 77 (skipped) when the guest's packages are not installed.
set -euo pipefail
daemon=$1 check=$2
shift 2
sections=("$@")
if [ ${#sections[@]} -eq 0 ]; then sections=(--only uvc --uvc-style); fi
hwtruth=$(cd "$(dirname "$0")/../../.." && pwd)/shared/hwtruth/hwtruth.sh
if [ ! -x "$(command -v qemu-system-x86_64)" ] || ! ls /boot/vmlinuz-*-amd64 >/dev/null 2>&1 ||
   [ ! -f "$hwtruth" ]; then
    echo "hwtruth guest not available: skipped"
    exit 77
fi
# A work directory of this build's own, so that runs from other builds or clones do not meet.
export HWT_WORK=${HWT_WORK:-$PWD/hwtruth-work}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
bash "$hwtruth" --no-checks "${sections[@]}" --user-timeout 240 --timeout 420 \
    --user-file "$daemon" "$check" /opt/user/zudaZezede >"$log" 2>&1 || status=$?
grep -E '_daemon_check|frames recorded|AF_|^port |sidecars|unplugged|replug [0-9]|zudaZezede: |reconnections_total\{|RESULT' "$log" || true
if [ "$status" -ne 0 ] || ! grep -q 'RESULT: PASS' "$log"; then
    tail -60 "$log"
    exit 1
fi
