#!/bin/sh
# One command: builds proxy_compare in release mode and runs every client side
# by side (see compare.py).
#   bench/proxies/run.sh [--mib N] [--before OLD-proxy_compare] [build-folder]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
mib=1024
before=
while [ $# -gt 1 ]; do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    *) break ;;
  esac
done
build=${1:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target proxy_compare
exec /usr/bin/python3 "$(dirname "$0")/compare.py" --tool "$build/bin/proxy_compare" --mib "$mib" \
  ${before:+--before "$before"}
