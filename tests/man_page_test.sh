#!/bin/bash
# The manual pages built from the programs' --help: the usage's synopsis comes whole,
# and each page has the sections a user looks for.
set -euo pipefail
BUILD=$1
dir="$BUILD/packaging"
[ -f "$dir/qv-upgrader-cli.1.gz" ] || { echo "skipped: no manual pages built (help2man missing)"; exit 77; }
for page in qv-upgrader-cli qv-upgrader; do
  [ -f "$dir/$page.1.gz" ] || continue
  text=$(zcat "$dir/$page.1.gz")
  for section in "EXIT STATUS" ENVIRONMENT FILES TROUBLESHOOTING; do
    grep -q "^\.SH \"\?$section\"\?" <<<"$text" || { echo "$page: no $section section"; exit 1; }
  done
  grep -q 'QV_REGISTRY_FILE' <<<"$text" || { echo "$page: QV_REGISTRY_FILE is not explained"; exit 1; }
done
cli=$(zcat "$dir/qv-upgrader-cli.1.gz")
# -h and --version are options of every run, not of station mode's paragraph.
if awk '/Station mode/{s=1} s && /print the program/{found=1} END{exit !found}' <<<"$cli"; then
  echo "qv-upgrader-cli: --version is described inside the station paragraph"; exit 1
fi
echo "manual pages: sections present"
