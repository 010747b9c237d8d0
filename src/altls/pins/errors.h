#pragma once
// The fixed error kinds of the Zarn Internet. Every failure of a pin source,
// the certificate authority, the fronts and the bridge wraps one of them, so
// any layer (the bridge turns kinds into pages) tests the kind, never the text.
//
//   base::Error e = pins::error(pins::ErrNoPin);            // the bare text
//   base::errorf("%w: empty name", pins::error(pins::ErrNoPin));  // wrapped
//   e.is(pins::ErrNoPin)                                     // the test

#include <string_view>

#include "base/error.h"

namespace tavik::altls::pins {

inline constexpr base::ErrorKind ErrNoPin{"altls.no_pin"};
inline constexpr base::ErrorKind ErrKeyMismatch{"altls.key_mismatch"};
inline constexpr base::ErrorKind ErrUnreachable{"altls.unreachable"};
inline constexpr base::ErrorKind ErrResolverDown{"altls.resolver_down"};
inline constexpr base::ErrorKind ErrNameUnknown{"altls.name_unknown"};
inline constexpr base::ErrorKind ErrChainUnsettled{"altls.chain_unsettled"};
inline constexpr base::ErrorKind ErrNotPin{"altls.not_pin"};
inline constexpr base::ErrorKind ErrNoZones{"altls.no_zones"};
inline constexpr base::ErrorKind ErrOutsideZones{"altls.outside_zones"};
inline constexpr base::ErrorKind ErrHelloCaptured{"altls.hello_captured"};
inline constexpr base::ErrorKind ErrBrowserRefused{"altls.browser_refused"};
inline constexpr base::ErrorKind ErrBrowserClosed{"altls.browser_closed"};
inline constexpr base::ErrorKind ErrAbsoluteLinks{"altls.absolute_links"};
inline constexpr base::ErrorKind ErrPiecesFailed{"altls.pieces_failed"};

// The exact text of a kind above; empty for any other kind.
std::string_view kind_text(base::ErrorKind kind);

// The kind's own error: its text as the message, the kind as the kind.
base::Error error(base::ErrorKind kind);

// errorf(format, error(kind), args...): a message that begins with the kind's
// text wherever the format puts its %w (the format's first placeholder).
template <class... A>
base::Error wrapf(base::ErrorKind kind, std::string_view format, const A&... args);

}  // namespace tavik::altls::pins

#include "base/strfmt.h"

template <class... A>
tavik::base::Error tavik::altls::pins::wrapf(base::ErrorKind kind, std::string_view format, const A&... args) {
  const base::Error bare = error(kind);
  return base::errorf(format, bare, args...);
}
