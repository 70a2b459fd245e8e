#!/usr/bin/env bash
# Tavix developer entry point.
#   ./tavix.sh setup   install what is missing (Debian packages, fonts); safe to repeat
#   ./tavix.sh build   optimised build in build/release
#   ./tavix.sh test    sanitizer build in build/test, then every test
#   ./tavix.sh run     optimised build, a local tavix_server (unless .env names a backend), the guard for the
#                      run (as root through sudo), the desktop program; the server and the guard stop with it
#   ./tavix.sh server  optimised build, then only the local tavix_server (options go to it; see --help)
#   ./tavix.sh bench   optimised build, then every benchmark
#   ./tavix.sh package optimised build, then the Debian package tavix_<version>_amd64.deb here
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
# Parallel jobs: one per processor, but no more than the memory available now holds at $1 MB each
# (at least one); TAVIX_JOBS, when set, wins.
jobs_for() { # MB per job
  if [ -n "${TAVIX_JOBS:-}" ]; then echo "$TAVIX_JOBS"; return; fi
  local jobs avail
  jobs=$(nproc 2>/dev/null || echo 4)
  avail=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null || true)
  [ -n "$avail" ] && [ $((avail / $1)) -lt "$jobs" ] && jobs=$((avail / $1))
  [ "$jobs" -ge 1 ] || jobs=1
  echo "$jobs"
}
# A compile of a test file with the sanitizers, or of the server optimised, takes up to 1.2 GB.
COMPILE_MB=1536
# A test with the sanitizers takes up to about 0.5 GB with the server it starts (some start several,
# or Xvfb, or hold a thousand connections).
TEST_MB=768
# Paths inside the tree hash alike in every checkout, so several work trees share one compiler cache.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

PACKAGES=(
  cmake ninja-build g++ ccache pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-multimedia-dev qcoro-qt6-dev
  gstreamer1.0-plugins-good gstreamer1.0-libav
  nlohmann-json3-dev libsqlite3-dev sqlite3 libqrencode-dev libssl-dev openssl qtkeychain-qt6-dev
  libxcb1-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-res0-dev libxcb-damage0-dev libxcb-xtest0-dev libx11-dev
  libcurl4-openssl-dev libsystemd-dev libseccomp-dev systemd
  dpkg-dev desktop-file-utils lintian
  libboost-dev libpq-dev libargon2-dev postgresql wrk
  googletest google-mock libbenchmark-dev uidmap
  xvfb xauth openbox xdotool x11-utils dbus-daemon poppler-utils zbar-tools
  dbus-bin at-spi2-core python3-gi gir1.2-atspi-2.0 python3-pyatspi
  fonts-manrope fonts-material-design-icons-iconfont fonts-noto-color-emoji
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "tavix.sh: root rights are needed to install packages: $*" >&2; return 1; fi
}

setup_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "tavix.sh: installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Space Grotesk comes from npm; a failure only means the fallback font is used.
setup_fonts() {
  local dir="$ROOT/third_party/fonts"
  [ -f "$dir/SpaceGrotesk_400Regular.ttf" ] && return 0
  mkdir -p "$dir"
  command -v npm >/dev/null || { echo "tavix.sh: npm not found; a sans-serif is used instead of Space Grotesk" >&2; return 0; }
  local tmp; tmp=$(mktemp -d)
  if (cd "$tmp" && npm pack --silent @expo-google-fonts/space-grotesk >/dev/null 2>&1); then
    tar -xzf "$tmp"/*.tgz -C "$tmp" 2>/dev/null || true
    find "$tmp/package" -name 'SpaceGrotesk_*.ttf' -exec cp {} "$dir/" \; 2>/dev/null || true
  fi
  rm -rf "$tmp"
  [ -f "$dir/SpaceGrotesk_400Regular.ttf" ] || echo "tavix.sh: Space Grotesk not fetched; a sans-serif is used instead" >&2
  return 0
}

setup() { setup_packages; setup_fonts; }

configure() { # dir, extra args...
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
  fi
}

build_release() {
  configure build/release -DCMAKE_BUILD_TYPE=Release -DTAVIX_SANITIZE=OFF -DTAVIX_BUILD_TESTS=OFF
  # The benchmarks are left out of the default target; only ./tavix.sh bench builds them.
  cmake --build build/release -j "$(jobs_for $COMPILE_MB)" "$@"
}

build_test() {
  configure build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTAVIX_SANITIZE=ON -DTAVIX_BUILD_TESTS=ON -DTAVIX_BUILD_BENCH=OFF
  cmake --build build/test -j "$(jobs_for $COMPILE_MB)"
}

# The local backend: tavix_server on 127.0.0.1 with SQLite, its data (database, local CA and
# certificate, outbox) in one folder.
SERVER_DATA=${TAVIX_SERVER_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/tavix_server}
SERVER_PID=""

# True when the checkout's .env names a backend of its own.
env_names_backend() {
  [ -f .env ] && grep -Eq '^[[:space:]]*(export[[:space:]]+)?BACKEND_URL[[:space:]]*=[[:space:]]*["'"'"']?[Hh][Tt][Tt][Pp][Ss]://' .env
}

start_local_server() { # bin dir
  local bin=$1
  mkdir -p "$SERVER_DATA"
  chmod 700 "$SERVER_DATA"
  local ready="$SERVER_DATA/ready.url"
  rm -f "$ready"
  "$bin/tavix_server" --data "$SERVER_DATA" --host 127.0.0.1 --port "${TAVIX_SERVER_PORT:-0}" \
    --ready-file "$ready" >>"$SERVER_DATA/server.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 300); do
    [ -s "$ready" ] && break
    if ! kill -0 "$SERVER_PID" 2>/dev/null; then
      echo "tavix.sh: the local server did not start; see $SERVER_DATA/server.log" >&2
      SERVER_PID=""
      return 1
    fi
    sleep 0.1
  done
  [ -s "$ready" ] || { echo "tavix.sh: the local server did not start in time" >&2; return 1; }
  local url; url=$(head -n 1 "$ready")
  # The app's environment file beside the program points at it and trusts its CA.
  local env=$bin/data/.env
  mkdir -p "$(dirname "$env")"
  touch "$env"
  { grep -Ev '^[[:space:]]*(export[[:space:]]+)?(BACKEND_URL|BACKEND_CA_FILE)[[:space:]]*=' "$env" || true
    echo "BACKEND_URL=$url"
    echo "BACKEND_CA_FILE=$SERVER_DATA/tls/ca.pem"; } >"$env.tmp"
  mv "$env.tmp" "$env"
  echo "tavix.sh: local server at $url (log: $SERVER_DATA/server.log)"
  echo "tavix.sh: its mail, with the e-mail codes, is written to $SERVER_DATA/outbox/"
}

stop_local_server() {
  if [ -n "$SERVER_PID" ]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}

# The guard for one run: "tavix_guard console" of this build as root (through sudo), its standard
# input a pipe from this script. Closing the pipe stops it, and a console guard restores the hosts
# file as it stops.
GUARD_PID=""
GUARD_IN=""
GUARD_LOG=""
GUARD_SOCKET=${TAVIX_RUN_DIR:-/run/tavix}/TavixGuard.sock

guard_already_runs() {
  { [ -x /usr/bin/systemctl ] && /usr/bin/systemctl is-active --quiet TavixGuard.service 2>/dev/null; } && return 0
  [ -S "$GUARD_SOCKET" ] && pgrep -x tavix_guard >/dev/null 2>&1
}

guard_limited() { # why
  echo "tavix.sh: the guard is not started ($1): Tavix runs, but blocked programs are not ended," \
    "sites are not blocked, and rules and blocking sessions ask for blocking to be enabled first" >&2
}

start_guard() { # bin dir
  local bin=$1
  local guard="$bin/tavix_guard"
  if [ ! -x "$guard" ]; then guard_limited "$guard is missing"; return 0; fi
  if guard_already_runs; then
    echo "tavix.sh: a guard already runs on this machine; Tavix uses it"
    return 0
  fi
  local -a as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then guard_limited "no root rights: sudo is not installed"; return 0; fi
    if ! sudo -n true 2>/dev/null; then
      if [ ! -t 0 ]; then guard_limited "no root rights: sudo needs a password and there is no terminal"; return 0; fi
      sudo -v -p "tavix.sh: the guard runs as root while Tavix runs; [sudo] password for %u: " ||
        { guard_limited "no root rights: sudo refused"; return 0; }
    fi
    # The folders the guard uses follow these, when set, also through sudo.
    as_root=(sudo -n env)
    local v
    for v in TAVIX_RUN_DIR ProgramData TAVIX_HOSTS_FILE; do
      [ -n "${!v:-}" ] && as_root+=("$v=${!v}")
    done
  fi
  GUARD_LOG=${TAVIX_GUARD_LOG:-$(dirname "$bin")/guard.log}
  coproc GUARD_PROC { exec "${as_root[@]}" "$guard" console >"$GUARD_LOG" 2>&1; }
  GUARD_PID=$GUARD_PROC_PID
  GUARD_IN=${GUARD_PROC[1]}
  local _
  for _ in $(seq 1 300); do
    grep -q '^Enforcing' "$GUARD_LOG" 2>/dev/null && break
    [ -d "/proc/$GUARD_PID" ] || break
    sleep 0.1
  done
  if ! grep -q '^Enforcing' "$GUARD_LOG" 2>/dev/null; then
    stop_guard
    guard_limited "it did not start; see $GUARD_LOG"
    return 0
  fi
  echo "tavix.sh: the guard runs as root while Tavix runs (tavix_guard console, log: $GUARD_LOG);" \
    "it stops and restores the hosts file when Tavix ends"
}

stop_guard() {
  [ -n "$GUARD_PID" ] || return 0
  # The end of its input stops a console guard.
  [ -n "$GUARD_IN" ] && eval "exec $GUARD_IN>&-"
  GUARD_IN=""
  local _
  for _ in $(seq 1 300); do
    [ -d "/proc/$GUARD_PID" ] || break
    sleep 0.1
  done
  if [ -d "/proc/$GUARD_PID" ]; then
    echo "tavix.sh: the guard (pid $GUARD_PID) did not stop; see $GUARD_LOG" >&2
  else
    wait "$GUARD_PID" 2>/dev/null || true
    echo "tavix.sh: the guard stopped"
  fi
  GUARD_PID=""
}

# The desktop program runs in the background so that a signal to this script is handled at once
# (a foreground command would be waited for first).
APP_PID=""
stop_app() {
  if [ -n "$APP_PID" ]; then
    kill -TERM "$APP_PID" 2>/dev/null || true
    wait "$APP_PID" 2>/dev/null || true
    APP_PID=""
  fi
}

stop_run() {
  stop_app
  stop_guard
  stop_local_server
}

cmd=${1:-help}
shift || true
case "$cmd" in
  setup) setup ;;
  build) setup; build_release ;;
  test)
    setup
    build_test
    cd build/test
    # Test discovery runs the test programs outside ctest's per-test environment.
    export QT_QPA_PLATFORM=offscreen
    # A test that fails is run once more, so a machine loaded far past its cores reports faults
    # that repeat; the first failure's output stays in the log above.
    ctest --output-on-failure -j "$(jobs_for $TEST_MB)" --timeout 600 --repeat until-pass:2 "$@"
    ;;
  run)
    # TAVIX_RUN_PROGRAMS names a folder of programs already built (tests use it): nothing is built.
    BIN=${TAVIX_RUN_PROGRAMS:-}
    if [ -z "$BIN" ]; then
      setup
      build_release
      BIN=build/release/bin
    fi
    trap stop_run EXIT
    trap 'stop_run; exit 130' INT
    trap 'stop_run; exit 143' TERM HUP
    if env_names_backend; then
      echo "tavix.sh: .env names a backend; no local server is started"
    else
      start_local_server "$BIN"
    fi
    start_guard "$BIN"
    if [ "$(id -u)" -eq 0 ]; then
      # System accounts, root among them, are never ended by the guard.
      echo "tavix.sh: Tavix runs as root: the guard never ends root's programs, so blocked programs are only" \
        "covered by the shield (run it as your own user to have them ended too)"
    fi
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      echo "tavix.sh: no display found; starting the program on a virtual display (xvfb-run)" >&2
      xvfb-run -a -s "-screen 0 1920x1080x24" "$BIN/tavix" "$@" &
    else
      "$BIN/tavix" "$@" &
    fi
    APP_PID=$!
    status=0
    wait "$APP_PID" || status=$?
    APP_PID=""
    stop_run
    exit "$status"
    ;;
  server)
    setup
    build_release
    mkdir -p "$SERVER_DATA"
    chmod 700 "$SERVER_DATA"
    echo "tavix.sh: data in $SERVER_DATA; without --smtp-url the mail (e-mail codes) is written to $SERVER_DATA/outbox/"
    exec build/release/bin/tavix_server --data "$SERVER_DATA" --host 127.0.0.1 --port "${TAVIX_SERVER_PORT:-8443}" "$@"
    ;;
  bench)
    setup
    build_release --target all benchmarks
    for b in build/release/bench/bench_*; do
      [ -f "$b" ] && [ -x "$b" ] || continue
      echo "== $b"; "$b" "$@"
    done
    echo "== bench/server_bench.sh"
    bench/server_bench.sh build/release
    ;;
  package)
    setup
    build_release
    rm -f "$ROOT"/tavix_*.deb
    cpack -G DEB --config build/release/CPackConfig.cmake -B build/release/cpack \
      -D CPACK_OUTPUT_FILE_PREFIX="$ROOT"
    ls "$ROOT"/tavix_*.deb
    ;;
  *)
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    [ "$cmd" = help ] || exit 2
    ;;
esac
