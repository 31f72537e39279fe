#!/usr/bin/env bash
# Checks that no source file includes a header of a higher layer. The layers, top to bottom:
#   host -> service -> web, brightness, events, upload -> recorder -> capture -> media, gps -> base, shm
# A folder may include its own headers and those of any folder below it; folders on the same
# layer do not include each other. Prints every include that climbs and fails when there is one.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

declare -A rank=([base]=0 [shm]=0 [media]=1 [gps]=1 [capture]=2 [recorder]=3 [web]=4
    [brightness]=4 [events]=4 [upload]=4 [service]=5 [host]=6)

bad=0
for folder in "${!rank[@]}"; do
    [ -d "$folder" ] || continue
    while IFS= read -r file; do
        dir=$(dirname "$file")
        while IFS= read -r included; do
            if [[ $included == ../* || $included == ./* ]]; then
                target=$(realpath -m --relative-to=. "$dir/$included")
            elif [ -e "$dir/$included" ]; then
                target="$dir/$included" # beside the file
            else
                target=$included
            fi
            top=${target%%/*}
            [ -n "${rank[$top]+set}" ] || continue # a system or test-support header
            if [ "$top" != "$folder" ] && ((rank[$top] >= rank[$folder])); then
                echo "$file includes \"$included\": $folder may not include $top"
                bad=1
            fi
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
    done < <(find "$folder" -name '*.h' -o -name '*.cpp')
done
if ((bad)); then
    exit 1
fi
echo "layers: no include climbs"
