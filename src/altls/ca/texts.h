#pragma once
// The subsystem's texts for people, in the six interface languages: the
// consent texts shown before the root is installed, the chain notices, the
// zone sentences and the public-suffix note. The catalogue is a plain table
// here rather than a message-catalogue library: thirteen keys, six languages,
// and the fallbacks (English for a missing text, empty for an unknown key) are
// all the lookup needs. The language rule is the interface's (clientflow::Lang
// follows it too), repeated here because this module sits below clientflow.

#include <string>
#include <string_view>
#include <vector>

namespace tavik::altls::ca {

// "cs", "de", "en", "es", "pl" or "ru" from a language or locale text
// ("de_DE.UTF-8" gives "de"); "en" for anything else.
std::string normalise_lang(std::string_view lang);

// The text of `key` in `lang`; the English text when the language has none;
// the empty text for a key outside the catalogue.
std::string say(std::string_view key, std::string_view lang);

// The keys of the catalogue, in table order.
std::vector<std::string_view> text_keys();

// The four paragraphs shown before the root is installed, the third naming the zones.
std::vector<std::string> InstallConsent(const std::vector<std::string>& zones, std::string_view lang);

}  // namespace tavik::altls::ca
