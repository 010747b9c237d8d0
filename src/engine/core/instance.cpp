#include "engine/core/instance.h"

#include <pthread.h>

#include <csignal>
#include <future>
#include <set>

#include "base/strfmt.h"
#include "engine/core/groups.h"
#include "engine/inbound/mixed.h"
#include "engine/core/registry.h"
#include "engine/dns/resolver.h"

namespace tavik::engine {

using base::fail;
using nlohmann::json;

namespace {

// Stage-one limits: parts of the document this engine does not run yet.
constexpr std::string_view kNotYet = "not supported by this engine yet";

}  // namespace

base::Result<std::unique_ptr<Instance>> Instance::create(std::string_view text, InstanceOptions options) {
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("parse config: not valid JSON");
  return create(j, options);
}

base::Result<std::unique_ptr<Instance>> Instance::create(const json& document, InstanceOptions options) {
  std::unique_ptr<Instance> in(new Instance());
  in->io_ = std::make_unique<asio::io_context>(1);
  in->core_ = std::make_shared<EngineCore>(in->io_->get_executor());
  in->core_->options = options;
  if (auto s = in->parse(document); !s) return fail(s.error().wrap("parse config"));
  return in;
}

base::Status Instance::parse(const json& document) {
  EngineCore& core = *core_;
  ConfigObject doc(document, "");
  if (!doc.valid()) return fail(doc.not_object());
  for (std::string_view key : {"endpoints", "ntp", "services", "certificate"}) {
    if (auto s = doc.refuse(key, kNotYet); !s) return s;
  }

  // log
  LogLevel level = LogLevel::info;
  std::string output;
  bool timestamp = false;
  if (auto log = doc.object("log"); !log) {
    return fail(log.error());
  } else if (*log) {
    auto& o = **log;
    auto disabled = o.boolean_or("disabled", false);
    if (!disabled) return fail(disabled.error());
    auto name = o.string_or("level", "info");
    if (!name) return fail(name.error());
    auto parsed = parse_log_level(*name);
    if (!parsed) return fail(o.error("level", parsed.error().message()));
    level = *disabled ? LogLevel::off : *parsed;
    auto out = o.string_or("output", "");
    if (!out) return fail(out.error());
    output = *out;
    auto ts = o.boolean_or("timestamp", false);
    if (!ts) return fail(ts.error());
    timestamp = *ts;
    if (auto s = o.finish(); !s) return s;
  }
  if (auto s = core.log.configure(level, output, timestamp); !s) return fail(doc.error("log", s.error().message()));

  // experimental.cache_file
  if (auto exp = doc.object("experimental"); !exp) {
    return fail(exp.error());
  } else if (*exp) {
    auto& e = **exp;
    auto cache = e.object("cache_file");
    if (!cache) return fail(cache.error());
    if (*cache) {
      auto& c = **cache;
      auto enabled = c.boolean_or("enabled", false);
      if (!enabled) return fail(enabled.error());
      auto path = c.string_or("path", "cache.db");
      if (!path) return fail(path.error());
      // Fake addresses exist only with the "dns" section's fakeip server;
      // without one, there is nothing for this switch to store.
      auto store_fakeip = c.boolean_or("store_fakeip", false);
      if (!store_fakeip) return fail(store_fakeip.error());
      core.store_fakeip = *store_fakeip;
      if (auto v = c.string_or("cache_id", ""); !v) return fail(v.error());
      if (auto s = c.finish(); !s) return s;
      if (*enabled) {
        core.cache = std::make_unique<CacheFile>(*path);
        if (auto s = core.cache->open(); !s) return fail(c.error("path", s.error().message()));
      }
    }
    if (auto s = e.finish(); !s) return s;
  }

  // dns
  if (auto section = doc.object("dns"); !section) {
    return fail(section.error());
  } else if (*section) {
    auto config = dns::parse_dns_config(**section);
    if (!config) return fail(config.error());
    for (const auto& s : config->servers) core.dns_servers.insert(s.tag);
    TimeSource* time = &core.time();
    dns::ResolverDeps deps{.clock = [time] { return time->now(); },
                           .local = {},
                           .cache_file = core.cache.get(),
                           .store_fakeip = core.store_fakeip};
    auto resolver = dns::Resolver::create(std::move(*config), std::move(deps));
    if (!resolver) return fail(doc.error("dns", resolver.error().message()));
    core.dns = std::move(*resolver);
  }

  BuildContext ctx{core.executor, &core.log, core.cache.get(), &core.connections};

  // outbounds
  auto outs = doc.objects("outbounds");
  if (!outs) return fail(outs.error());
  for (auto& o : *outs) {
    auto type = o.string("type");
    if (!type) return fail(type.error());
    auto tag = o.string_or("tag", "");
    if (!tag) return fail(tag.error());
    std::string name = tag->empty() ? *type : *tag;
    if (core.by_tag.contains(name)) return fail(o.error("tag", base::sprintf("duplicate tag %q", name)));
    auto factory = find_outbound_factory(*type);
    if (!factory) return fail(o.error("type", base::sprintf("outbound type %q is %s", *type, kNotYet)));
    auto made = factory(name, o, ctx);
    if (!made) return fail(made.error());
    core.by_tag[name] = made->get();
    core.outbounds.push_back(std::move(*made));
  }
  if (core.outbounds.empty()) {
    // An engine without outbounds still routes: straight out.
    json direct = {{"type", "direct"}};
    ConfigObject o(direct, "outbounds[default]");
    (void)o.string("type");  // taken, so finish() does not name it
    auto made = find_outbound_factory("direct")("direct", o, ctx);
    if (!made) return fail(made.error());
    core.by_tag["direct"] = made->get();
    core.outbounds.push_back(std::move(*made));
  }

  // route
  if (auto route = doc.object("route"); !route) {
    return fail(route.error());
  } else if (*route) {
    auto r = Router::parse(**route);
    if (!r) return fail(r.error());
    if (const auto& resolver = r->default_domain_resolver(); !resolver.empty() && !core.dns_servers.contains(resolver))
      return fail(base::Error(base::sprintf("route.default_domain_resolver: no DNS server %q", resolver)));
    core.router = std::move(*r);
  }

  // link: every tag one outbound names must exist
  for (auto& o : core.outbounds) {
    if (auto s = o->link(core); !s) return s;
  }
  if (auto s = core.router.link(core, core.outbounds.front().get()); !s) return s;

  // inbounds
  auto ins = doc.objects("inbounds");
  if (!ins) return fail(ins.error());
  std::set<std::string> inbound_tags;
  for (auto& o : *ins) {
    auto type = o.string("type");
    if (!type) return fail(type.error());
    auto tag = o.string_or("tag", *type);
    if (!tag) return fail(tag.error());
    if (!inbound_tags.insert(*tag).second) return fail(o.error("tag", base::sprintf("duplicate tag %q", *tag)));
    if (*type != "mixed") return fail(o.error("type", base::sprintf("inbound type %q is %s", *type, kNotYet)));
    auto made = make_mixed_inbound(core, *tag, o);
    if (!made) return fail(made.error());
    core.inbounds.push_back(std::move(*made));
  }

  if (auto s = doc.finish(); !s) return s;
  return base::ok();
}

Instance::~Instance() { close(); }

base::Status Instance::start() {
  std::lock_guard lock(mu_);
  if (closed_) return fail("start: instance is closed");
  if (thread_.joinable()) return fail("start: already started");
  EngineCore& core = *core_;
  for (const auto& n : notices_) core.log.write(LogLevel::warn, n);
  for (auto& in : core.inbounds) {
    if (auto s = in->listen(); !s) {
      for (auto& other : core.inbounds) other->close();
      return s;
    }
  }
  for (auto& in : core.inbounds) in->start();
  for (auto& o : core.outbounds) o->start();
  core.log.logf(LogLevel::info, "engine: started with %d outbounds and %d inbounds", core.outbounds.size(),
                core.inbounds.size());
  thread_ = std::thread([io = io_.get()] {
    // splice(2) into a socket the peer has closed raises SIGPIPE, which no
    // flag can suppress: it stays blocked on this thread (engine/splice.cpp
    // takes it back), so it never ends the process that hosts the engine.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
  return base::ok();
}

base::Status Instance::close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::ok();
  closed_ = true;
  auto shutdown = [core = core_.get()] {
    core->closing = true;
    for (auto& in : core->inbounds) in->close();
    for (auto& o : core->outbounds) o->close();
    core->connections.close_all();
  };
  if (thread_.joinable()) {
    // Close everything on the engine thread, then let the coroutines wind
    // down; those still pending after the deadline are destroyed with the io_context.
    std::promise<void> drained;
    auto done = drained.get_future();
    asio::post(*io_, [this, shutdown, &drained] {
      shutdown();
      // Drop the work guard's hold: run() returns once nothing is left.
      asio::co_spawn(
          *io_,
          [this, &drained]() -> awaitable<void> {
            asio::steady_timer poll(*io_);
            while (core_.use_count() > 1 || core_->connections.count() > 0) {
              poll.expires_after(std::chrono::milliseconds(5));
              co_await poll.async_wait(use_nothrow);
            }
            drained.set_value();
          },
          asio::detached);
    });
    if (done.wait_for(core_->options.close_timeout) != std::future_status::ready)
      core_->log.write(LogLevel::warn, "engine: closing with connections still open");
    io_->stop();
    thread_.join();
  } else {
    shutdown();
  }
  core_->log.write(LogLevel::info, "engine: closed");
  core_->log.close();
  core_.reset();
  io_.reset();
  return base::ok();
}

Outbound* Instance::outbound(std::string_view tag) const {
  std::lock_guard lock(mu_);
  return core_ ? core_->find(tag) : nullptr;
}

base::Result<std::string> Instance::group_current(std::string_view tag) const {
  std::lock_guard lock(mu_);
  Outbound* o = core_ ? core_->find(tag) : nullptr;
  if (!o) return fail(base::sprintf("no outbound tagged %q", tag));
  auto* g = dynamic_cast<GroupOutbound*>(o);
  if (!g) return fail(base::sprintf("outbound %q is not a group", tag));
  return g->current();
}

base::Status Instance::select(std::string_view selector, std::string_view member) {
  std::lock_guard lock(mu_);
  auto* s = dynamic_cast<SelectorOutbound*>(core_ ? core_->find(selector) : nullptr);
  if (!s) return fail(base::sprintf("no selector tagged %q", selector));
  return s->select(std::string(member));
}

std::string Instance::default_outbound() const {
  std::lock_guard lock(mu_);
  if (!core_) return {};
  return core_->router.final_outbound()->tag();
}

std::optional<std::uint16_t> Instance::inbound_port(std::string_view tag) const {
  std::lock_guard lock(mu_);
  if (!core_) return std::nullopt;
  for (const auto& in : core_->inbounds)
    if (in->tag() == tag && in->port() != 0) return in->port();
  return std::nullopt;
}

std::size_t Instance::connection_count() const {
  std::lock_guard lock(mu_);
  return core_ ? core_->connections.count() : 0;
}

}  // namespace tavik::engine
