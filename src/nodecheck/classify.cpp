// The one mapping from a platform failure to a probe's outcome class.

#include <cerrno>
#include <span>

#include "nodecheck/nodecheck.h"

namespace tavik::nodecheck {
namespace {

using Source = ProbeError::Source;

struct ClassifyRow {
  Source source;
  std::span<const int> codes;  // empty: any code of that source
  std::string_view mode;
};

constexpr int kTimeoutErrno[] = {ETIMEDOUT};
constexpr int kUnreachableErrno[] = {ENETUNREACH, EHOSTUNREACH, ENETDOWN};
constexpr int kRefusedErrno[] = {ECONNREFUSED};
constexpr int kResetErrno[] = {ECONNRESET, EPIPE};

// First match wins; a cancelled probe matches nothing and is "other".
constexpr ClassifyRow kClassifyTable[] = {
    {Source::kDeadline, {}, "timeout"},      {Source::kSystem, kTimeoutErrno, "timeout"},
    {Source::kTlsAlert, {}, "tls_alert"},    {Source::kSystem, kUnreachableErrno, "unreachable"},
    {Source::kResolver, {}, "dns"},          {Source::kSystem, kRefusedErrno, "refused"},
    {Source::kSystem, kResetErrno, "reset"}, {Source::kEndOfStream, {}, "closed"},
};

bool row_matches(const ClassifyRow& row, const ProbeError& e) {
  if (row.source != e.source) return false;
  if (row.codes.empty()) return true;
  for (int c : row.codes)
    if (c == e.code) return true;
  return false;
}

}  // namespace

Mode classify(const std::optional<ProbeError>& err) {
  if (!err) return "ok";
  for (const auto& row : kClassifyTable)
    if (row_matches(row, *err)) return std::string(row.mode);
  return "other";
}

}  // namespace tavik::nodecheck
