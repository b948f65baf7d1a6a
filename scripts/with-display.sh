#!/bin/sh
# Runs a command with its own X display: starts Xvfb on a free display number, runs the
# command with DISPLAY set, and stops that Xvfb afterwards (by its process id).
#   scripts/with-display.sh ctest --test-dir build -L e2e
set -eu
if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
work="$(mktemp -d)"
fifo="$work/display"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$fifo" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
cleanup() {
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
read -r number <"$fifo" || {
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
}
DISPLAY=":$number"
export DISPLAY
status=0
"$@" || status=$?
exit "$status"
