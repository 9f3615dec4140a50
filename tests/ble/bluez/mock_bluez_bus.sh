#!/usr/bin/env bash
# A private bus with the mock BlueZ on it, for the native backend's tests.
#   mock_bluez_bus.sh start DIR   starts dbus-daemon (listening on DIR/bus) and the mock
#   mock_bluez_bus.sh stop DIR    stops both
set -euo pipefail
action=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
# Debian's interpreter: python3-dbusmock and python3-dbus are installed for it.
py=/usr/bin/python3

stop() {
  for name in mock daemon; do
    if [ -f "$dir/$name.pid" ]; then
      kill "$(cat "$dir/$name.pid")" 2>/dev/null || true
      rm -f "$dir/$name.pid"
    fi
  done
}

case "$action" in
  start)
    mkdir -p "$dir"
    stop
    rm -f "$dir/bus"
    cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF
    dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid=3 3>"$dir/daemon.pid"
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
    "$py" -m dbusmock --system --template "$here/bluez_mock_template.py" -l "$dir/mock.log" \
      >"$dir/mock.out" 2>&1 &
    echo $! > "$dir/mock.pid"
    # Ready once the mock owns its name.
    "$py" - <<'PY'
import sys, time, dbus
bus = dbus.SystemBus()
for _ in range(600):
    if bus.name_has_owner('org.bluez'):
        sys.exit(0)
    time.sleep(0.1)
sys.exit('mock BlueZ did not come up')
PY
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
