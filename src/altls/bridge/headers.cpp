#include "altls/bridge/headers.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace tavik::altls::bridge {
namespace http = boost::beast::http;

namespace {

// The comma-separated elements of every instance of a field, trimmed, empty
// elements dropped (RFC 9110 5.6.1).
std::vector<std::string> list_elements(const http::fields& fields, http::field name) {
  std::vector<std::string> out;
  auto range = fields.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      auto comma = value.find(',');
      auto element = base::trim_ows(value.substr(0, comma));
      if (!element.empty()) out.emplace_back(element);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return out;
}

}  // namespace

void strip_hop_by_hop(http::fields& fields) {
  std::vector<std::string> doomed;
  for (const auto& element : list_elements(fields, http::field::connection)) doomed.push_back(base::to_lower(element));
  for (const auto& f : fields) {
    const std::string name = base::to_lower(f.name_string());
    if (name.starts_with("proxy-")) doomed.push_back(name);
  }
  for (std::string_view fixed : {"connection", "keep-alive", "te", "trailer", "transfer-encoding", "upgrade"})
    doomed.emplace_back(fixed);
  for (const auto& name : doomed) fields.erase(name);
}

bool keeps_alive(const http::fields& fields, unsigned version) {
  bool close = false, keep_alive = false;
  for (const auto& element : list_elements(fields, http::field::connection)) {
    const auto token = base::to_lower(element);
    close = close || token == "close";
    keep_alive = keep_alive || token == "keep-alive";
  }
  if (close) return false;
  return version >= 11 || keep_alive;
}

FramingCheck check_request_framing(const http::fields& fields) {
  FramingCheck check;
  const bool has_te = fields.count(http::field::transfer_encoding) > 0;
  const bool has_cl = fields.count(http::field::content_length) > 0;
  if (has_te && has_cl) {
    check.refusal = "both Content-Length and Transfer-Encoding";
    return check;
  }
  if (has_te) {
    const auto codings = list_elements(fields, http::field::transfer_encoding);
    if (codings.size() != 1 || base::to_lower(codings.front()) != "chunked") {
      check.refusal = "a transfer coding other than chunked";
      return check;
    }
    check.framing.chunked = true;
    return check;
  }
  if (has_cl) {
    const auto lengths = list_elements(fields, http::field::content_length);
    if (lengths.empty()) {
      check.refusal = "an empty Content-Length";
      return check;
    }
    for (const auto& text : lengths) {
      unsigned long long n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size()) {
        check.refusal = "a Content-Length that is not a decimal number";
        return check;
      }
      if (check.framing.length && *check.framing.length != n) {
        check.refusal = "Content-Length values that disagree";
        return check;
      }
      check.framing.length = n;
    }
  }
  return check;
}

std::vector<std::string> absoluteSelfLinks(std::string_view page, std::string_view site) {
  std::vector<std::string> links;
  if (site.empty()) return links;
  const std::string needle = "https://" + base::to_lower(site);
  const std::string lowered = base::to_lower(page);
  std::size_t from = 0;
  while (links.size() < 3) {
    const auto hit = lowered.find(needle, from);
    if (hit == std::string::npos) break;
    auto end = page.find_first_of("\"'<> )\n\r\t", hit + needle.size());
    if (end == std::string_view::npos) end = page.size();
    links.emplace_back(page.substr(hit, end - hit));
    from = end;
  }
  return links;
}

}  // namespace tavik::altls::bridge
