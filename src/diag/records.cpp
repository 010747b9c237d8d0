#include "diag/records.h"

#include <nlohmann/json.hpp>

namespace tavik::diag {
namespace records_detail {

using Json = nlohmann::ordered_json;

void put_text(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void put_int(Json& j, const char* key, const std::optional<std::int64_t>& v) {
  if (v) j[key] = *v;
}

Json node_json(const NodeLine& n) {
  Json j = {{"node_id", n.node_id}, {"stage", n.stage}, {"mode", n.mode}};
  put_text(j, "server_name", n.server_name);
  return j;
}

Json check_json(const Check& c) {
  Json j = {{"test", c.test}, {"stage", c.stage}, {"mode", c.mode}};
  put_text(j, "node_id", c.node_id);
  put_text(j, "transport", c.transport);
  put_text(j, "server_name", c.server_name);
  put_int(j, "took_ms", c.took_ms);
  put_int(j, "status", c.status);
  put_int(j, "bytes_moved", c.bytes_moved);
  put_int(j, "seconds_alive", c.seconds_alive);
  return j;
}

Json entry_json(const Entry& e) {
  Json j = {{"at", e.at}, {"trigger", e.trigger}};
  put_text(j, "network", e.network);
  put_text(j, "ladder", e.ladder);
  put_text(j, "tunnel", e.tunnel);
  if (!e.nodes.empty()) {
    Json nodes = Json::array();
    for (const auto& n : e.nodes) nodes.push_back(node_json(n));
    j["nodes"] = std::move(nodes);
  }
  put_text(j, "truncated", e.truncated);
  put_text(j, "delivered", e.delivered);
  return j;
}

// Reads known keys of one object, remembering the first type mismatch.
class Reader {
 public:
  explicit Reader(const Json& j) : j_(j) {}
  bool ok() const { return ok_; }
  void text(const char* key, std::string& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (!it->is_string()) {
      ok_ = false;
      return;
    }
    out = it->get<std::string>();
  }
  void integer(const char* key, std::int64_t& out) {
    std::optional<std::int64_t> v;
    integer(key, v);
    if (v) out = *v;
  }
  void integer(const char* key, std::optional<std::int64_t>& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (!it->is_number_integer()) {
      ok_ = false;
      return;
    }
    out = it->get<std::int64_t>();
  }
  // The array under `key` (absent and null give none); false on a mismatch.
  const Json* array(const char* key) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    if (!it->is_array()) ok_ = false;
    return ok_ ? &*it : nullptr;
  }
  void fail() { ok_ = false; }

 private:
  const Json& j_;
  bool ok_ = true;
};

bool read_node(const Json& j, NodeLine& n) {
  if (!j.is_object()) return false;
  Reader r(j);
  r.text("node_id", n.node_id);
  r.text("stage", n.stage);
  r.text("mode", n.mode);
  r.text("server_name", n.server_name);
  return r.ok();
}

bool read_check(const Json& j, Check& c) {
  if (!j.is_object()) return false;
  Reader r(j);
  r.text("test", c.test);
  r.text("stage", c.stage);
  r.text("mode", c.mode);
  r.text("node_id", c.node_id);
  r.text("transport", c.transport);
  r.text("server_name", c.server_name);
  r.integer("took_ms", c.took_ms);
  r.integer("status", c.status);
  r.integer("bytes_moved", c.bytes_moved);
  r.integer("seconds_alive", c.seconds_alive);
  return r.ok();
}

base::Result<Json> parse_object(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::fail("not JSON", kBadRecord);
  if (!j.is_object()) return base::fail("not a JSON object", kBadRecord);
  return j;
}

}  // namespace records_detail

using records_detail::Json;

std::string encode_report(const Report& r) {
  Json j = {{"v", r.v}, {"probe_id", r.probe_id}};
  records_detail::put_text(j, "truncated", r.truncated);
  records_detail::put_int(j, "sent_at", r.sent_at);
  records_detail::put_text(j, "app_version", r.app_version);
  records_detail::put_text(j, "platform", r.platform);
  records_detail::put_text(j, "network", r.network);
  records_detail::put_text(j, "carrier", r.carrier);
  records_detail::put_text(j, "country", r.country);
  records_detail::put_text(j, "ladder", r.ladder);
  if (r.checks.empty()) {
    j["checks"] = nullptr;
  } else {
    Json checks = Json::array();
    for (const auto& c : r.checks) checks.push_back(records_detail::check_json(c));
    j["checks"] = std::move(checks);
  }
  if (r.queued_dropped != 0) j["queued_dropped"] = r.queued_dropped;
  return j.dump();
}

std::string encode_entry(const Entry& e) { return records_detail::entry_json(e).dump(); }

std::string encode_entries(const std::vector<Entry>& entries) {
  Json a = Json::array();
  for (const auto& e : entries) a.push_back(records_detail::entry_json(e));
  return a.dump();
}

base::Result<Entry> parse_entry(std::string_view text) {
  auto j = records_detail::parse_object(text);
  if (!j) return std::unexpected(j.error());
  Entry e;
  records_detail::Reader r(*j);
  r.integer("at", e.at);
  r.text("trigger", e.trigger);
  r.text("network", e.network);
  r.text("ladder", e.ladder);
  r.text("tunnel", e.tunnel);
  if (const Json* nodes = r.array("nodes")) {
    for (const auto& n : *nodes) {
      if (!records_detail::read_node(n, e.nodes.emplace_back())) r.fail();
    }
  }
  r.text("truncated", e.truncated);
  r.text("delivered", e.delivered);
  if (!r.ok()) return base::fail("an entry field has the wrong type", kBadRecord);
  return e;
}

base::Result<Report> parse_report(std::string_view text) {
  auto j = records_detail::parse_object(text);
  if (!j) return std::unexpected(j.error());
  Report rep;
  records_detail::Reader r(*j);
  std::int64_t v = 0;
  r.integer("v", v);
  rep.v = static_cast<int>(v);
  r.text("probe_id", rep.probe_id);
  r.text("truncated", rep.truncated);
  r.integer("sent_at", rep.sent_at);
  r.text("app_version", rep.app_version);
  r.text("platform", rep.platform);
  r.text("network", rep.network);
  r.text("carrier", rep.carrier);
  r.text("country", rep.country);
  r.text("ladder", rep.ladder);
  if (const Json* checks = r.array("checks")) {
    for (const auto& c : *checks) {
      if (!records_detail::read_check(c, rep.checks.emplace_back())) r.fail();
    }
  }
  r.integer("queued_dropped", rep.queued_dropped);
  if (!r.ok()) return base::fail("a report field has the wrong type", kBadRecord);
  return rep;
}

}  // namespace tavik::diag
