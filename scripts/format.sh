#!/usr/bin/env bash
# Formats every C and C++ source of the repository with its .clang-format; with --check, changes
# nothing and fails naming the files that are not formatted (exit 77 when clang-format is
# missing, which CTest reports as skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
    echo "clang-format is not installed (Debian package clang-format): not checked"
    exit 77
fi
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.h' '*.c' \
    2>/dev/null ||
    find base shm media gps capture recorder web brightness service host reader tests bench fuzz \
        -name '*.cpp' -o -name '*.h' -o -name '*.c' 2>/dev/null)
if [ "${1:-}" = "--check" ]; then
    # One run over every file; its complaints name the files.
    mapfile -t unformatted < <(clang-format --dry-run "${files[@]}" 2>&1 |
        sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: \(warning\|error\):.*/\1/p' | sort -u)
    if ((${#unformatted[@]})); then
        printf 'not formatted (run scripts/format.sh): %s\n' "${unformatted[@]}"
        exit 1
    fi
    echo "format: ${#files[@]} files formatted"
else
    clang-format -i "${files[@]}"
fi
