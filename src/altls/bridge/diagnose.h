#pragma once
// What a person sees when the bridge cannot deliver a site: the failure's kind
// turned into a title, an explanation and advice, and the small HTML page that
// carries them.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::altls::bridge {

struct Diagnosis {
  std::string Kind;  // short key: "no_pin", "key_mismatch", ...
  std::string Site;  // the site name, or "(unknown site)"
  std::string Title;
  std::string Explanation;
  std::string Advice;
  base::Error Err;
};

// The first row of the explanation table whose kind the error carries.
Diagnosis Diagnose(std::string_view site, const base::Error& err, bool zone_list_stale);

// The self-contained HTML5 page for a diagnosis (the body of the 502 answer).
std::string error_page(const Diagnosis& d);

}  // namespace tavik::altls::bridge
