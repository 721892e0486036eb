#!/bin/sh
# Runs a test program as an ordinary user. Root gets past every permission and
# exclusive-use check the kernel makes, so a suite run as root alone would hide what
# users meet; as anyone else the plain run already is the ordinary user's, and this
# one is skipped.
set -eu
if [ "$(id -u)" -ne 0 ]; then
  echo "not run as root: the plain run is already an ordinary user's"
  exit 77
fi
user=nobody
if ! command -v setpriv >/dev/null 2>&1 || ! id "$user" >/dev/null 2>&1; then
  echo "setpriv or the user $user is missing: cannot run as an ordinary user" >&2
  exit 1
fi
# Scratch folders come from the system's temporary folder, which every user may write.
export TMPDIR=/tmp
exec setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups \
  --inh-caps=-all --bounding-set=-all -- "$@"
