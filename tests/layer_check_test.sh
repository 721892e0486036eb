#!/bin/bash
# The layer check passes on this tree, and fails on a copy of a lower folder that
# includes from a higher one, naming the file and line.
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
