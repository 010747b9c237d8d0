#include "altls/pins/errors.h"

#include <array>
#include <string>
#include <utility>

namespace tavik::altls::pins {

namespace {

constexpr std::array<std::pair<base::ErrorKind, std::string_view>, 14> kPinErrorTexts{{
    {ErrNoPin, "this zarn name has published no TLS key fingerprint"},
    {ErrKeyMismatch, "the site presented a key that does not match the one published on-chain"},
    {ErrUnreachable, "the site did not answer"},
    {ErrResolverDown, "the zarn resolver did not answer"},
    {ErrNameUnknown, "this name did not resolve in the zarn namespace"},
    {ErrChainUnsettled, "could not establish what the chain says about this name"},
    {ErrNotPin, "not an zarn pin"},
    {ErrNoZones, "altls: refusing to create a certificate authority with no permitted zones"},
    {ErrOutsideZones, "altls: name is outside the permitted zones"},
    {ErrHelloCaptured, "altls: client hello captured"},
    {ErrBrowserRefused, "the browser refused this device's certificate"},
    {ErrBrowserClosed, "the browser closed the connection before the TLS handshake finished"},
    {ErrAbsoluteLinks, "altls: the page links to itself with absolute https:// URLs"},
    {ErrPiecesFailed, "fetching in pieces failed"},
}};

}  // namespace

std::string_view kind_text(base::ErrorKind kind) {
  for (const auto& [k, text] : kPinErrorTexts) {
    if (k == kind) return text;
  }
  return {};
}

base::Error error(base::ErrorKind kind) { return base::Error(std::string(kind_text(kind)), kind); }

}  // namespace tavik::altls::pins
