#!/usr/bin/env bash
# The bridge in the window, on a virtual display: run under xvfb-run.
#   bridge_test.sh <shell_testhost> <window_probe> <bridge_page.html>
# The stand-in host serves a page that calls through window.tavik.call:
# results, errors, bad arguments, a slow call beside another, and a native
# file dialog asked for from a bound method's thread, which this script closes
# like a person pressing the close button. The page reports what it saw.
set -euo pipefail
host=$1 probe=$2 page=$3
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 1; }

scratch=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  for _ in 1 2 3 4 5; do rm -rf "$scratch" 2>/dev/null && break; sleep 0.5; done
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- host stderr" >&2
  cat "$scratch/err" >&2 || true
  exit 1
}

HOME=$scratch TMPDIR=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data \
  XDG_CACHE_HOME=$scratch/cache GTK_USE_PORTAL=0 GSETTINGS_BACKEND=memory \
  "$host" --page "$page" >"$scratch/out" 2>"$scratch/err" &
pid=$!

found=
for _ in $(seq 1 600); do
  if "$probe" find "Pick a file" >/dev/null 2>&1; then found=1; break; fi
  kill -0 "$pid" 2>/dev/null || fail "host exited early"
  sleep 0.1
done
[ -n "$found" ] || fail "the file dialog never opened"
"$probe" close "Pick a file" || fail "cannot close the file dialog"

report=
for _ in $(seq 1 300); do
  report=$(grep -m1 '^testhost: report ' "$scratch/err" || true)
  [ -n "$report" ] && break
  sleep 0.1
done
[ -n "$report" ] || fail "the page never reported"
report=${report#testhost: report }
echo "report: $report"

want='{"badArgs":{"error":"want 1 argument(s), got 0"},"deep":{"error":"malformed call"},"dialog":{"value":""},"echo":{"value":{"list":[1,2.5,null,true],"nested":{"a":[]},"text":"žluťoučký кот — \"quoted\""}},"echoSame":true,"failure":{"error":"testhost: failure asked for"},"release":{"value":null},"slow":{"value":"slow done"},"unknown":{"error":"unknown method \"NoSuchMethod\""},"version":{"value":"0.18.6"}}'
# Compared as JSON values: the order of keys is not part of the bridge's contract.
canon() { /usr/bin/python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1]), sort_keys=True, ensure_ascii=False))' "$1"; }
[ "$(canon "$report")" = "$(canon "$want")" ] || fail "report differs; want: $want"

"$probe" close tavik || fail "cannot close the window"
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the host still runs after its window was closed"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "the host ended with status $status"
grep -q '^testhost: shutdown$' "$scratch/err" || fail "the shutdown hook did not run"
echo "bridge test passed"
