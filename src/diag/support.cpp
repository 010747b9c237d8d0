#include "diag/support.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "diag/consent.h"
#include "diag/history.h"

namespace tavik::diag {
namespace support_detail {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kOutside = "outside";
constexpr std::string_view kTunnel = "tunnel";
constexpr std::string_view kDirect = "direct";

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Resolves through the tunnel, then dials each address next to it.
httpclient::DialFunc outside_dial(const SupportInput& in) {
  return [outside = in.Outside, resolve = in.Resolve](const httpclient::DialContext& ctx, const std::string& host,
                                                      std::uint16_t port) -> base::Result<bypass::Conn> {
    std::vector<std::string> addrs;
    if (is_ip_literal(host)) {
      addrs.push_back(host);
    } else {
      if (!resolve) return base::fail("diag: no way to resolve " + host + " through the tunnel");
      auto r = resolve(host, ctx.stop);
      if (!r) return std::unexpected(r.error());
      addrs = std::move(*r);
    }
    base::Error last("diag: " + host + " has no address");
    for (const auto& a : addrs) {
      auto c = outside(ctx, a, port);
      if (c) return c;
      last = c.error();
    }
    return base::fail(last);
  };
}

httpclient::DialFunc route_dial(std::string_view route, const SupportInput& in) {
  if (route == kTunnel) return tunnel_dial(in.SocksAddr);
  if (route == kOutside) return outside_dial(in);
  return {};
}

base::Result<httpclient::Response> real_post(std::string_view route, const SupportInput& in, const std::string& url,
                                             std::string_view body, std::stop_token stop, Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  if (left <= std::chrono::milliseconds::zero()) return base::fail("diag: support deadline passed");
  httpclient::Options opts{.timeout = left,
                           .dial = route_dial(route, in),
                           .body_limit = kSupportAnswerLimit,
                           .overflow = httpclient::Overflow::kTruncate,
                           .ca_file = in.collector.ca_file};
  return httpclient::Client(opts).Post(url, "application/json", body, stop);
}

std::string note_for(const SupportInput& in, const SupportResult& r, const SupportPlan& plan, std::size_t index) {
  if (!in.IncludeAddress || r.address_kept) return {};
  if (!plan.note.empty()) return plan.note;
  if (r.via == kTunnel) return std::string(index == 0 ? kNoteViaNode : kNoteEscapeFailed);
  return std::string(kNoteNotKept);
}

}  // namespace support_detail

std::string encode_support_upload(const SupportInput& in, std::int64_t sent_at, const std::vector<Entry>& history) {
  support_detail::Json j = {{"v", 1}, {"sent_at", sent_at}};
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("app_version", in.AppVersion);
  put("platform", in.Platform);
  put("network", in.Network);
  put("carrier", in.Carrier);
  put("country", in.Country);
  j["include_address"] = in.IncludeAddress;
  j["history"] = support_detail::Json::parse(encode_entries(history));
  return j.dump();
}

base::Result<SupportResult> parse_support_answer(std::string_view body) {
  auto bad = [] { return base::fail("diag: the collector's answer was not a code", kNotACode); };
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad();
  SupportResult r;
  auto code = j.find("code");
  if (code == j.end() || !code->is_string() || code->get<std::string>().empty()) return bad();
  r.code = code->get<std::string>();
  if (auto e = j.find("expires_at"); e != j.end() && !e->is_null()) {
    if (!e->is_number_integer()) return bad();
    r.expires_at = e->get<std::int64_t>();
  }
  if (auto k = j.find("address_kept"); k != j.end() && !k->is_null()) {
    if (!k->is_boolean()) return bad();
    r.address_kept = k->get<bool>();
  }
  return r;
}

SupportPlan plan_support_routes(const SupportInput& in) {
  using namespace support_detail;
  if (in.SocksAddr.empty()) return {{std::string(kDirect)}, ""};
  if (!in.IncludeAddress) return {{std::string(kTunnel), std::string(kDirect)}, ""};
  if (in.Outside && in.Blocked.empty()) return {{std::string(kOutside), std::string(kTunnel)}, ""};
  return {{std::string(kTunnel)}, in.Blocked.empty() ? std::string(kNoteNoEscape) : in.Blocked};
}

base::Result<SupportResult> SendToSupport(std::stop_token stop, const SupportInput& in) {
  using namespace support_detail;
  if (!LoadConsent(in.StateDir).consented) return base::fail("diag: diagnostics are switched off", kSwitchedOff);
  std::vector<Entry> history = NewHistory(in.StateDir).Recent(kSupportEntries);
  if (history.empty()) return base::fail("diag: no checks recorded", kNoChecks);
  Time now = in.Now == Time{} ? std::chrono::system_clock::now() : in.Now;
  std::string body = encode_support_upload(in, base::unix_seconds(now), history);
  auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(in.Deadline);

  SupportPlan plan = plan_support_routes(in);
  std::optional<base::Error> last;
  for (std::size_t i = 0; i < plan.routes.size(); ++i) {
    const std::string& route = plan.routes[i];
    for (const auto& url : SupportURLs(in.collector.URLs)) {
      auto resp = in.Post ? in.Post(route, url, body, stop) : real_post(route, in, url, body, stop, deadline);
      if (!resp) {
        last = resp.error();
        continue;
      }
      if (resp->status < 200 || resp->status > 299) {
        last = base::Error("diag: " + url + " answered " + status_text(resp->status), kAnswered);
        continue;
      }
      auto answer = parse_support_answer(resp->body);
      if (!answer) {
        last = answer.error();
        continue;
      }
      answer->via = route;
      answer->runs = static_cast<int>(history.size());
      answer->address_note = note_for(in, *answer, plan, i);
      return answer;
    }
    if (Steady::now() >= deadline || stop.stop_requested()) break;
  }
  if (last) return base::fail(*last);
  return base::fail("diag: no route for the report", kNoRoute);
}

}  // namespace tavik::diag
