#!/usr/bin/env bash
# Checks the naming conventions stated in .clang-tidy (readability-identifier-naming, nothing
# else) over the daemon's own sources, with the compile commands of a configured build.
#   check-naming.sh [SOURCE_DIR [BUILD_DIR]]
# Prints one line per name to change (file:line: what is wrong, and the spelling clang-tidy
# proposes) and exits 1 when there is one, or when a file could not be parsed; exits 77 (a
# skip for ctest) when clang-tidy is not installed.
#
# Checked: the libraries of the daemon (base, media, gps, capture, recorder, web, brightness, events,
# service, host), their sources and the headers these include. Left out:
# - shm/ and reader/: the shared frame block is a C interface for readers in any language,
#   and keeps C's zz_snake_case on purpose.
# - tests/, fuzz/, bench/: their names follow GoogleTest and Google Benchmark (fixtures derived
#   from TestWithParam are abstract classes without "I", case tables are structs of public
#   fields, benchmarks are named Handler_baseline), some 400 findings that are no fault; and
#   their 76 files take four times as long as the 46 checked here.
set -euo pipefail

source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
build_dir=$(cd "${2:-$source_dir/build}" && pwd)
jobs=${ZZ_NAMING_JOBS:-2}

tidy=$(command -v clang-tidy || true)
if [ -z "$tidy" ]; then
    echo "naming: skipped, clang-tidy is not installed (scripts/setup.sh installs it)"
    exit 77
fi
if [ ! -f "$build_dir/compile_commands.json" ]; then
    echo "naming: $build_dir/compile_commands.json is missing: configure the build first" >&2
    exit 2
fi

folders="base|media|gps|capture|recorder|web|brightness|events|service|host"
mapfile -t sources < <(python3 - "$build_dir/compile_commands.json" "$source_dir" "$folders" <<'EOF'
import json, re, sys
commands, root, folders = sys.argv[1], sys.argv[2], sys.argv[3]
own = re.compile(re.escape(root) + r"/(" + folders + r")/.*\.cpp$")
print("\n".join(sorted({e["file"] for e in json.load(open(commands)) if own.match(e["file"])})))
EOF
)
if ((${#sources[@]} == 0)); then
    echo "naming: no source of $source_dir in $build_dir/compile_commands.json" >&2
    exit 2
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
start=$SECONDS
# One clang-tidy per file, two at a time: one process for all would use one core. Asio turns
# its coroutines on under clang only with libc++'s <experimental/coroutine>; clang 14 has C++20
# coroutines with libstdc++'s <coroutine> too, which is what the build's compiler uses.
printf '%s\n' "${sources[@]}" |
    xargs -P "$jobs" -I{} sh -c \
        '"$1" -p "$2" --quiet --extra-arg=-DASIO_HAS_CO_AWAIT=1 "$3" > "$4/$(echo "$3" | tr / _).log" 2>&1 || true' \
        sh "$tidy" "$build_dir" {} "$out"

echo "naming: ${#sources[@]} files in $((SECONDS - start)) s"
# A header is seen from every file that includes it, and through the include folders of the
# build (build/include/<library>/<folder>/): one line per place in the source tree, with the
# spelling clang-tidy proposes (the line under the caret).
cat "$out"/*.log | python3 -c '
import re, sys
source, build = sys.argv[1], sys.argv[2]
warning = re.compile(r"^(.*?):(\d+):\d+: warning: (.*) \[readability-identifier-naming\]$")
error = re.compile(r"^.*?:\d+:\d+: (fatal )?error: ")
findings, errors = set(), set()
lines = sys.stdin.read().splitlines()
for i, line in enumerate(lines):
    if error.match(line):
        errors.add(line)
    m = warning.match(line)
    if not m:
        continue
    path = re.sub("^" + re.escape(build) + "/include/[^/]*/", source + "/", m[1])
    path = path.removeprefix(source + "/")
    # The warning, the source line, the caret, then the proposed name when there is one.
    proposed = lines[i + 3].strip() if i + 3 < len(lines) else ""
    if not proposed or warning.match(lines[i + 3]) or not lines[i + 2].strip().startswith("^"):
        proposed = ""
    findings.add((path, int(m[2]), m[3] + (" -> " + proposed if proposed else "")))
for (path, line, what) in sorted(findings):
    print(f"{path}:{line}: {what}")
for e in sorted(errors)[:20]:
    print("naming: clang-tidy could not parse:", e)
if errors:
    print("naming: some files could not be parsed, so their names were not all checked")
if findings:
    print(f"naming: {len(findings)} names do not follow .clang-tidy")
if errors or findings:
    sys.exit(1)
print("naming: every name follows .clang-tidy")
' "$source_dir" "$build_dir"
