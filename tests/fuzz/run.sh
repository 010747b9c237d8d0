#!/usr/bin/env bash
# Runs the libFuzzer targets for a while each, after building them through
# CMake with clang (build.sh) unless --built names a folder where they are
# built already.
#   run.sh [--built BUILDDIR] OUTDIR SECONDS [target...]
# Targets (default all): bundle notice proxy_parse tls13 shadowtls vision
# anytls helper websocket grpc shadowsocks socks_address replies cache_file settings dns pin_dns.
# Corpus seeds come from tests/fuzz/corpus/<target>; new inputs found during the
# run go to OUTDIR/corpus/<target>, crashes to OUTDIR/crashes/<target>; the
# dictionary tests/fuzz/<target>.dict is used when there is one. FUZZ_SEED, when
# set, fixes libFuzzer's seed so that a short run explores the same inputs each
# time (the test suite's smoke runs); long runs leave it unset.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: run.sh [--built BUILDDIR] OUTDIR SECONDS [target...]"
built=""
if [ "${1:-}" = --built ]; then
  built=${2:?$usage}
  shift 2
fi
out=${1:?$usage}
seconds=${2:?$usage}
shift 2
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(bundle notice proxy_parse tls13 shadowtls vision anytls helper websocket grpc
                                     shadowsocks socks_address replies cache_file settings dns pin_dns)

mkdir -p "$out"
if [ -z "$built" ]; then
  built="$out/build"
  "$here/build.sh" "$built"
fi

status=0
for t in "${targets[@]}"; do
  bin="$built/bin/${t}_fuzz"
  [ -x "$bin" ] || { echo "run.sh: $bin is not built" >&2; exit 1; }
  mkdir -p "$out/corpus/$t" "$out/crashes/$t"
  echo "== fuzzing $t for ${seconds}s"
  flags=()  # dictionary and seed
  [ ! -f "$here/$t.dict" ] || flags=(-dict="$here/$t.dict")
  [ -z "${FUZZ_SEED:-}" ] || flags+=(-seed="$FUZZ_SEED")
  start=$SECONDS
  result=clean
  if ! "$bin" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 "${flags[@]}" \
       -print_final_stats=1 -artifact_prefix="$out/crashes/$t/" \
       "$out/corpus/$t" "$here/corpus/$t" 2>"$out/$t.log"; then
    tail -50 "$out/$t.log" >&2
    status=1
    result=FAILED
  fi
  grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$out/$t.log" | tail -2 || true
  echo "== $t ran $((SECONDS - start))s, exit $result"
done
exit $status
