#!/usr/bin/env bash
# Runs a command on a virtual X display of its own and ends that display
# before returning:
#   xvfb.sh <command> [args...]
# Xvfb chooses a free display number itself (-displayfd, which it takes under
# its own lock) and says it once it accepts clients, so nothing is guessed from
# lock files that a server still shutting down may have left or removed; and
# the server is waited for, so that it is gone (its socket too) before the next
# test starts one.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: xvfb.sh <command> [args...]" >&2; exit 2; }

tmp=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.err" &
xvfb=$!
# Returns once Xvfb has written its display number (it accepts clients from
# then on), or at end of file when it failed to start.
number=
read -r number <"$tmp/display" || true
if [ -z "$number" ]; then
  echo "xvfb.sh: Xvfb did not start" >&2
  cat "$tmp/xvfb.err" >&2 || true
  exit 1
fi
status=0
DISPLAY=:$number "$@" || status=$?
exit "$status"
