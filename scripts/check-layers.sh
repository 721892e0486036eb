#!/bin/bash
# The folders are layers: each may include only from itself and the folders listed
# for it below. A file that includes from any other folder is reported with its line,
# and the check fails. Test, benchmark and fuzzing code may use everything.
#
#   scripts/check-layers.sh [ROOT]     (ROOT: the source tree; this checkout by default)
#   scripts/check-layers.sh --table    the rules, one "folder: folders it may use" a line
set -euo pipefail

PRINT_TABLE=0
if [ "${1:-}" = --table ]; then PRINT_TABLE=1; shift; fi
ROOT=${1:-$(cd "$(dirname "$0")/.." && pwd)}

declare -A MAY_USE=(
  [platform]=""
  [res]=""
  [log]="platform"
  [serial]="platform log"
  [image]="platform log res"
  [protocol]="platform log res image"
  [modem]="platform log res serial"
  [session]="platform log res serial image protocol"
  [station]="platform log res serial image protocol session"
  [ui]="platform log res"
  [cli]="platform log res serial image protocol modem session station"
  [app]="platform log res serial image protocol modem session ui"
  [sim]="platform log res serial image protocol modem session"
)

if [ "$PRINT_TABLE" = 1 ]; then
  for folder in "${!MAY_USE[@]}"; do echo "$folder: ${MAY_USE[$folder]}"; done | sort
  exit 0
fi

# Every top-level folder a quoted include can name.
KNOWN=" ${!MAY_USE[*]} "

status=0
for folder in "${!MAY_USE[@]}"; do
  [ -d "$ROOT/$folder" ] || continue
  allowed=" $folder ${MAY_USE[$folder]} "
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    # file:line:#include "target/..."
    target=${hit#*\#include \"}
    target=${target%%/*}
    case "$KNOWN" in *" $target "*) ;; *) continue ;; esac
    case "$allowed" in *" $target "*) continue ;; esac
    echo "${hit%%:#*}: $folder/ must not include from $target/ (it may use: ${MAY_USE[$folder]:-nothing else})"
    status=1
  done < <(cd "$ROOT" && grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$folder" \
             | sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]*"/:#include "/' || true)
done

if [ "$status" = 0 ]; then
  echo "layers: every include stays within what its folder may use"
fi
exit "$status"
