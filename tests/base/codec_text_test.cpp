// The shared codecs and text helpers: hex, strict Base64, token lists, secret comparison.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/hex.h"
#include "base/secret.h"
#include "base/text.h"

namespace tavik::base {
namespace {

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x7f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "007fa5ff");
  struct Case {
    const char* name;
    std::string_view text;
    bool ok;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"lower", "007fa5ff", true, bytes}, {"upper", "007FA5FF", true, bytes}, {"empty", "", true, {}},
      {"odd length", "abc", false, {}},   {"not a digit", "0g", false, {}},   {"space", "00 1", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = hex_decode(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Base64, RoundTripsAndRefusesAnythingNotStrictlyBase64) {
  // RFC 4648 section 10.
  struct Vector {
    std::string_view plain, encoded;
  } vectors[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    SCOPED_TRACE(std::string(v.plain));
    EXPECT_EQ(base64_encode(v.plain), v.encoded);
    auto back = base64_decode(v.encoded);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(text_of(*back), v.plain);
  }
  // Bytes that decode to zeros must not be confused with padding.
  auto zeros = base64_decode("AAAA");
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(zeros->size(), 3u);

  struct Bad {
    const char* name;
    std::string_view text;
  } bad[] = {
      {"unpadded", "Zg"},
      {"three pads", "Z==="},
      {"pad in the middle", "Zg==Zm8="},
      {"leading space", " Zm9v"},
      {"trailing newline", "Zm9v\n   "},
      {"url alphabet", "-_8="},
      {"inner line break", "Zm9v\nYmFy"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(base64_decode(b.text).has_value());
  }
}

TEST(Text, TokensTrimAndCase) {
  struct Case {
    std::string_view list, token;
    bool want;
  } cases[] = {
      {"close", "close", true},     {"Keep-Alive, CLOSE", "close", true}, {"keep-alive ,\tclose ", "close", true},
      {"notclose", "close", false}, {"close-later", "close", false},      {"", "close", false},
      {"a,,b", "b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list));
    EXPECT_EQ(has_token(c.list, c.token), c.want);
  }
  EXPECT_EQ(trim_ows(" \tvalue \t"), "value");
  EXPECT_EQ(trim_space("\r\n value\v"), "value");
  EXPECT_EQ(to_lower("Content-LENGTH"), "content-length");
  EXPECT_TRUE(iequals("Upgrade", "UPGRADE"));
  EXPECT_FALSE(iequals("Upgrade", "Upgrades"));
  EXPECT_EQ(markup_escape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
}

TEST(Secret, EqualOnlyWhenEveryByteIs) {
  EXPECT_TRUE(same_secret("s3cret", "s3cret"));
  EXPECT_TRUE(same_secret("", ""));
  EXPECT_FALSE(same_secret("s3cret", "s3creT"));
  EXPECT_FALSE(same_secret("s3cret", "s3cre"));
  EXPECT_FALSE(same_secret("", "x"));
}

}  // namespace
}  // namespace tavik::base
