#!/usr/bin/env bash
# How close the upgrader comes to the line's limit: the simulator paces its line at
# 460800 baud 8N1 (46080 bytes/s of frames) and takes a fixed time to flash each
# segment; the transfer's time after "+START" is compared with the ideal (every frame
# byte at line rate plus the flash times). Target: a ratio of at most 1.03.
set -euo pipefail
build=$1
size=${2:-1}
out=$("$(dirname "$0")/sim-upgrade.sh" "$build" "$size" --line-baud 460800 --flash-ms 20 2>&1 | tail -n 20)
start=$(sed -n 's/.*"start_ms": \(-\?[0-9]*\).*/\1/p' <<<"$out")
finish=$(sed -n 's/.*"finish_ms": \(-\?[0-9]*\).*/\1/p' <<<"$out")
bytes=$(sed -n 's/.*"line_bytes": \([0-9]*\).*/\1/p' <<<"$out")
flash=$(sed -n 's/.*"flash_time_ms": \([0-9]*\).*/\1/p' <<<"$out")
if [ -z "$start" ] || [ "$finish" -lt 0 ]; then
  echo "the transfer did not finish:"; echo "$out"; exit 1
fi
awk -v s="$start" -v f="$finish" -v b="$bytes" -v fl="$flash" 'BEGIN {
  actual = (f - s) / 1000.0; ideal = b / 46080.0 + fl / 1000.0;
  printf "transfer after +START: %.2f s; ideal %.2f s (%d frame bytes at 46080 B/s + %.2f s flash); ratio %.3f (target <= 1.03)\n", actual, ideal, b, fl / 1000.0, actual / ideal }'
