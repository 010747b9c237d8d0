#pragma once
// Header hygiene of the bridge: the fields that belong to one hop only, the
// framing rules that keep a request from being read two ways by us and by a
// pooled origin connection, and the scan for a page's absolute links to its
// own site.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

namespace tavik::altls::bridge {

// Removes Connection and every field it names, Keep-Alive, Proxy-*, TE,
// Trailer, Transfer-Encoding and Upgrade (RFC 9110 7.6.1). The body's framing
// is set again by whoever forwards the message.
void strip_hop_by_hop(boost::beast::http::fields& fields);

// Whether the client asks to keep its connection open after this message:
// HTTP/1.1 unless a "close" token is in any Connection field, HTTP/1.0 only
// with a "keep-alive" token (RFC 9112 9.3).
bool keeps_alive(const boost::beast::http::fields& fields, unsigned version);

// How a request's body is delimited, once its header has been checked.
struct RequestFraming {
  bool chunked = false;
  std::optional<unsigned long long> length;  // Content-Length when given
};

// The framing of a request header, or the reason it is refused (answered with
// 400 and the connection closed): Content-Length together with
// Transfer-Encoding, lengths that disagree or are not decimal, and any
// transfer coding other than a single "chunked" (RFC 9112 6.1, 6.3).
struct FramingCheck {
  RequestFraming framing;
  std::string refusal;  // empty: accepted
};
FramingCheck check_request_framing(const boost::beast::http::fields& fields);

// Up to three "https://<site>..." links in `page`, found without regard to
// case, each up to the first quote, apostrophe, <, >, blank, ), newline,
// carriage return or tab, as they appear.
std::vector<std::string> absoluteSelfLinks(std::string_view page, std::string_view site);

}  // namespace tavik::altls::bridge
