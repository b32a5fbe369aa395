#!/usr/bin/env bash
# Fails when a source file includes a header of a folder above its own.
#
# The folders are layers, in the order the system is built; a file may include
# headers of its own folder and of folders below it. A lower module that must
# reach a higher one owns a small header declaring exactly those entry points,
# and the higher module defines them. Tests, benchmarks and fuzz targets sit
# outside the layers.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(core runcode gpu disc devices config host ui launcher mods net netplay debug)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

# Inside a folder split into sub-folders, the sub-folders are layers too,
# lowest first; a file left at the folder's top sits above all of them.
declare -A suborder=(
  [core]="util hooks game timing gte machine cpu"
  [gpu]="shared widescreen software opengl vulkan core"
  [devices]="audio sio cdrom dma"
  [host]="hooks platform audio bindings startup frame launcher session"
  [launcher]="model bindings theme runtime online shell setup pages mods netplay"
  [net]="platform protocol link ice lobby session rollback"
  [netplay]="lobby match digest session adapters table"
)
declare -A subrank
for folder in "${!suborder[@]}"; do
  read -ra subs <<< "${suborder[$folder]}"
  for i in "${!subs[@]}"; do subrank[$folder/${subs[$i]}]=$i; done
  subrank[$folder/]=${#subs[@]}
done
# The sub-folder layer of a path inside a split folder ("" when the folder is not split).
sub_of() {
  local path=$1 top=${1%%/*} rest
  [ -n "${suborder[$top]+x}" ] || return 0
  rest=${path#*/}
  if [[ $rest == */* ]]; then echo "$top/${rest%%/*}"; else echo "$top/"; fi
}

bad=0
while IFS= read -r file; do
  own=${file%%/*}
  own_rank=${rank[$own]}
  while IFS= read -r inc; do
    target=${inc%%/*}
    [ -n "${rank[$target]+x}" ] || continue
    if [ "${rank[$target]}" -gt "$own_rank" ]; then
      echo "check-layers: $file includes $inc ($target is above $own)" >&2
      bad=1
    elif [ "$target" = "$own" ] && [ -n "${suborder[$own]+x}" ]; then
      from=$(sub_of "$file")
      to=$(sub_of "$inc")
      if [ -z "${subrank[$from]+x}" ] || [ -z "${subrank[$to]+x}" ]; then
        echo "check-layers: $file includes $inc (a sub-folder of $own that has no place in its order)" >&2
        bad=1
      elif [ "${subrank[$to]}" -gt "${subrank[$from]}" ]; then
        echo "check-layers: $file includes $inc (${to%/} is above ${from%/})" >&2
        bad=1
      fi
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files -- "${layers[@]/%//*.h}" "${layers[@]/%//*.c}" "${layers[@]/%//*.cpp}" 2>/dev/null)

if [ "$bad" -ne 0 ]; then
  echo "check-layers: a folder includes a header of a folder (or sub-folder) above it" >&2
  exit 1
fi
echo "check-layers: no upward includes"
