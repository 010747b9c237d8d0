#!/bin/sh
# One command: builds the engine benchmark in release mode and runs it.
#   bench/engine/run.sh [build-folder]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"$root/build-bench"}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIK_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target engine_bench
exec "$build/bin/engine_bench"
