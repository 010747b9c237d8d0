#include <algorithm>

#include "base/text.h"
#include "clientflow/clientflow.h"

namespace tavik::clientflow {

std::string Lang(std::string_view text) {
  std::string code = base::to_lower(base::trim_space(text));
  for (char cut : {'.', '@', '_', '-'}) code = code.substr(0, code.find(cut));
  if (std::ranges::find(kLanguages, code) != std::end(kLanguages)) return code;
  return "en";
}

std::string SystemLang(const base::Env& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (std::string value = env.get(name); !value.empty()) return Lang(value);
  }
  return "en";
}

}  // namespace tavik::clientflow
