#include "altls/bridge/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavik::altls::bridge {
namespace {
namespace http = boost::beast::http;

using FieldList = std::vector<std::pair<std::string, std::string>>;

http::fields makeFields(const FieldList& list) {
  http::fields f;
  for (const auto& [name, value] : list) f.insert(name, value);
  return f;
}

FieldList listOf(const http::fields& f) {
  FieldList out;
  for (const auto& field : f) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

TEST(StripHopByHop, RemovesHopFieldsAndThoseConnectionNames) {
  struct Case {
    const char* name;
    FieldList in;
    FieldList want;
  };
  const Case cases[] = {
      {"fixed hop-by-hop fields",
       {{"Connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"TE", "trailers"},
        {"Trailer", "X-Sum"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"Accept", "text/html"}},
       {{"Accept", "text/html"}}},
      {"every Proxy- field, any case",
       {{"Proxy-Authorization", "Basic eDp5"}, {"proxy-connection", "keep-alive"}, {"PROXY-X", "1"}, {"X-Proxy", "2"}},
       {{"X-Proxy", "2"}}},
      {"fields named by Connection, across instances and spacing",
       {{"Connection", "close, X-Hop-One"},
        {"connection", " x-hop-two ,,"},
        {"X-Hop-One", "a"},
        {"X-HOP-TWO", "b"},
        {"X-End", "c"}},
       {{"X-End", "c"}}},
      {"end-to-end fields stay in order",
       {{"Host", "a.zarn"}, {"Cookie", "k=v"}, {"Content-Type", "text/plain"}},
       {{"Host", "a.zarn"}, {"Cookie", "k=v"}, {"Content-Type", "text/plain"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = makeFields(c.in);
    strip_hop_by_hop(f);
    EXPECT_EQ(listOf(f), c.want);
  }
}

TEST(KeepsAlive, CloseInAnyConnectionFieldWins) {
  struct Case {
    const char* name;
    FieldList in;
    unsigned version;
    bool want;
  };
  const Case cases[] = {
      {"HTTP/1.1 by default", {}, 11, true},
      {"HTTP/1.0 by default", {}, 10, false},
      {"HTTP/1.0 asking", {{"Connection", "Keep-Alive"}}, 10, true},
      {"close among tokens", {{"Connection", "X-Hop, Close"}}, 11, false},
      {"close in a second field", {{"Connection", "X-Hop"}, {"Connection", "close"}}, 11, false},
      {"other tokens only", {{"Connection", "X-Hop"}}, 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keeps_alive(makeFields(c.in), c.version), c.want);
  }
}

TEST(CheckRequestFraming, AcceptsOneReadingAndRefusesAmbiguousOnes) {
  struct Case {
    const char* name;
    FieldList in;
    bool refused;
    bool chunked;
    std::optional<unsigned long long> length;
  };
  const Case cases[] = {
      {"no body", {}, false, false, std::nullopt},
      {"length", {{"Content-Length", "12"}}, false, false, 12},
      {"chunked", {{"Transfer-Encoding", "Chunked"}}, false, true, std::nullopt},
      {"identical lengths twice", {{"Content-Length", "5"}, {"Content-Length", "5"}}, false, false, 5},
      {"identical lengths in a list", {{"Content-Length", "5, 5"}}, false, false, 5},
      {"length and chunked", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, true, false, std::nullopt},
      {"chunked and length", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}}, true, false, std::nullopt},
      {"lengths that differ", {{"Content-Length", "5"}, {"Content-Length", "6"}}, true, false, std::nullopt},
      {"lengths that differ in a list", {{"Content-Length", "5, 6"}}, true, false, std::nullopt},
      {"signed length", {{"Content-Length", "+5"}}, true, false, std::nullopt},
      {"negative length", {{"Content-Length", "-1"}}, true, false, std::nullopt},
      {"hex length", {{"Content-Length", "0x10"}}, true, false, std::nullopt},
      {"empty length", {{"Content-Length", ""}}, true, false, std::nullopt},
      {"gzip then chunked", {{"Transfer-Encoding", "gzip, chunked"}}, true, false, std::nullopt},
      {"chunked not last", {{"Transfer-Encoding", "chunked, identity"}}, true, false, std::nullopt},
      {"chunked twice",
       {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       true,
       false,
       std::nullopt},
      {"unknown coding", {{"Transfer-Encoding", "xchunked"}}, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = check_request_framing(makeFields(c.in));
    EXPECT_EQ(!check.refusal.empty(), c.refused) << check.refusal;
    if (c.refused) continue;
    EXPECT_EQ(check.framing.chunked, c.chunked);
    EXPECT_EQ(check.framing.length, c.length);
  }
}

TEST(AbsoluteSelfLinks, FindsUpToThreeCaseInsensitiveHits) {
  struct Case {
    const char* name;
    std::string page;
    std::string site;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty site", "<a href=\"https://\">", "", {}},
      {"relative links only", "<a href=\"/a\">https://other.zarn/x</a>", "site.zarn", {}},
      {"each stop character",
       "\"https://site.zarn/1\" 'https://site.zarn/2' <https://site.zarn/3>",
       "site.zarn",
       {"https://site.zarn/1", "https://site.zarn/2", "https://site.zarn/3"}},
      {"upper case kept as written, at most three",
       "HTTPS://SITE.ZARN/a)x https://Site.Zarn/b\thttps://site.zarn/c\rhttps://site.zarn/d",
       "site.zarn",
       {"HTTPS://SITE.ZARN/a", "https://Site.Zarn/b", "https://site.zarn/c"}},
      {"runs to the end of the bytes", "see https://site.zarn/tail", "site.zarn", {"https://site.zarn/tail"}},
      {"newline ends a hit", "https://site.zarn/x\nmore", "site.zarn", {"https://site.zarn/x"}},
      {"a longer name that starts the same counts", "https://site.zarnia/", "site.zarn", {"https://site.zarnia/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(absoluteSelfLinks(c.page, c.site), c.want);
  }
}

}  // namespace
}  // namespace tavik::altls::bridge
