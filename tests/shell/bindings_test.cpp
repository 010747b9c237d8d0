#include "shell/bindings.h"

#include <gtest/gtest.h>

namespace tavik::shell {
namespace {

TEST(Bindings, ConvertsArgumentsAndResults) {
  Bindings b;
  b.bind("AppVersion", [] { return std::string("0.18.6"); });
  b.bind("Add", [](int a, std::int64_t c) { return a + c; });
  b.bind("Greet", [](std::string who, bool loud) -> base::Result<std::string> {
    if (who.empty()) return base::fail("who is empty");
    return loud ? "HELLO " + who : "hello " + who;
  });
  b.bind("Nothing", [](std::vector<std::string>) {});
  EXPECT_EQ(b.call("AppVersion", Json::array()).value(), "0.18.6");
  EXPECT_EQ(b.call("Add", Json::array({2, 3})).value(), 5);
  EXPECT_EQ(b.call("Greet", Json::array({"x", true})).value(), "HELLO x");
  EXPECT_EQ(b.call("Greet", Json::array({"", false})).error().message(), "who is empty");
  EXPECT_EQ(b.call("Nothing", Json::parse(R"([["a","b"]])")).value(), nullptr);
}

TEST(Bindings, BadCallsAreErrorsNotCrashes) {
  Bindings b;
  b.bind("Add", [](int a, int c) { return a + c; });
  b.bind("List", [](std::vector<std::string> l) { return l.size(); });
  struct Case {
    const char* name;
    std::string method;
    Json args;
    std::string want;
  } cases[] = {
      {"unknown", "Nope", Json::array(), "unknown method \"Nope\""},
      {"too few", "Add", Json::array({1}), "want 2 argument(s), got 1"},
      {"too many", "Add", Json::array({1, 2, 3}), "want 2 argument(s), got 3"},
      {"string for int", "Add", Json::array({"1", 2}), "argument 1: want integer, got string"},
      {"fraction for int", "Add", Json::array({1, 2.5}), "argument 2: want integer, got number"},
      {"not an array", "Add", Json::object(), "arguments must be an array"},
      {"list of numbers", "List", Json::parse("[[1]]"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b.call(c.method, c.args);
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tavik::shell
