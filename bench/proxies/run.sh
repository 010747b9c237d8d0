#!/bin/sh
# One command: builds proxy_compare in release mode and runs every client side
# by side (see compare.py).
#   bench/proxies/run.sh [--mib N] [--slow-mib N] [--only TEXT] [--before OLD-proxy_compare] [build-folder]
# JOBS sets the build's parallel jobs (default 2).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
mib=1024
slow_mib=
only=
before=
while [ $# -gt 1 ]; do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --slow-mib) slow_mib=$2; shift 2 ;;
    --only) only="$only --only $2"; shift 2 ;;
    --before) before=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BENCH=ON >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target proxy_compare
exec /usr/bin/python3 "$(dirname "$0")/compare.py" --tool "$build/bin/proxy_compare" --mib "$mib" \
  ${slow_mib:+--slow-mib "$slow_mib"} $only ${before:+--before "$before"}
