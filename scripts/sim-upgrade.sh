#!/usr/bin/env bash
# Upgrades the simulated handset with qv-upgrader-cli, as a user would upgrade a real
# one: the simulator serves a pseudo-terminal, a registry file tells discovery where
# it is, and the CLI finds it, searches, connects and transfers.
#   scripts/sim-upgrade.sh BUILD_DIR SIZE_MIB [simulator options...]
# Prints the simulator's report at the end; exits with the CLI's status.
set -euo pipefail
build=$1
size=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-demo-XXXXXX")
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$build/sim/qv-make-demo-image" "$work/firmware.stf" "$size"
cat > "$work/registry.reg" <<REG
[HARDWARE\\DEVICEMAP\\SERIALCOMM]
"\\\\Device\\\\VCP0"="$work/handset"
[SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+SIM0001A\\0000\\Device Parameters]
"PortName"="$work/handset"
REG

"$build/sim/qv-handset-sim" --link "$work/handset" --image "$work/firmware.stf" \
  --report "$work/report.json" --exit-after-finish "$@" > "$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/sim.out" 2>/dev/null && break; sleep 0.05; done
echo "simulated handset ready behind $work/handset"

status=0
if [ -n "${QV_DEMO_GUI:-}" ]; then
  echo "In the window: confirm the battery warning, wait for OPEN, open $work/firmware.stf, press START."
  QV_REGISTRY_FILE="$work/registry.reg" XDG_CONFIG_HOME="$work/config" \
    "$build/app/qv-upgrader" || status=$?
else
  QV_REGISTRY_FILE="$work/registry.reg" XDG_CONFIG_HOME="$work/config" \
    "$build/cli/qv-upgrader-cli" --log "$work/upgrade.log" "$work/firmware.stf" || status=$?
fi
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
echo "--- simulator report ---"
cat "$work/report.json"
exit $status
