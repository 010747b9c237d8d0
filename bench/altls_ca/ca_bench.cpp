// Cost of a leaf for the TLS front: a fresh P-256 key and a certificate signed
// by the intermediate (the first visit of a site; goal under 5 ms), and a leaf
// served from the cache (every later visit).

#include <benchmark/benchmark.h>

#include <string>

#include "altls/ca/leafcache.h"
#include "altls/ca/localca.h"
#include "support/temp_dir.h"

namespace tavik::altls::ca {
namespace {

const LocalCA& Authority() {
  static tavik::testing::TempDir dir;
  static const LocalCA ca = [] {
    auto opened = OpenLocalCA(dir.path(), {"zarn", "tavik"});
    if (!opened) std::abort();
    return std::move(*opened);
  }();
  return ca;
}

void BM_IssueLeaf(benchmark::State& state) {
  const LocalCA& ca = Authority();
  for (auto _ : state) {
    auto leaf = ca.Issue("shop.zarn");
    if (!leaf) state.SkipWithError(leaf.error().message().c_str());
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_IssueLeaf)->Unit(benchmark::kMillisecond);

void BM_CachedLeaf(benchmark::State& state) {
  LeafCache cache(Authority(), base::real_clock());
  if (!cache.get("shop.zarn")) state.SkipWithError("issue failed");
  for (auto _ : state) benchmark::DoNotOptimize(cache.get("shop.zarn"));
}
BENCHMARK(BM_CachedLeaf)->Unit(benchmark::kMicrosecond);

void BM_OpenExisting(benchmark::State& state) {
  tavik::testing::TempDir dir;
  if (!OpenLocalCA(dir.path(), {"zarn"})) state.SkipWithError("create failed");
  for (auto _ : state) benchmark::DoNotOptimize(OpenLocalCA(dir.path(), {"zarn"}));
}
BENCHMARK(BM_OpenExisting)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavik::altls::ca
