#!/usr/bin/env bash
# The one entry point: ./tavik.sh test | run | demo
# Each command installs what is missing (Debian packages, npm packages), builds, and does its job.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
JOBS=${TAVIK_JOBS:-2}
# Most tests spend their time waiting for servers, browsers and child
# processes, so twice as many run at once as there are build jobs; the ones
# that keep cores busy say so (ctest's PROCESSORS property, e.g. the fuzz
# build). ThreadSanitizer's tests are CPU-bound and run JOBS at a time.
TEST_JOBS=${TAVIK_TEST_JOBS:-$((JOBS * 2))}

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# Services that packages would start (trojan, shadowsocks) are not wanted: tests
# start their own. A policy-rc.d that refuses every start holds them back during
# the install; a trap takes it away again however the install ends (a failed
# apt-get, Ctrl-C, SIGTERM), and puts back one the machine already had.
apt_install_without_services() (
  local block=/usr/sbin/policy-rc.d saved=""
  if as_root test -e "$block"; then
    saved=$(mktemp)
    as_root cat "$block" >"$saved"
  fi
  restore_block() {
    if [ -n "$saved" ]; then
      as_root tee "$block" <"$saved" >/dev/null && rm -f "$saved"
    else
      as_root rm -f "$block"
    fi
  }
  trap restore_block EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  printf '#!/bin/sh\nexit 101\n' | as_root tee "$block" >/dev/null
  as_root chmod 755 "$block"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
)

install_packages() {
  # A line of deps/*.apt is "package" or "package command": the second form is
  # satisfied by the command on PATH from any source (e.g. a newer Node.js).
  local missing=() p cmd
  while read -r p cmd; do
    if [ -n "$cmd" ] && command -v "$cmd" >/dev/null 2>&1; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done < <(cat deps/*.apt | sed -e 's/#.*//' -e '/^[[:space:]]*$/d')
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    as_root apt-get update -qq
    apt_install_without_services "${missing[@]}"
  fi
  for dir in $(find tests tools -name package.json -not -path '*/node_modules/*' -printf '%h\n' 2>/dev/null); do
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
      echo "== npm install in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
    fi
  done
}

# Every command here builds whole trees, which unity batches make twice as
# fast. Line tables and function names (-g1) are enough for backtraces and the
# sanitizers' reports, and cost a fifth less compile time than full debug info.
configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
        -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DTAVIK_UNITY=ON "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS" ${TARGET:+--target "$TARGET"}
}

cmd_test() {
  install_packages
  local start=$SECONDS
  configure_and_build build -DTAVIK_WERROR=ON
  echo "== built in $((SECONDS - start))s"
  ctest --test-dir build --output-on-failure -j"$TEST_JOBS" --timeout 600
  echo "== tests passed at $((SECONDS - start))s"
  # The sanitizer passes run the C++ tests again; the devnet's Python suites
  # gain nothing from them ("nosan", like the browser and window tests).
  echo "== sanitizer pass (AddressSanitizer + UndefinedBehaviorSanitizer)"
  configure_and_build build-san -DCMAKE_BUILD_TYPE=Debug -DTAVIK_WERROR=ON -DTAVIK_SANITIZE=ON \
    -DTAVIK_BENCH=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-san --output-on-failure -j"$TEST_JOBS" --timeout 900 -LE nosan
  echo "== sanitizer pass done at $((SECONDS - start))s"
  # Only the test binaries labelled "tsan" (the App, the watcher, the engine):
  # where threads meet.
  echo "== thread sanitizer pass"
  local tsan_start=$SECONDS
  TARGET=tsan_tests configure_and_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DTAVIK_WERROR=ON \
    -DTAVIK_TSAN=ON -DTAVIK_BENCH=OFF
  TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp second_deadlock_stack=1 history_size=4" \
    ctest --test-dir build-tsan --output-on-failure -j"$JOBS" --timeout 900 -L tsan -LE nosan
  echo "== thread sanitizer pass: $((SECONDS - tsan_start))s"
  echo "== all tests passed in $((SECONDS - start))s"
}

cmd_run() {
  install_packages
  configure_and_build build
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    exec "$ROOT/build/bin/tavik" "$@"
  else
    exec "$ROOT/build/bin/tavik" --browser "$@"
  fi
}

cmd_demo() {
  install_packages
  configure_and_build build
  exec "$ROOT/tools/devnet/demo.sh" "$@"
}

case "${1:-}" in
  test) shift; cmd_test "$@" ;;
  run) shift; cmd_run "$@" ;;
  demo) shift; cmd_demo "$@" ;;
  *) echo "usage: $0 test | run | demo" >&2; exit 2 ;;
esac
