// Time from the start of first contact to an accepted bundle on the direct
// channel: channels built, the request sent over a fresh loopback connection,
// the answer decoded, verified, accepted and the state files written.
//
//   devnet   against tools/devnet/controlplane.py (Python; signs every answer)
//   canned   against a C++ loopback server that answers pre-signed bundles,
//            which leaves mostly the client's own cost

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "firstcontact/firstcontact.h"
#include "firstcontact/fixture.h"
#include "firstcontact/http_server.h"
#include "firstcontact_devnet/control_plane.h"

namespace {

using namespace tavik;

constexpr const char* kSeed = "devnet signing seed for the first contact benchmark";

void BM_FirstContactDevnet(benchmark::State& state) {
  testing::TempDir dir;
  testing::TestSigner signer(kSeed);
  if (!base::write_file(dir.file("signing.key"), testing::KeyFile(kSeed, signer.public_b64()))) {
    state.SkipWithError("key file");
    return;
  }
  nlohmann::json config = {
      {"signing_key", "signing.key"},
      {"nodes", nlohmann::json::array({{{"id", "n1"}, {"transport", "trojan"}, {"addr", "127.0.0.1"}, {"port", 4431},
                                        {"password", "pw"}, {"sni", "localhost"}, {"country", "de"}}})},
      {"identities", nlohmann::json::array({{{"id", testing::kIdentity}, {"secret", "s3cret"}}})},
  };
  testing::ControlPlane cp(dir, config);
  auto client = testing::MakeClient(dir, cp.url());
  client.SigningPubKeyB64 = signer.public_b64();
  firstcontact::RequestValues values;
  base::MapEnv env;
  firstcontact::Deps deps{.Values = &values, .Env = &env};
  for (auto _ : state) {
    auto now = base::unix_seconds(base::real_clock().now());
    auto r = firstcontact::firstContact(firstcontact::BuildChannels(nullptr, client, deps), now, false, client, deps);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_FirstContactDevnet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstContactCanned(benchmark::State& state) {
  std::vector<std::string> answers;
  for (int v = 1; v <= 20000; ++v) answers.push_back(testing::Wire(testing::MakeBundle(v)));
  testing::HttpServer cp([&, n = std::size_t{0}](const testing::HttpRequest&) mutable {
    return testing::HttpAnswer{.body = answers[std::min(n++, answers.size() - 1)]};
  });
  testing::TempDir dir;
  auto client = testing::MakeClient(dir, cp.url());
  firstcontact::RequestValues values;
  base::MapEnv env;
  firstcontact::Deps deps{.Values = &values, .Env = &env};
  std::int64_t accepted = 0;
  for (auto _ : state) {
    auto r = firstcontact::firstContact(firstcontact::BuildChannels(nullptr, client, deps), testing::kNow, false,
                                        client, deps);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    ++accepted;
  }
  state.counters["accepted"] = static_cast<double>(accepted);
}
BENCHMARK(BM_FirstContactCanned)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
