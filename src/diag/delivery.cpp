#include "diag/delivery.h"

#include <charconv>

#include "socksauth/socksauth.h"

namespace tavik::diag {
namespace delivery_detail {

constexpr std::string_view kProbePath = "/v1/probe";
constexpr std::string_view kSupportPath = "/v1/support";
constexpr Duration kDefaultGap = std::chrono::minutes(2);

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

Sender make_sender(std::string name, bool direct, std::string url, httpclient::Options options) {
  return Sender{std::move(name), direct, [url = std::move(url), options = std::move(options)](std::string_view b) {
                  return post_report(url, b, options);
                }};
}

}  // namespace delivery_detail

std::vector<std::string> SupportURLs(const std::vector<std::string>& probe_urls) {
  std::vector<std::string> out;
  for (std::string u : probe_urls) {
    if (u.ends_with(delivery_detail::kProbePath)) u.resize(u.size() - delivery_detail::kProbePath.size());
    out.push_back(u + std::string(delivery_detail::kSupportPath));
  }
  return out;
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return std::nullopt;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535)
    return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(v)};
}

httpclient::DialFunc tunnel_dial(const std::string& socks_addr) {
  return [socks_addr](const httpclient::DialContext& ctx, const std::string& host,
                      std::uint16_t port) -> base::Result<bypass::Conn> {
    auto hp = split_host_port(socks_addr);
    if (!hp) return base::fail("diag: bad local proxy address " + socks_addr);
    std::optional<httpclient::Socks5Auth> auth;
    if (auto a = socksauth::Current().Proxy()) auth = httpclient::Socks5Auth{a->User, a->Password};
    return httpclient::Socks5Dialer(hp->first, hp->second, std::move(auth))(ctx, host, port);
  };
}

std::string status_text(long status) {
  std::string s = std::to_string(status);
  auto phrase = delivery_detail::reason_phrase(status);
  if (!phrase.empty()) s += " " + std::string(phrase);
  return s;
}

base::Status post_report(const std::string& url, std::string_view bytes, const httpclient::Options& options) {
  auto resp = httpclient::Client(options).Post(url, "application/json", bytes);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299)
    return base::fail("diag: " + url + " answered " + status_text(resp->status), kAnswered);
  return base::ok();
}

bool Ladder::directAllowed(Time now) const {
  if (!lastDirect) return true;
  Duration gap = DirectGap > Duration::zero() ? DirectGap : delivery_detail::kDefaultGap;
  Duration since = now - *lastDirect;
  return since < gap || since >= DirectCooldown;
}

base::Result<std::string> Ladder::Deliver(std::string_view bytes, Time now) {
  for (const auto& s : Senders) {
    if (s.Direct && (!ConsentedDirect || !directAllowed(now))) continue;
    auto sent = s.Send(bytes);
    if (sent) {
      if (s.Direct) lastDirect = now;
      return s.Name;
    }
  }
  return base::fail("diag: no route for the report", kNoRoute);
}

Ladder BuildLadder(const std::string& socks_addr, bool direct, const Collector& collector) {
  Ladder l;
  l.ConsentedDirect = direct;
  httpclient::Options base_opts{.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(collector.PostTimeout),
                                .body_limit = 4096,
                                .overflow = httpclient::Overflow::kTruncate,
                                .ca_file = collector.ca_file};
  if (!socks_addr.empty()) {
    auto opts = base_opts;
    opts.dial = tunnel_dial(socks_addr);
    for (const auto& u : collector.URLs) l.Senders.push_back(delivery_detail::make_sender("tunnel", false, u, opts));
  }
  if (direct) {
    for (const auto& u : collector.URLs)
      l.Senders.push_back(delivery_detail::make_sender("direct", true, u, base_opts));
  }
  return l;
}

}  // namespace tavik::diag
