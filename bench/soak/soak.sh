#!/bin/sh
# Soak run: tavik (build/bin/tavik, built beforehand; TAVIK_BIN overrides it)
# stays connected to the local devnet while a chaos loop stops and starts
# random nodes and now and then the control plane, and downloaders fetch known
# content through its local proxy without a pause. Not part of CI.
#
#   bench/soak/soak.sh [DURATION] [soak.py options]     DURATION: 30m (default), 180s, 1h, ...
#   bench/soak/soak.sh 3m                               a smoke
#
# Work folder build/soak/run-<UTC time> (--work DIR): events.log, tavik.stderr,
# tmp/ (tavik's own logs), devnet/, report.txt. Exit status 0 when transfers
# completed, none was wrong and tavik ran to the end; see soak.py for the rest.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
DURATION=30m
case "${1:-}" in
  ''|-*) ;;
  *) DURATION=$1; shift ;;
esac
exec /usr/bin/python3 "$ROOT/bench/soak/soak.py" --duration "$DURATION" "$@"
