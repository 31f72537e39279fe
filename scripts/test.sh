#!/usr/bin/env bash
# Builds and runs every test of zudaZezede: a normal build with all tests, then the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency tests under
# ThreadSanitizer. Installs missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)

build_and_test() {
    local preset=$1 dir=$2; shift 2
    echo "=== $preset: configure and build ==="
    cmake --preset "$preset" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "=== $preset: tests ==="
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@"
}

build_and_test release build
build_and_test asan build-asan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build_and_test tsan build-tsan -L concurrency
