#!/usr/bin/env bash
# Installs the Debian packages zudaZezede needs. Idempotent: only packages that are missing are
# installed, and nothing else is downloaded.
#   setup.sh          everything: building, every test (real clients, the qemu guest with the
#                     real uvcvideo driver) and the benchmarks
#   setup.sh --build  only what building and running the recorder need (the demo)
set -euo pipefail

build_packages=(
    build-essential cmake ninja-build pkg-config
    libjpeg62-turbo-dev libturbojpeg0-dev
    libsystemd-dev libasio-dev
    # SHA-256 of the files an event keeps.
    libssl-dev
    # HTTP to S3-compatible object storage, signed by libcurl's own AWS Signature V4.
    libcurl4-openssl-dev
)
test_packages=(
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev clang-format
    # The naming conventions (ctest "naming").
    clang-tidy
    # End-to-end tests: real clients of the live view, the systemd unit check.
    curl ffmpeg chromium systemd
    # Real readers of the recorded AVI files.
    mediainfo
    # The GPS reader against a real gpsd, fed by its own gpsfake.
    gpsd gpsd-clients
    # The real uvcvideo driver under qemu (../shared/hwtruth).
    qemu-system-x86 linux-image-amd64 linux-headers-amd64 busybox-static v4l2loopback-dkms
    linux-source cpio kmod gcc libc6-dev make patch xz-utils
    # Power cuts in that guest: the card's file systems, made, checked and read on the host.
    e2fsprogs dosfstools exfatprogs mtools
    # Display brightness: the X gamma ramp against a virtual X server with RandR (the daemon
    # loads the X libraries at run time; the headers check its own declarations of them).
    xvfb libx11-6 libxrandr2 libxrandr-dev
    # The Debian package: its checks, and a throwaway Debian 12 root to install it into.
    lintian debootstrap systemd-container
    # The metrics file read by a real Prometheus text-format parser.
    python3-prometheus-client
    # The uploader against a real S3 store (Ceph's RADOS Gateway, ../shared/s3store) and a real
    # client reading the objects back.
    ceph-mon ceph-osd radosgw ceph-common uuid-runtime s3cmd
)

packages=("${build_packages[@]}")
case "${1:-}" in
--build) ;;
"") packages+=("${test_packages[@]}") ;;
*)
    echo "usage: $0 [--build]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
