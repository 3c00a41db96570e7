#!/usr/bin/env bash
# The packaged unit must rate an exposure of 2.0 or lower in `systemd-analyze security`, and keep the
# watchdog wiring the driver relies on. Skips (status 77) where systemd-analyze is not installed.
set -euo pipefail
unit="$1"
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed: skipped"
  exit 77
fi
for line in Type=notify NotifyAccess=main WatchdogSec=30 ProtectSystem=strict StateDirectory=modbus-rtu-driver; do
  grep -qx "$line" "$unit" || { echo "missing: $line"; exit 1; }
done
out=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) || true
echo "$out" | tail -1
level=$(echo "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$level" ] || { echo "no rating in the output"; exit 1; }
awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }' || { echo "exposure $level is above 2.0"; exit 1; }
