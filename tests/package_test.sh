#!/usr/bin/env bash
# Checks the Debian package that `./run package` built: its files, that the unpacked
# programs run, and that its desktop entry and file type are valid.
# Exit 77 (skipped) when no package was built.
set -euo pipefail
src=$1
shopt -s nullglob
debs=("$src"/build-package/*.deb)
if [ ${#debs[@]} -eq 0 ]; then
  echo "skipped: no package in build-package/ (./run package builds it)"
  exit 77
fi
deb=${debs[0]}
for tool in dpkg-deb desktop-file-validate xmllint update-mime-database; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (./run package installs it)"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch/root"
fail() { echo "FAIL: $*" >&2; exit 1; }

expected=(
  usr/bin/qv-upgrader usr/bin/qv-upgrader-cli usr/bin/qv-handset-sim usr/bin/qv-make-demo-image
  usr/share/applications/marlune-qv-upgrader.desktop
  usr/share/icons/hicolor/16x16/apps/marlune-qv-upgrader.png
  usr/share/icons/hicolor/24x24/apps/marlune-qv-upgrader.png
  usr/share/icons/hicolor/32x32/apps/marlune-qv-upgrader.png
  usr/share/icons/hicolor/48x48/apps/marlune-qv-upgrader.png
  usr/share/mime/packages/marlune-qv-upgrader.xml
  usr/lib/udev/rules.d/60-marlune-qv.rules
  usr/share/man/man1/qv-upgrader-cli.1.gz usr/share/man/man1/qv-handset-sim.1.gz
  usr/share/doc/marlune-qv-upgrader/copyright
  usr/share/doc/marlune-qv-upgrader/README.md.gz
)
for f in "${expected[@]}"; do
  [ -e "$scratch/root/$f" ] || fail "$f is not in the package"
done
# The manual pages send their readers to the user guide: it is the technicians' guide.
guide=usr/share/doc/marlune-qv-upgrader/README.md.gz
zgrep -q '^## Troubleshooting' "$scratch/root/$guide" || fail "the user guide has no troubleshooting"
for page in qv-upgrader-cli qv-upgrader; do
  zcat "$scratch/root/usr/share/man/man1/$page.1.gz" | grep -qF "/$guide" || fail "$page(1) does not name /$guide"
done
# Nothing of the tests, benchmarks or screenshots is shipped.
unexpected=$(cd "$scratch/root" && find . -type f | grep -E 'qv_.*tests?|qv-bench|qv-screenshots|qv_gui' || true)
[ -z "$unexpected" ] || fail "not meant for the package: $unexpected"

version=$("$scratch/root/usr/bin/qv-upgrader-cli" --version)
[ "$version" = "qv-upgrader-cli 1.7.0" ] || fail "qv-upgrader-cli --version said: $version"
help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$scratch/root/usr/bin/qv-upgrader" --help)
grep -q '^usage: qv-upgrader \[IMAGE\]' <<<"$help" || fail "qv-upgrader --help said: $help"

desktop="$scratch/root/usr/share/applications/marlune-qv-upgrader.desktop"
desktop-file-validate "$desktop" || fail "the desktop entry is not valid"
grep -qx 'Exec=qv-upgrader %f' "$desktop" || fail "the desktop entry does not pass the file"
grep -qx 'MimeType=application/x-marlune-qv-firmware;' "$desktop" || fail "the desktop entry has no MimeType"

mime="$scratch/root/usr/share/mime/packages/marlune-qv-upgrader.xml"
xmllint --noout "$mime" || fail "the MIME file is not well-formed"
mkdir -p "$scratch/mime/packages"
cp "$mime" "$scratch/mime/packages/"
XDG_DATA_DIRS="$scratch" update-mime-database "$scratch/mime" || fail "update-mime-database refused the MIME file"
grep -q '\*\.stf' "$scratch/mime/globs2" || fail "*.stf is not associated"
grep -q 'application/x-marlune-qv-firmware' "$scratch/mime/globs2" || fail "the type is not registered"
echo "package $(basename "$deb") checked"
