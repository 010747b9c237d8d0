#include "altls/bridge/diagnose.h"

#include <array>

#include "altls/pins/errors.h"
#include "base/text.h"

namespace tavik::altls::bridge {
namespace {

struct DiagnosisRow {
  std::string_view kind;
  base::ErrorKind error_kind;
  bool needs_stale;
  std::string_view title, explanation, advice;
};

// Tested in order; the first row whose kind the error carries wins.
constexpr std::array kDiagnosisRows{
    DiagnosisRow{"zone_list_stale", pins::ErrNoPin, true, "This app needs an update to open this site",
                 "The zarn network has added a group of names that this version does not know about yet, so it "
                 "cannot confirm this one.",
                 "Update the app. Until then the site may still open with a certificate warning you can accept."},
    DiagnosisRow{"no_pin", pins::ErrNoPin, false, "No key fingerprint published for this name",
                 "The owner of this name has not published the fingerprint of their TLS key on-chain, so there is "
                 "nothing to check the site against.",
                 "Nothing you can do from here \u2014 the site's owner publishes it. zarn will not connect "
                 "unverified."},
    DiagnosisRow{"key_mismatch", pins::ErrKeyMismatch, false, "This is not the site it claims to be",
                 "The server presented a key that does not match the one published on-chain for this name.",
                 "Either the owner changed keys without publishing the new one, or someone is impersonating the "
                 "site. Do not enter anything here."},
    DiagnosisRow{"unreachable", pins::ErrUnreachable, false, "The site did not answer",
                 "The name and its published key are fine; the server itself did not respond.",
                 "Try again later, or tell the site's owner."},
    DiagnosisRow{"resolver_unavailable", pins::ErrResolverDown, false, "This name could not be looked up",
                 "The zarn resolver this app asks for key fingerprints did not answer. Nothing here says the site "
                 "or its owner did anything wrong \u2014 the lookup failed before the site was ever contacted.",
                 "Usually ours or your connection's, not yours. Try again in a moment; if it keeps happening, "
                 "reconnecting picks a different node."},
    DiagnosisRow{"name_not_resolved", pins::ErrNameUnknown, false, "This name did not resolve",
                 "Whoever answered the lookup does not know this name. An zarn resolver reports a name that "
                 "carries no key differently, so this is not a site whose owner skipped that step \u2014 the "
                 "question reached the wrong place, or the name is not registered in the zarn namespace.",
                 "Usually ours, not yours. Reconnecting picks a different node; if every zarn name behaves this "
                 "way, the app is not reaching an zarn resolver."},
    DiagnosisRow{"chain_unavailable", pins::ErrChainUnsettled, false,
                 "This name could not be checked against the chain",
                 "This app is reading key fingerprints from the chain itself, and it could not establish what the "
                 "chain says: too few providers answered, or the ones that did disagreed. Nothing here says the "
                 "site or its owner did anything wrong.",
                 "Try again in a moment. If it keeps happening, add a second independent provider in settings, or "
                 "turn the in-app chain reader off to go back to asking the node."},
    DiagnosisRow{"absolute_links", pins::ErrAbsoluteLinks, false, "This page cannot work over plain http",
                 "The page links to itself with full https:// addresses. zarn deliberately does not rewrite pages, "
                 "so those links lead nowhere in this mode.",
                 "The site's owner should use relative links. The portal's site check reports this too."},
};

constexpr DiagnosisRow kOtherRow{"other",
                                 base::kNoKind,
                                 false,
                                 "This site could not be verified",
                                 "Something went wrong that zarn does not have a specific explanation for.",
                                 "The details below are for a bug report."};

}  // namespace

Diagnosis Diagnose(std::string_view site, const base::Error& err, bool zone_list_stale) {
  const DiagnosisRow* row = &kOtherRow;
  for (const auto& r : kDiagnosisRows) {
    if (err.is(r.error_kind) && (!r.needs_stale || zone_list_stale)) {
      row = &r;
      break;
    }
  }
  return Diagnosis{std::string(row->kind),   site.empty() ? std::string("(unknown site)") : std::string(site),
                   std::string(row->title),  std::string(row->explanation),
                   std::string(row->advice), err};
}

std::string error_page(const Diagnosis& d) {
  const std::string title = base::markup_escape(d.Title);
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + title + "</title>\n";
  page +=
      "<style>body{font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif;font-size:16px;line-height:1.5;"
      "max-width:38rem;margin:3rem auto;padding:0 1rem;color:#222}"
      "small{display:block;margin-top:2rem;color:#888;font-size:.8rem}</style>\n";
  page += "</head>\n<body>\n";
  page += "<h1>" + title + "</h1>\n";
  page += "<p><code>" + base::markup_escape(d.Site) + "</code></p>\n";
  page += "<p>" + base::markup_escape(d.Explanation) + " " + base::markup_escape(d.Advice) + "</p>\n";
  page += "<small>" + base::markup_escape(d.Err.message()) + "</small>\n";
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace tavik::altls::bridge
