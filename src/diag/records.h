#pragma once
// The records a diagnostics run produces and their JSON form: the report for
// the collector (with its checks) and the history entry for the person's own
// screen. Keys are written in a fixed order and optional ones are left out
// when empty, so the bytes of a spooled report are stable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::diag {

inline constexpr base::ErrorKind kBadRecord{"diag.bad_record"};

// One node's outcome in a run.
struct NodeLine {
  std::string node_id;
  std::string stage;
  std::string mode;
  std::string server_name;
  friend bool operator==(const NodeLine&, const NodeLine&) = default;
};

// One probe in a report.
struct Check {
  std::string test;
  std::string stage;
  std::string mode;
  std::string node_id;
  std::string transport;
  std::string server_name;
  std::optional<std::int64_t> took_ms;
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> bytes_moved;
  std::optional<std::int64_t> seconds_alive;
  friend bool operator==(const Check&, const Check&) = default;
};

struct Report {
  int v = 1;
  std::string probe_id;
  std::string truncated;
  std::optional<std::int64_t> sent_at;
  std::string app_version;
  std::string platform;
  std::string network;
  std::string carrier;
  std::string country;
  std::string ladder;
  std::vector<Check> checks;        // written as null when empty
  std::int64_t queued_dropped = 0;  // left out when 0
  friend bool operator==(const Report&, const Report&) = default;
};

struct Entry {
  std::int64_t at = 0;
  std::string trigger;
  std::string network;
  std::string ladder;
  std::string tunnel;
  std::vector<NodeLine> nodes;
  std::string truncated;
  std::string delivered;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Compact JSON, keys in the record's order.
std::string encode_report(const Report& r);
std::string encode_entry(const Entry& e);
// A JSON array of entries in the given order.
std::string encode_entries(const std::vector<Entry>& entries);

// One JSON object; unknown keys are ignored, a known key of the wrong type or
// anything but an object is an error of kind kBadRecord.
base::Result<Entry> parse_entry(std::string_view text);
base::Result<Report> parse_report(std::string_view text);

}  // namespace tavik::diag
