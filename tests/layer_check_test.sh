#!/bin/bash
# The layer check passes on this tree, and fails on a copy of a lower folder that
# includes from a higher one, naming the file and line. The folder table of the
# developers' guide (docs/DEVELOPERS.md) states the same rules.
set -euo pipefail
ROOT=$1
CHECK="$ROOT/scripts/check-layers.sh"

"$CHECK" "$ROOT"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/serial" "$tmp/session" "$tmp/platform"
printf '#include "platform/clock.h"\n#include "log/log_sink.h"\n' > "$tmp/serial/fine.cpp"
"$CHECK" "$tmp" >/dev/null || { echo "an allowed include was refused"; exit 1; }

printf '#include "platform/clock.h"\n  #  include "session/upgrade_worker.h"\n' > "$tmp/serial/ccom.cpp"
if out=$("$CHECK" "$tmp"); then
  echo "a forbidden include passed the check"; exit 1
fi
grep -q '^serial/ccom.cpp:2: serial/ must not include from session/' <<<"$out" || { echo "unexpected report: $out"; exit 1; }
echo "forbidden include reported: $out"

# The guide's table: "| `serial/` | … | `platform` `log` |" for every rule.
GUIDE="$ROOT/docs/DEVELOPERS.md"
while IFS= read -r rule; do
  folder=${rule%%:*}
  uses=${rule#*: }
  want=nothing
  [ -z "$uses" ] || want=$(printf '`%s` ' $uses | sed 's/ $//')
  row=$(grep -F "| \`$folder/\` |" "$GUIDE") || { echo "docs/DEVELOPERS.md has no row for $folder/"; exit 1; }
  [ "${row##*| }" = "$want |" ] || { echo "docs/DEVELOPERS.md's row for $folder/ says '${row##*| }', the check uses '$want'"; exit 1; }
done < <("$CHECK" --table)
echo "the developers' guide's folder table matches the rules"
