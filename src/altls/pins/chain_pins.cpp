#include "altls/pins/chain_pins.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "altls/pins/chain_records.h"
#include "altls/pins/errors.h"
#include "altls/pins/publicsuffix.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "bypass/bypass.h"
#include "httpclient/httpclient.h"

namespace tavik::altls::pins {

// The provider calls still running, so that the reader can stop them and wait
// for them before it goes away.
struct ChainPins::Tasks {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
  std::stop_source all;

  void begin() {
    std::lock_guard lock(mu);
    ++running;
  }
  void end() {
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }
  void stopAndWait() {
    all.request_stop();
    std::unique_lock lock(mu);
    idle.wait(lock, [this] { return running == 0; });
  }
};

namespace chain_detail {

// The answers of one quorum, with room for every provider: a call never waits
// to deliver, and the answers nobody reads are dropped with the queue.
struct AnswerQueue {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<base::Result<Bytes>> answers;

  void push(base::Result<Bytes> answer) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(answer));
    ready.notify_one();
  }
};

// The URL without the user information that may carry a credential.
std::string shown_url(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", host_start), url.size());
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < host_start) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(at + 1));
}

// What makes two provider URLs the same provider.
std::string provider_key(std::string_view url) {
  std::string u = base::trim_space(url);
  const auto scheme = u.find("://");
  const std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t authority_end = std::min(u.find_first_of("/?#", host_start), u.size());
  std::string key = base::to_lower(u.substr(0, authority_end)) + u.substr(authority_end);
  if (key.size() == authority_end + 1 && key.back() == '/') key.pop_back();
  return key;
}

base::Result<Bytes> ethCall(const httpclient::Client& client, const std::string& url, const std::string& body,
                            std::stop_token stop) {
  const std::string shown = shown_url(url);
  auto response = client.Post(url, "application/json", body, stop);
  if (!response) return base::fail(base::errorf("rpc %s: %v", shown, response.error()));
  if (response->status != 200) return base::fail(base::errorf("rpc %s: HTTP %d", shown, response->status));
  if (response->body_error)
    return base::fail(base::errorf("rpc %s: unreadable answer: %w", shown, *response->body_error));
  auto answer = eth_call_result(shown, response->body);
  if (!answer) return base::fail(answer.error());
  return decode_resolve_answer(*answer);
}

std::chrono::nanoseconds smaller_ttl(std::chrono::nanoseconds own, std::chrono::nanoseconds seen) {
  if (own <= std::chrono::nanoseconds::zero()) return seen;
  if (seen <= std::chrono::nanoseconds::zero()) return own;
  return std::min(own, seen);
}

base::Result<std::vector<std::string>> system_lookup_ipv4(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string h(host);
  if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &list); rc != 0)
    return base::fail(base::sprintf("lookup %s: %s", h, gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      out.emplace_back(text);
  }
  freeaddrinfo(list);
  return out;
}

bool context_done(const Context& ctx) {
  return ctx.stop.stop_requested() || std::chrono::steady_clock::now() >= ctx.deadline;
}

}  // namespace chain_detail

ChainPins::ChainPins() : tasks_(std::make_shared<Tasks>()) {}

ChainPins::~ChainPins() { tasks_->stopAndWait(); }

base::Clock::time_point ChainPins::now() const { return Now ? Now() : base::real_clock().now(); }

std::vector<std::string> ChainPins::providers() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& url : RPCURLs) {
    std::string trimmed = base::trim_space(url);
    if (trimmed.empty() || !seen.insert(chain_detail::provider_key(trimmed)).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

base::Status ChainPins::configured() const {
  if (providers().empty() || base::trim_space(Registry).empty())
    return base::fail(wrapf(ErrChainUnsettled, "%w: the in-app chain reader has no RPC or registry configured"));
  return base::ok();
}

std::shared_ptr<const httpclient::Client> ChainPins::client() {
  std::call_once(client_once_, [this] {
    httpclient::Options options;
    options.timeout = kRPCTimeout;
    options.http2 = true;
    options.body_limit = kRPCBodyLimit;
    options.overflow = httpclient::Overflow::kTruncate;
    if (Dial) {
      options.dial = [dial = Dial](const httpclient::DialContext& c, const std::string& host,
                                   std::uint16_t port) -> base::Result<bypass::Conn> {
        const std::string address =
            (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
        auto fd = dial(Context{c.stop, c.deadline}, "tcp", address);
        if (!fd) return base::fail(fd.error());
        return bypass::Conn(fd->release());
      };
    }
    client_ = std::make_shared<const httpclient::Client>(std::move(options));
  });
  return client_;
}

base::Result<Bytes> ChainPins::agreed(const Context& ctx, std::string_view query, std::string_view rtype,
                                      std::string_view site) {
  if (auto ok = configured(); !ok) return base::fail(ok.error());
  const std::vector<std::string> urls = providers();
  const std::string body = eth_call_body(Registry, encodeResolveCall(query, rtype));
  const std::size_t need = std::min<std::size_t>(Agreement > 0 ? Agreement : kDefaultAgreement, urls.size());

  auto queue = std::make_shared<chain_detail::AnswerQueue>();
  std::stop_source done;  // asked when this call returns or its context ends
  const std::stop_callback on_cancel(ctx.stop, [&done] { done.request_stop(); });
  const auto http = client();
  for (const auto& url : urls) {
    tasks_->begin();
    std::thread([tasks = tasks_, queue, http, url, body, stop = done.get_token()] {
      std::stop_source mine;
      const std::stop_callback a(stop, [&mine] { mine.request_stop(); });
      const std::stop_callback b(tasks->all.get_token(), [&mine] { mine.request_stop(); });
      queue->push(chain_detail::ethCall(*http, url, body, mine.get_token()));
      tasks->end();
    }).detach();
  }

  std::map<Bytes, std::size_t> counts;
  std::size_t answered = 0, succeeded = 0;
  base::Error last;
  std::unique_lock lock(queue->mu);
  while (answered < urls.size()) {
    const auto arrived = [&] { return !queue->answers.empty(); };
    if (ctx.deadline == std::chrono::steady_clock::time_point::max()) {
      queue->ready.wait(lock, arrived);
    } else if (!queue->ready.wait_until(lock, ctx.deadline, arrived)) {
      done.request_stop();  // past the deadline: the calls end as cancelled
      queue->ready.wait(lock, arrived);
    }
    base::Result<Bytes> answer = std::move(queue->answers.front());
    queue->answers.pop_front();
    ++answered;
    if (!answer) {
      last = answer.error();
      continue;
    }
    ++succeeded;
    if (++counts[*answer] >= need) {
      done.request_stop();
      return std::move(*answer);
    }
  }
  if (succeeded < need)
    return base::fail(wrapf(ErrChainUnsettled, "%w: only %d of %d providers answered, and %d must agree: %v", succeeded,
                            urls.size(), need, last));
  return base::fail(wrapf(ErrChainUnsettled, "%w: %d providers answered about %s and did not agree", succeeded, site));
}

base::Result<PinSet> ChainPins::PinsFor(const Context& ctx, std::string_view name) {
  const std::string site = hostOnly(name);
  if (site.empty()) return base::fail(wrapf(ErrNoPin, "%w: empty name"));
  if (auto ok = configured(); !ok) return base::fail(ok.error());
  for (;;) {
    if (auto hit = cache_.lookup(site, now())) return *hit;
    auto flight = pin_flights_.run(site, [&] {
      return ChainFlight<PinSet>{lookup_pins(ctx, site), chain_detail::context_done(ctx)};
    });
    if (!flight.cut_short || chain_detail::context_done(ctx)) return flight.result;
  }
}

base::Result<PinSet> ChainPins::lookup_pins(const Context& ctx, const std::string& site) {
  auto data = agreed(ctx, "_443._tcp." + site, "TLSA", site);
  if (!data) return base::fail(data.error());
  PinSet set = decode_chain_tlsa(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  cache_.insert(site, set, set.ttl, now());
  return set;
}

base::Result<std::string> ChainPins::AddrFor(const Context& ctx, std::string_view name) {
  const std::string site = hostOnly(name);
  if (site.empty()) return base::fail(wrapf(ErrUnreachable, "%w: empty name"));
  if (auto ok = configured(); !ok) return base::fail(ok.error());
  for (;;) {
    if (auto hit = addrs_.lookup(site, now())) return *hit;
    auto flight = addr_flights_.run(site, [&] {
      return ChainFlight<std::string>{lookup_addr(ctx, site), chain_detail::context_done(ctx)};
    });
    if (!flight.cut_short || chain_detail::context_done(ctx)) return flight.result;
  }
}

base::Result<std::string> ChainPins::lookup_addr(const Context& ctx, const std::string& site) {
  auto chased = chaseAddr(ctx, site);
  if (!chased) return base::fail(chased.error());
  std::string addr = with_port_443(chased->ip);
  addrs_.insert(site, addr, chased->ttl, now());
  return addr;
}

base::Result<ChasedAddr> ChainPins::chaseAddr(const Context& ctx, const std::string& site) {
  const auto text = [](const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  std::set<std::string> visited{site};
  std::string current = site;
  std::chrono::nanoseconds seen{0};  // the smallest positive TTL so far
  for (int hops = 0; hops <= kMaxCnameHops;) {
    auto a = agreed(ctx, current, "A", site);
    if (!a) return base::fail(a.error());
    if (!a->empty()) {
      auto addr = decode_chain_a(text(*a));
      if (!addr) return base::fail(wrapf(ErrUnreachable, "%w: %s: %v", current, addr.error()));
      return ChasedAddr{addr->ip, chain_detail::smaller_ttl(addr->ttl, seen)};
    }
    auto c = agreed(ctx, current, "CNAME", site);
    if (!c) return base::fail(c.error());
    const auto alias = decode_chain_cname(text(*c));
    if (!alias) return base::fail(wrapf(ErrUnreachable, "%w: no address is published on the chain for %s", current));
    if (!visited.insert(alias->target).second)
      return base::fail(wrapf(ErrUnreachable, "%w: the CNAME chain from %s loops back to %s", site, alias->target));
    ++hops;
    seen = chain_detail::smaller_ttl(alias->ttl, seen);
    if (PublicSuffixCollision(alias->target).second) return lookupOutside(ctx, site, alias->target, seen);
    current = alias->target;
  }
  return base::fail(wrapf(ErrUnreachable, "%w: the CNAME chain from %s is longer than %d hops", site, kMaxCnameHops));
}

base::Result<ChasedAddr> ChainPins::lookupOutside(const Context& ctx, const std::string& site,
                                                  const std::string& target, std::chrono::nanoseconds ttl) {
  if (Dial)
    return base::fail(wrapf(
        ErrUnreachable, "%w: %s points at %s, outside our namespace, and this reader is on the tunnel", site, target));
  auto ips = LookupIP ? LookupIP(ctx, target) : chain_detail::system_lookup_ipv4(target);
  if (!ips)
    return base::fail(
        wrapf(ErrUnreachable, "%w: %s points at %s, which did not resolve: %v", site, target, ips.error()));
  for (const auto& ip : *ips)
    if (auto v4 = ipv4_of(ip)) return ChasedAddr{*v4, ttl};
  return base::fail(wrapf(ErrUnreachable, "%w: %s points at %s, which has no IPv4 address", site, target));
}

base::Result<PinSet> ChainFirst::PinsFor(const Context& ctx, std::string_view name) {
  if (!Chain)
    return base::fail(wrapf(ErrChainUnsettled, "%w: the in-app chain reader has no RPC or registry configured"));
  return Chain->PinsFor(ctx, name);
}

base::Result<std::string> ChainFirst::AddrFor(const Context& ctx, std::string_view name) {
  if (!Addr) return base::fail(wrapf(ErrUnreachable, "%w: nothing can resolve %s to an address", hostOnly(name)));
  return Addr->AddrFor(ctx, name);
}

}  // namespace tavik::altls::pins
