# The test servers of scripts/servers/, for the scripts that run the suite (scripts/test,
# scripts/stress), which source this file:
#
#   start_test_servers WORK   starts every executable scripts/servers/NAME as `NAME start WORK/NAME`
#                             and exports the variables it prints; returns non-zero, naming the
#                             server, when one does not start
#   stop_test_servers WORK    ends every process named by a pid file in WORK/*/ or WORK/: SIGTERM,
#                             up to five seconds for them to go, then SIGKILL
#
# A test that starts a server of its own under $ZELK_TEST_WORK (the pool's restarted cluster) leaves
# its pid file there too, so that a test that dies does not leave the server running.

start_test_servers() {
  local work=$1 server name exports
  for server in scripts/servers/*; do
    [ -x "$server" ] || continue
    name=$(basename "$server")
    mkdir -p "$work/$name"
    if ! exports=$("$server" start "$work/$name"); then
      echo "The test server $name did not start (its files are in $work/$name)" >&2
      return 1
    fi
    eval "$exports"
  done
}

# The pids of WORK's pid files, one a line.
test_server_pids() {
  local pidfile pid
  for pidfile in "$1"/*/*.pid "$1"/*.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(head -n1 "$pidfile")
    case "$pid" in
      '' | *[!0-9]*) ;;
      *) echo "$pid" ;;
    esac
  done
}

stop_test_servers() {
  local work=$1 pid alive
  for pid in $(test_server_pids "$work"); do
    kill "$pid" 2>/dev/null || true
  done
  for _ in $(seq 50); do
    alive=0
    for pid in $(test_server_pids "$work"); do
      kill -0 "$pid" 2>/dev/null && alive=1
    done
    [ "$alive" = 0 ] && return 0
    sleep 0.1
  done
  for pid in $(test_server_pids "$work"); do
    kill -9 "$pid" 2>/dev/null || true
  done
}
