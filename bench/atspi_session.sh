#!/bin/bash
# A private desktop session for reading the desktop program over AT-SPI: a session D-Bus of its own
# with the accessibility bus (at-spi-bus-launcher, which starts at-spi2-registryd), Xvfb with
# openbox, private HOME and XDG folders, a local tavix_server on loopback (its mail, with the
# e-mail codes, lands in DIR/server/outbox/) and the program with accessibility always on. No
# guard is started. Writes DIR/env to source for bench/atspi_tree.py; runs until it is ended.
#
#   bench/atspi_session.sh BIN_DIR DIR DISPLAY_NUMBER [--no-program] [--guard]
#
# With --no-program the program is not started (a screen reader is to be started first, as
# bench/orca_transcript.py does); DIR/program starts it in the session, its pid in DIR/program.pid.
# With --guard (as root) a console guard of the build runs for the session on folders and a hosts
# file of its own in DIR, so that blocking sessions can start.
# Run by hand with a release build, not by the test suite; bench/atspi_tree.py reads the tree.
set -euo pipefail
BIN=$(cd "$1" && pwd)
DIR=$2
NUM=$3
shift 3
NO_PROGRAM=0 GUARD=0
for opt in "$@"; do
  case $opt in
    --no-program) NO_PROGRAM=1 ;;
    --guard) GUARD=1 ;;
    *) echo "atspi_session: unknown option $opt" >&2; exit 2 ;;
  esac
done
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
rm -rf "$DIR/home" "$DIR/server" "$DIR/bus" "$DIR/guard"
: >"$DIR/app.log"
mkdir -p "$DIR/home" "$DIR/server" "$DIR/bus" "$DIR/run"
chmod 700 "$DIR/run" "$DIR/server"

pids=()
cleanup() {
  local p
  for ((k = ${#pids[@]} - 1; k >= 0; k--)); do
    p=${pids[k]}
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

cat >"$DIR/bus/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$DIR/bus/session.conf" --nofork --print-address=3 3>"$DIR/bus/address" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$DIR/bus/address" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$DIR/bus/address")

export HOME=$DIR/home XDG_CONFIG_HOME=$DIR/home/.config XDG_DATA_HOME=$DIR/home/.local/share
export XDG_CACHE_HOME=$DIR/home/.cache XDG_RUNTIME_DIR=$DIR/run XDG_STATE_HOME=$DIR/home/.local/state
export DISPLAY=:$NUM
Xvfb "$DISPLAY" -screen 0 1280x720x24 -nolisten tcp >"$DIR/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.05; done
openbox >"$DIR/openbox.log" 2>&1 &
pids+=($!)

/usr/libexec/at-spi-bus-launcher --launch-immediately >"$DIR/atspi.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
    >/dev/null 2>&1 && break
  sleep 0.05
done

"$BIN/tavix_server" --data "$DIR/server" --host 127.0.0.1 --port 0 --ready-file "$DIR/server/ready.url" \
  >>"$DIR/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do [ -s "$DIR/server/ready.url" ] && break; sleep 0.1; done
URL=$(head -n 1 "$DIR/server/ready.url")
mkdir -p "$BIN/data"
touch "$BIN/data/.env"
{ grep -Ev '^[[:space:]]*(export[[:space:]]+)?(BACKEND_URL|BACKEND_CA_FILE)[[:space:]]*=' "$BIN/data/.env" || true
  echo "BACKEND_URL=$URL"
  echo "BACKEND_CA_FILE=$DIR/server/tls/ca.pem"; } >"$BIN/data/.env.tmp"
mv "$BIN/data/.env.tmp" "$BIN/data/.env"

# The guard's socket, state and hosts file live in DIR; the program finds them through the same
# variables.
export TAVIX_RUN_DIR=$DIR/guard/run ProgramData=$DIR/guard/state TAVIX_HOSTS_FILE=$DIR/guard/hosts
if [ "$GUARD" = 1 ]; then
  mkdir -p "$TAVIX_RUN_DIR" "$ProgramData"
  cp /etc/hosts "$TAVIX_HOSTS_FILE"
  # A console guard stops when its input ends: it reads a pipe that never ends, and the session
  # ends it.
  mkfifo "$DIR/guard/input"
  "$BIN/tavix_guard" console <>"$DIR/guard/input" >"$DIR/guard.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do grep -q '^Enforcing' "$DIR/guard.log" 2>/dev/null && break; sleep 0.1; done
fi

cat >"$DIR/env" <<EOF
export DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS'
export DISPLAY='$DISPLAY' HOME='$HOME' XDG_CONFIG_HOME='$XDG_CONFIG_HOME' XDG_DATA_HOME='$XDG_DATA_HOME'
export XDG_CACHE_HOME='$XDG_CACHE_HOME' XDG_RUNTIME_DIR='$XDG_RUNTIME_DIR' XDG_STATE_HOME='$XDG_STATE_HOME'
export TAVIX_RUN_DIR='$TAVIX_RUN_DIR' ProgramData='$ProgramData' TAVIX_HOSTS_FILE='$TAVIX_HOSTS_FILE'
EOF

cat >"$DIR/program" <<EOF
#!/bin/bash
. '$DIR/env'
echo \$\$ >'$DIR/program.pid'
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb exec '$BIN/tavix' >>'$DIR/app.log' 2>&1
EOF
chmod +x "$DIR/program"
if [ "$NO_PROGRAM" = 1 ]; then
  echo "atspi_session: server at $URL on $DISPLAY; source $DIR/env, then $DIR/program starts the program"
  wait "${pids[0]}"
else
  "$DIR/program" &
  pids+=($!)
  echo "atspi_session: program at $URL on $DISPLAY; source $DIR/env"
  wait "${pids[-1]}"
fi
