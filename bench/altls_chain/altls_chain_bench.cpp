// The registry chain quorum on loopback: three anvil nodes with the zone
// registry (tests/altls_chain), one TLSA lookup agreed by the providers per
// iteration (no cache: agreed() is called directly), with one provider alone
// for comparison. Goal: under 50 ms for the quorum of three.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "altls/pins/chain_pins.h"
#include "altls_chain/chain_peer.h"
#include "support/temp_dir.h"

namespace tavik::altls::pins {
namespace {

struct LocalChain {
  testing::TempDir dir;
  std::vector<chaintest::AnvilNode> nodes;
  std::vector<std::string> urls;
  std::string registry;

  LocalChain() {
    for (int i = 0; i < 3; ++i) {
      nodes.push_back(chaintest::start_anvil(dir.file("anvil" + std::to_string(i) + ".log")));
      urls.push_back(nodes.back().url);
    }
    registry = chaintest::deploy_registry(urls);
    nlohmann::json batch = nlohmann::json::array();
    for (const auto& url : urls)
      batch.push_back({{"op", "set"},
                       {"url", url},
                       {"address", registry},
                       {"name", "_443._tcp.bench.zarn"},
                       {"type", "TLSA"},
                       {"data", "300,3 1 1 " + std::string(64, 'a')}});
    chaintest::ask_peer(batch);
  }
  ~LocalChain() {
    for (auto& n : nodes) chaintest::stop_anvil(n);
  }
};

LocalChain& chain() {
  static LocalChain c;
  return c;
}

void BM_ChainQuorum(benchmark::State& state) {
  ChainPins reader;
  reader.RPCURLs = chain().urls;
  reader.RPCURLs.resize(static_cast<std::size_t>(state.range(0)));
  reader.Registry = chain().registry;
  reader.Agreement = static_cast<int>(state.range(0) == 1 ? 1 : 2);
  for (auto _ : state) {
    auto data = reader.agreed({}, "_443._tcp.bench.zarn", "TLSA", "bench.zarn");
    if (!data || data->empty()) {
      state.SkipWithError(data ? "empty record" : data.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ChainQuorum)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavik::altls::pins
