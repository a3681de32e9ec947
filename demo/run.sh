#!/bin/sh
# Builds a demo installation around the launcher and walks through its
# lifecycle as an operator would type it:
#
#   sh demo/run.sh [BUILD_DIR]        (default: build; `make demo` gives build-demo)
#
# The installation lands in BUILD_DIR/demo, laid out by demo/layout.sh
# around BUILD_DIR/launcher; var/ is created by the launcher: run/launcher.pid,
# log/launcher.log, log/server.log.
#
# Needs java, javac and jar (JAVA_HOME or PATH) and python3 or curl.
# Environment: DEMO_PORT (default: a free port on 127.0.0.1), DEMO_WAIT
# (seconds to wait for the server to answer, default 30).
#
# Whatever happens, nothing is left running: on failure or interruption the
# server named by var/run/launcher.pid is killed.
set -u

die() {
  echo "demo: $*" >&2
  exit 1
}

src=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
build=${1:-build}
build=$(CDPATH='' cd -- "$build" 2>/dev/null && pwd) ||
  die "no build directory '${1:-build}'; run 'make build' first"
[ -x "$build/launcher" ] || die "$build/launcher is missing; run 'make build' first"

demo=$build/demo
pid_file=$demo/var/run/launcher.pid
wait_seconds=${DEMO_WAIT:-30}
case $wait_seconds in '' | *[!0-9]*) die "DEMO_WAIT must be a number of seconds" ;; esac

# Runs a command bounded in time when timeout(1) is there; --foreground
# keeps it in the terminal's process group, so that Ctrl-C reaches it.
if timeout --foreground 5 true 2>/dev/null; then
  timeout="timeout --foreground 60"
elif command -v timeout >/dev/null 2>&1; then
  timeout="timeout 60"
else
  timeout=""
fi
bounded() {
  $timeout "$@"
}

# Prints the pid recorded in the pid file when that process is alive and
# belongs to this demo installation; fails otherwise.
live_pid() {
  [ -s "$pid_file" ] || return 1
  pid=$(head -n 1 "$pid_file")
  case $pid in '' | *[!0-9]*) return 1 ;; esac
  kill -0 "$pid" 2>/dev/null || return 1
  if [ -r "/proc/$pid/cmdline" ]; then
    tr '\000' ' ' <"/proc/$pid/cmdline" | grep -F -q "$demo/" || return 1
  fi
  echo "$pid"
}

# Ends the demo server, if one runs: through the launcher first, then by
# force.
kill_server() {
  pid=$(live_pid) || return 0
  echo "demo: killing the server (pid $pid) left running" >&2
  if [ -x "$demo/bin/launcher" ]; then
    (cd "$demo" && bounded bin/launcher kill) >&2 && return 0
  fi
  kill -9 "$pid" 2>/dev/null || true
}

# --- the tools --------------------------------------------------------------

tool() {
  if [ -n "${JAVA_HOME:-}" ] && [ -x "$JAVA_HOME/bin/$1" ]; then
    echo "$JAVA_HOME/bin/$1"
  elif command -v "$1" >/dev/null 2>&1; then
    command -v "$1"
  else
    die "$1 is not installed (install a JDK, e.g. openjdk-17-jdk-headless, or set JAVA_HOME)"
  fi
}
tool javac >/dev/null || exit 1
tool jar >/dev/null || exit 1
tool java >/dev/null || exit 1

if command -v curl >/dev/null 2>&1; then
  fetcher=curl
elif command -v python3 >/dev/null 2>&1; then
  fetcher=python3
else
  die "either curl or python3 is needed to talk to the server"
fi

if [ -n "${DEMO_PORT:-}" ]; then
  port=$DEMO_PORT
elif command -v python3 >/dev/null 2>&1; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') ||
    die "could not find a free port"
else
  port=$((20000 + $$ % 20000))
fi
case $port in '' | *[!0-9]*) die "DEMO_PORT must be a port number" ;; esac
url=http://127.0.0.1:$port/

# --- the installation -------------------------------------------------------

kill_server # a demo server from an earlier, interrupted run
sh "$src/demo/layout.sh" "$build/launcher" "$demo" "$port" || exit 1

echo "demo: installation in $demo, server port $port"

# --- the lifecycle ----------------------------------------------------------

cd "$demo" || die "cannot enter $demo"
trap 'rc=$?; kill_server; exit $rc' EXIT
trap 'echo; exit 130' INT
trap 'echo; exit 143' TERM HUP

say() {
  echo
  echo "\$ $*"
}

# step EXPECTED_STATUS COMMAND...: shows and runs one command.
step() {
  expected=$1
  shift
  say "$@"
  bounded "$@"
  rc=$?
  if [ "$rc" -ne "$expected" ]; then
    echo "demo: '$*' exited with status $rc, expected $expected" >&2
    show_log
    exit 1
  fi
}

show_log() {
  if [ -f var/log/launcher.log ]; then
    say tail -n 20 var/log/launcher.log
    tail -n 20 var/log/launcher.log
  fi
}

fetch() {
  if [ "$fetcher" = curl ]; then
    curl -sS --fail --noproxy '*' --max-time 5 "$url"
  else
    python3 -c '
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
c.request("GET", "/")
r = c.getresponse()
sys.stdout.write(r.read().decode())
sys.exit(r.status != 200)' "$port"
  fi
}

show_fetch() {
  if [ "$fetcher" = curl ]; then
    say curl "$url"
  else
    say python3 -c "'import http.client as h; c = h.HTTPConnection(\"127.0.0.1\", $port); c.request(\"GET\", \"/\"); print(c.getresponse().read().decode(), end=\"\")'"
  fi
  fetch || {
    echo "demo: the request to $url failed" >&2
    exit 1
  }
}

# Waits until the server answers, at most DEMO_WAIT seconds.
wait_for_server() {
  printf '%s' "demo: waiting for $url "
  tries=$((wait_seconds * 5))
  while :; do
    if fetch >/dev/null 2>&1; then
      echo " up"
      return 0
    fi
    if ! live_pid >/dev/null; then
      echo
      echo "demo: the server exited during start-up" >&2
      show_log
      exit 1
    fi
    if [ "$tries" -le 0 ]; then
      echo
      echo "demo: the server did not answer within $wait_seconds seconds" >&2
      show_log
      exit 1
    fi
    tries=$((tries - 1))
    printf .
    sleep 0.2 2>/dev/null || sleep 1
  done
}

step 0 bin/launcher start
wait_for_server
step 0 bin/launcher status
show_fetch
step 0 bin/launcher restart
wait_for_server
step 0 bin/launcher status
show_fetch
step 0 bin/launcher stop
step 3 bin/launcher status
echo "(exit status 3: nothing runs)"
show_log
if [ -f var/log/server.log ]; then
  say tail -n 5 var/log/server.log
  tail -n 5 var/log/server.log
fi
echo
echo "demo: done; the installation stays in $demo"
