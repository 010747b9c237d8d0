// The diagnostics files: consent, country, identifier, rotation, the history
// and the report spool, on real files in a fresh folder.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "diag/consent.h"
#include "diag/history.h"
#include "diag/records.h"
#include "diag/spool.h"
#include "diag/state_files.h"
#include "support/temp_dir.h"

namespace tavik::diag {
namespace store_test {

namespace fs = std::filesystem;
using testing::TempDir;

std::string put(const TempDir& d, std::string_view name, std::string_view text) {
  std::string p = d.file(std::string(name));
  EXPECT_TRUE(base::write_file(p, text));
  return p;
}

std::string slurp(const std::string& path) {
  auto t = base::read_file(path);
  return t ? *t : std::string("<missing>");
}

// Hands out 0x00, 0x01, ... so a fresh identifier is known in advance.
class CountingRandom : public base::Random {
 public:
  base::Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return base::ok();
  }

 private:
  std::uint8_t next_ = 0;
};

Entry entry_at(std::int64_t at) { return Entry{.at = at, .trigger = "background", .ladder = "open"}; }

std::vector<std::string> spool_names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiagConsent, ReadsTheStoredAnswer) {
  struct Case {
    std::optional<std::string_view> content;  // nothing: no file
    Consent want;
  };
  const Case cases[] = {
      {std::nullopt, {true, false}}, {"1", {true, true}},      {"on", {true, true}},     {"yes", {true, true}},
      {"true", {true, true}},        {"0", {false, true}},     {"off\n", {false, true}}, {" no ", {false, true}},
      {"false", {false, true}},      {"maybe", {true, false}}, {"", {true, false}},      {"OFF", {true, false}},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.content) put(d, kConsentFile, *c.content);
    EXPECT_EQ(LoadConsent(d.path()), c.want) << (c.content ? *c.content : "<none>");
  }
}

TEST(DiagConsent, SavesAndRefusesPlantedFiles) {
  TempDir d;
  ASSERT_TRUE(SaveConsent(d.path(), false));
  EXPECT_EQ(slurp(d.file("diag_consent")), "0");
  struct stat st {};
  ASSERT_EQ(::stat(d.file("diag_consent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadConsent(d.path()), (Consent{false, true}));
  ASSERT_TRUE(SaveConsent(d.path(), true));
  EXPECT_EQ(slurp(d.file("diag_consent")), "1");

  // A link under the consent's name is not followed: the answer reads as unasked.
  TempDir other;
  std::string target = put(other, "elsewhere", "0");
  fs::remove(d.file("diag_consent"));
  fs::create_symlink(target, d.file("diag_consent"));
  EXPECT_EQ(LoadConsent(d.path()), (Consent{true, false}));

  EXPECT_FALSE(SaveConsent("", true));
}

TEST(DiagCountry, NormalisesStoresAndRemoves) {
  struct Case {
    std::string_view given;
    std::string_view stored;  // empty: no file afterwards
  };
  const Case cases[] = {{" ru ", "RU"}, {"de", "DE"}, {"RUS", ""}, {"", ""}, {"r1", ""}, {"é", ""}, {"\tcz\n", "CZ"}};
  for (const auto& c : cases) {
    TempDir d;
    put(d, kCountryFile, "PL");
    ASSERT_TRUE(SaveCountryOverride(d.path(), c.given)) << c.given;
    if (c.stored.empty()) {
      EXPECT_FALSE(base::file_exists(d.file("diag_country"))) << c.given;
    } else {
      EXPECT_EQ(slurp(d.file("diag_country")), c.stored);
    }
    EXPECT_EQ(LoadCountryOverride(d.path()), c.stored) << c.given;
  }
}

TEST(DiagCountry, OverrideWinsOverTheTimeZone) {
  TempDir d;
  EXPECT_EQ(EffectiveCountry(d.path(), "Europe/Moscow"), "RU");
  EXPECT_EQ(EffectiveCountry(d.path(), "Nowhere/Atlantis"), "");
  ASSERT_TRUE(SaveCountryOverride(d.path(), "de"));
  EXPECT_EQ(EffectiveCountry(d.path(), "Europe/Moscow"), "DE");
  put(d, kCountryFile, "garbage");
  EXPECT_EQ(EffectiveCountry(d.path(), "Europe/Moscow"), "RU");
}

TEST(DiagProbeID, KeepsAValidIdentifierAndReplacesOthers) {
  const std::string fresh = "000102030405060708090a0b0c0d0e0f";
  struct Case {
    std::optional<std::string_view> stored;
    std::string_view want;
  };
  const Case cases[] = {
      {std::nullopt, fresh},
      {"ffffffffffffffffffffffffffffffff", "ffffffffffffffffffffffffffffffff"},
      {"  ffffffffffffffffffffffffffffffff\n", "ffffffffffffffffffffffffffffffff"},
      {"fffffffffffffffffffffffffffffff", fresh},    // 31 characters
      {"fffffffffffffffffffffffffffffffff", fresh},  // 33 characters
      {"", fresh},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.stored) put(d, kProbeIDFile, *c.stored);
    CountingRandom rnd;
    auto got = LoadOrCreateProbeID(d.path(), rnd);
    EXPECT_EQ(got.id, c.want);
    EXPECT_TRUE(got.stored);
    EXPECT_EQ(base::trim_space(slurp(d.file("probe_id"))), c.want);
  }
  CountingRandom rnd;
  auto no_dir = LoadOrCreateProbeID("", rnd);
  EXPECT_EQ(no_dir.id, fresh);
  EXPECT_FALSE(no_dir.stored);

  TempDir d;
  put(d, kProbeIDFile, fresh);
  ASSERT_TRUE(ResetProbeID(d.path()));
  EXPECT_FALSE(base::file_exists(d.file("probe_id")));
  EXPECT_TRUE(ResetProbeID(d.path()));
}

TEST(DiagRotation, PeekAndStep) {
  struct Case {
    std::optional<std::string_view> stored;
    int step;
    int returned;
    std::string_view after;
  };
  const Case cases[] = {
      {std::nullopt, 1, 0, "1"}, {"999999", 3, 999999, "2"}, {"5", 0, 5, "6"},   {"5", -7, 5, "6"},
      {"-5", 2, 0, "2"},         {"abc", 1, 0, "1"},         {"12x", 4, 0, "4"}, {" 41\n", 1, 41, "42"},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.stored) put(d, kRotationFile, *c.stored);
    EXPECT_EQ(PeekRotation(d.path()), c.returned);
    auto got = NextRotation(d.path(), c.step);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.returned) << (c.stored ? *c.stored : "<none>");
    EXPECT_EQ(slurp(d.file("diag_rotation")), c.after);
  }
  EXPECT_FALSE(NextRotation("", 1));
}

TEST(DiagForget, RemovesAllButTheConsent) {
  TempDir d;
  for (auto name : {kConsentFile, kCountryFile, kProbeIDFile, kRotationFile, kHistoryFile}) put(d, name, "x");
  std::string queue = d.file("diag_queue");
  auto q = NewQueue(queue, 0);
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Add(Time(std::chrono::seconds(5)), Report{.probe_id = "p"}));
  ASSERT_TRUE(ForgetEverything(d.path(), queue));
  EXPECT_EQ(spool_names(d.path()), std::vector<std::string>{"diag_consent"});
  // Twice is fine: nothing left is no error.
  EXPECT_TRUE(ForgetEverything(d.path(), queue));
}

TEST(DiagRecords, EncodesKeysInOrderAndLeavesOutEmptyOnes) {
  Report r{.probe_id = "abc", .sent_at = 7, .country = "RU"};
  EXPECT_EQ(encode_report(r), R"({"v":1,"probe_id":"abc","sent_at":7,"country":"RU","checks":null})");
  r.checks.push_back(Check{.test = "t2", .stage = "tcp", .mode = "ok", .node_id = "n1", .took_ms = 0});
  r.queued_dropped = 3;
  EXPECT_EQ(encode_report(r),
            R"({"v":1,"probe_id":"abc","sent_at":7,"country":"RU","checks":[{"test":"t2","stage":"tcp","mode":"ok",)"
            R"("node_id":"n1","took_ms":0}],"queued_dropped":3})");
  auto back = parse_report(encode_report(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  Entry e{.at = 9, .trigger = "startup", .nodes = {{"n1", "tls", "reset", "a.example"}}, .truncated = "budget"};
  EXPECT_EQ(encode_entry(e), R"({"at":9,"trigger":"startup","nodes":[{"node_id":"n1","stage":"tls","mode":"reset",)"
                             R"("server_name":"a.example"}],"truncated":"budget"})");
  auto parsed = parse_entry(encode_entry(e));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, e);
}

TEST(DiagHistory, KeepsTheNewest200AndReadsNewestFirst) {
  TempDir d;
  History h = NewHistory(d.file("state"));
  for (int i = 1; i <= 201; ++i) ASSERT_TRUE(h.Append(entry_at(i)));
  auto all = h.Recent(0);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().at, 201);
  EXPECT_EQ(all.back().at, 2);
  auto recent = h.Recent(30);
  ASSERT_EQ(recent.size(), 30u);
  EXPECT_EQ(recent.front().at, 201);
  EXPECT_EQ(recent.back().at, 172);
  EXPECT_EQ(h.Recent(500).size(), 200u);

  struct stat st {};
  ASSERT_EQ(::stat(d.file("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(d.file("state/diag_history.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(h.Clear());
  EXPECT_TRUE(h.Recent(0).empty());
  EXPECT_TRUE(h.Clear());
}

TEST(DiagHistory, CorruptLinesAreSkippedAndGoodOnesKept) {
  const std::string good1 = encode_entry(entry_at(1));
  const std::string good2 = encode_entry(entry_at(2));
  struct Case {
    std::string_view name;
    std::string bad;
  };
  const Case cases[] = {
      {"text", "not json at all"},
      {"array", "[1,2,3]"},
      {"string", "\"entry\""},
      {"wrong type", R"({"at":"yesterday","trigger":"startup"})"},
      {"nodes not a list", R"({"at":5,"trigger":"startup","nodes":{"node_id":"x"}})"},
      {"node not an object", R"({"at":5,"trigger":"startup","nodes":[7]})"},
      {"cut short", good1.substr(0, good1.size() / 2)},
      {"binary", std::string("\x00\xff\xfe{", 4)},
      {"fraction", R"({"at":1.5,"trigger":"startup"})"},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string text = good1 + "\r\n" + c.bad + "\n\n   \n" + good2;  // the last line has no line break
    put(d, kHistoryFile, text);
    History h = NewHistory(d.path());
    auto got = h.Recent(0);
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0].at, 2);
    EXPECT_EQ(got[1].at, 1);
    ASSERT_TRUE(h.Append(entry_at(3)));
    EXPECT_EQ(slurp(d.file("diag_history.jsonl")), good1 + "\n" + good2 + "\n" + encode_entry(entry_at(3)) + "\n")
        << c.name;
  }
}

TEST(DiagHistory, ALinkInPlaceOfTheFileIsNeitherReadNorWrittenThrough) {
  TempDir d, other;
  std::string target = put(other, "victim", encode_entry(entry_at(1)) + "\n");
  fs::create_symlink(target, d.file("diag_history.jsonl"));
  History h = NewHistory(d.path());
  EXPECT_TRUE(h.Recent(0).empty());
  ASSERT_TRUE(h.Append(entry_at(2)));
  EXPECT_EQ(slurp(target), encode_entry(entry_at(1)) + "\n");
  EXPECT_FALSE(fs::is_symlink(d.file("diag_history.jsonl")));
  EXPECT_EQ(h.Recent(0).size(), 1u);
}

TEST(DiagHistory, AnUnreadableHistoryIsNotReplacedByOneEntry) {
  TempDir d;
  // Far beyond 200 entries: one good line, then a line of 17 MB.
  std::string text = encode_entry(entry_at(1)) + "\n" + std::string(17u << 20, 'x') + "\n";
  put(d, kHistoryFile, text);
  History h = NewHistory(d.path());
  EXPECT_TRUE(h.Recent(0).empty());
  EXPECT_FALSE(h.Append(entry_at(2)));
  EXPECT_EQ(fs::file_size(d.file("diag_history.jsonl")), text.size());
  ASSERT_TRUE(h.Clear());
  ASSERT_TRUE(h.Append(entry_at(2)));
  EXPECT_EQ(h.Recent(0).size(), 1u);
}

TEST(DiagHistory, RunsSinceCountsRunsThatMeasuredOrFinished) {
  const std::int64_t since = 1000;
  struct Case {
    Entry e;
    bool counted;
  };
  const Case cases[] = {
      {{.at = 999, .trigger = "startup"}, false},
      {{.at = 1000, .trigger = "startup"}, true},
      {{.at = 1001, .trigger = "startup", .truncated = "budget"}, false},
      {{.at = 1001, .trigger = "startup", .ladder = "open", .truncated = "budget"}, true},
      {{.at = 1001, .trigger = "startup", .nodes = {{"n", "tcp", "ok", ""}}, .truncated = "preempted"}, true},
      {{.at = 1001, .trigger = "startup", .tunnel = "ok", .truncated = "timeout"}, false},
  };
  std::vector<Entry> all;
  int want = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(RunsSince({c.e}, Time(std::chrono::seconds(since))), c.counted ? 1 : 0) << c.e.at;
    all.push_back(c.e);
    want += c.counted;
  }
  EXPECT_EQ(RunsSince(all, Time(std::chrono::seconds(since))), want);
}

TEST(DiagHistory, LocalMidnightInTheProcessZone) {
  struct Case {
    const char* tz;
    std::int64_t at, midnight;
  };
  // 2023-11-14 22:13:20 UTC.
  const Case cases[] = {
      {"UTC", 1'700'000'000, 1'699'920'000},
      {"Asia/Kolkata", 1'700'000'000, 1'700'000'000 - (3 * 3600 + 43 * 60 + 20)},  // 03:43:20 on the 15th
      {"America/New_York", 1'700'000'000, 1'699'938'000},                          // 17:13:20 on the 14th
  };
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(base::unix_seconds(LocalMidnight(Time(std::chrono::seconds(c.at)))), c.midnight) << c.tz;
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(DiagHistory, ConcurrentAppendsLoseNothing) {
  TempDir d;
  History h = NewHistory(d.path());
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&h, w] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(h.Append(entry_at(w * 100 + i)));
    });
  }
  for (auto& t : writers) t.join();
  auto all = h.Recent(0);
  ASSERT_EQ(all.size(), 100u);
  std::vector<std::int64_t> ats;
  for (const auto& e : all) ats.push_back(e.at);
  std::sort(ats.begin(), ats.end());
  EXPECT_EQ(std::adjacent_find(ats.begin(), ats.end()), ats.end());
}

TEST(DiagSpool, ConcurrentAddsKeepTheLimit) {
  TempDir d;
  auto q = NewQueue(d.path(), 10);
  ASSERT_TRUE(q);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&q, w] {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE((*q)->Add(Time(std::chrono::seconds(1'700'000'000 + w * 100 + i)), Report{}));
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ((*q)->Pending(), 10);
  EXPECT_EQ((*q)->Dropped(), 30);
}

TEST(DiagSpool, FullSpoolDropsTheOldest) {
  TempDir d;
  auto q = NewQueue(d.file("q"), 0);
  ASSERT_TRUE(q);
  Queue& queue = **q;
  // Real times: every name has the same number of digits, so name order is time order.
  const auto at = [](int i) { return Time(std::chrono::seconds(1'700'000'000 + i)); };
  for (int i = 1; i <= 64; ++i) ASSERT_TRUE(queue.Add(at(i), Report{.probe_id = "p"}));
  EXPECT_EQ(queue.Pending(), 64);
  EXPECT_EQ(queue.Dropped(), 0);
  ASSERT_TRUE(queue.Add(at(65), Report{.probe_id = "p"}));
  EXPECT_EQ(queue.Pending(), 64);
  auto names = spool_names(d.file("q"));
  EXPECT_EQ(names.front(), "1700000002000000000.json");
  EXPECT_EQ(names.back(), "1700000065000000000.json");
  EXPECT_EQ(queue.Dropped(), 1);
  EXPECT_EQ(queue.TakeDropped(), 1);
  EXPECT_EQ(queue.TakeDropped(), 0);
  queue.RestoreDropped(3);
  EXPECT_EQ(queue.Dropped(), 3);
  // A file holds exactly the bytes later posted.
  EXPECT_EQ(slurp(d.file("q/1700000065000000000.json")), encode_report(Report{.probe_id = "p"}));

  auto small = NewQueue(d.file("small"), 2);
  ASSERT_TRUE(small);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE((*small)->Add(Time(std::chrono::seconds(i)), Report{}));
  EXPECT_EQ((*small)->Pending(), 2);
  EXPECT_EQ((*small)->Dropped(), 3);
}

TEST(DiagSpool, SameInstantKeepsBothReports) {
  TempDir d;
  auto q = NewQueue(d.path(), 0);
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Add(Time(std::chrono::seconds(1)), Report{.probe_id = "a"}));
  ASSERT_TRUE((*q)->Add(Time(std::chrono::seconds(1)), Report{.probe_id = "b"}));
  EXPECT_EQ(spool_names(d.path()), (std::vector<std::string>{"1000000000.json", "1000000001.json"}));
}

TEST(DiagSpool, DrainStopsAtTheFirstFailure) {
  TempDir d;
  auto q = NewQueue(d.path(), 0);
  ASSERT_TRUE(q);
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE((*q)->Add(Time(std::chrono::seconds(i)), Report{.probe_id = std::to_string(i)}));
  std::vector<std::string> sent;
  auto r = (*q)->Drain([&](std::string_view b) -> base::Status {
    sent.emplace_back(b);
    if (sent.size() == 2) return base::fail("collector down");
    return base::ok();
  });
  EXPECT_EQ(r.delivered, 1);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "collector down");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], encode_report(Report{.probe_id = "1"}));
  EXPECT_EQ(spool_names(d.path()), (std::vector<std::string>{"2000000000.json", "3000000000.json"}));

  sent.clear();
  r = (*q)->Drain([&](std::string_view b) -> base::Status {
    sent.emplace_back(b);
    return base::ok();
  });
  EXPECT_EQ(r.delivered, 2);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(sent,
            (std::vector<std::string>{encode_report(Report{.probe_id = "2"}), encode_report(Report{.probe_id = "3"})}));
  EXPECT_EQ((*q)->Pending(), 0);
}

TEST(DiagSpool, CorruptAndForeignFilesOnDisk) {
  struct Case {
    std::string_view name;
    std::function<void(const TempDir&)> plant;
    int dropped;  // counted as dropped by the drain
    bool stays;   // the planted thing is still there afterwards
  };
  const auto bad_json = [](std::string_view text) {
    return [text](const TempDir& d) { put(d, "1500000000.json", text); };
  };
  const Case cases[] = {
      {"not JSON", bad_json("{\"v\":1,"), 1, false},
      {"empty", bad_json(""), 1, false},
      {"binary", bad_json(std::string_view("\xff\xfe\x00", 3)), 1, false},
      {"too large", [](const TempDir& d) { put(d, "1500000000.json", std::string(2u << 20, ' ')); }, 0, false},
      {"a link", [](const TempDir& d) { fs::create_symlink("/etc/hostname", d.file("1500000000.json")); }, 0, true},
      {"a folder", [](const TempDir& d) { fs::create_directory(d.file("1500000000.json")); }, 0, true},
      {"another suffix", [](const TempDir& d) { put(d, "1500000000.tmp", "{}"); }, 0, true},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto q = NewQueue(d.path(), 0);
    ASSERT_TRUE(q);
    ASSERT_TRUE((*q)->Add(Time(std::chrono::seconds(1)), Report{.probe_id = "a"}));
    c.plant(d);
    ASSERT_TRUE((*q)->Add(Time(std::chrono::seconds(2)), Report{.probe_id = "b"}));
    std::vector<std::string> sent;
    auto r = (*q)->Drain([&](std::string_view b) -> base::Status {
      sent.emplace_back(b);
      return base::ok();
    });
    EXPECT_TRUE(r.status) << c.name;
    EXPECT_EQ(r.delivered, 2) << c.name;
    EXPECT_EQ(sent, (std::vector<std::string>{encode_report(Report{.probe_id = "a"}),
                                              encode_report(Report{.probe_id = "b"})}))
        << c.name;
    EXPECT_EQ((*q)->TakeDropped(), c.dropped) << c.name;
    std::error_code ec;
    bool there = fs::symlink_status(d.file("1500000000.json"), ec).type() != fs::file_type::not_found ||
                 base::file_exists(d.file("1500000000.tmp"));
    EXPECT_EQ(there, c.stays) << c.name;
  }
}

TEST(DiagSpool, AnUnlistableSpoolFailsAddAndDrain) {
  TempDir d;
  auto q = NewQueue(d.file("q"), 0);
  ASSERT_TRUE(q);
  fs::remove(d.file("q"));
  put(d, "q", "a file where the folder was");
  EXPECT_EQ((*q)->Pending(), 0);
  EXPECT_FALSE((*q)->Add(Time(std::chrono::seconds(1)), Report{}));
  auto r = (*q)->Drain([](std::string_view) { return base::ok(); });
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.delivered, 0);
  EXPECT_FALSE(NewQueue("", 0));
}

}  // namespace store_test
}  // namespace tavik::diag
