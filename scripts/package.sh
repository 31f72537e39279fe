#!/usr/bin/env bash
# Builds the Debian package zudazezede_VERSION_ARCH.deb: the daemon and zzframes built alone with
# Debian's hardening flags, then packed by CPack from that same build, the dependencies taken
# from the binaries by dpkg-shlibdeps. Prints the package's path on its last line.
#   package.sh [BUILD_DIR]    (default build-deb/)
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$source_dir/build-deb}")
cd "$source_dir"

./scripts/setup.sh --build >&2

# Debian's own compiler and linker flags (fortify, stack protector, relro and bind-now, PIE);
# the preprocessor's go with the compilers', since CMake reads no CPPFLAGS.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# The package's dates (changelog, file times) are those of the last commit, so that the same
# sources give the same package.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || date +%s)
    export SOURCE_DATE_EPOCH
fi

cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DZZ_BENCHMARKS=OFF -DZZ_DEB=ON -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >&2
cmake --build "$build" -j "$(nproc)" >&2
rm -f "$build"/zudazezede_*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$build"/zudazezede_*.deb
