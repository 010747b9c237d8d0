#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace tavik::base {
namespace {

TEST(Files, WriteReplacesAtomicallyWithMode) {
  testing::TempDir dir;
  std::string path = dir.file("a/b/state");
  ASSERT_TRUE(make_dirs(dir.file("a/b"), 0700));
  ASSERT_TRUE(write_file(path, "one", 0600));
  ASSERT_TRUE(write_file(path, "two", 0600));
  EXPECT_EQ(read_file(path).value(), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Files, MissingFileHasKindAndLimitHolds) {
  testing::TempDir dir;
  auto missing = read_file(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
  ASSERT_TRUE(write_file(dir.file("big"), std::string(100, 'x')));
  EXPECT_FALSE(read_file_limited(dir.file("big"), 99));
  EXPECT_TRUE(read_file_limited(dir.file("big"), 100));
}

TEST(Files, OwnFileIsARegularFileOfThisUserReachedWithoutALink) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file(dir.file("plain"), "x"));
  ASSERT_EQ(::symlink(dir.file("plain").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(make_dirs(dir.file("folder")));
  struct Case {
    const char* name;
    int flags;
    ErrorKind kind;  // kNoKind: opens
  };
  const Case cases[] = {
      {"plain", O_RDONLY, kNoKind},    {"new", O_WRONLY | O_CREAT, kNoKind},      {"missing", O_RDONLY, kNotFound},
      {"link", O_RDONLY, kNotOwnFile}, {"link", O_WRONLY | O_CREAT, kNotOwnFile}, {"fifo", O_RDONLY, kNotOwnFile},
      {"fifo", O_WRONLY, kNotOwnFile}, {"folder", O_RDONLY, kNotOwnFile},         {"folder", O_WRONLY, kNotOwnFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    auto fd = open_own_file(dir.file(c.name), c.flags);
    if (c.kind == kNoKind) {
      ASSERT_TRUE(fd) << fd.error().message();
      EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    } else {
      ASSERT_FALSE(fd);
      EXPECT_TRUE(fd.error().is(c.kind)) << fd.error().message();
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimePasses) {
  ManualClock clock;
  std::atomic<int> woke{0};
  std::jthread sleeper([&](std::stop_token st) {
    if (clock.sleep_for(std::chrono::seconds(20), st)) ++woke;
  });
  clock.wait_for_sleepers(1);
  clock.advance(std::chrono::seconds(19));
  EXPECT_EQ(woke.load(), 0);
  clock.advance(std::chrono::seconds(1));
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
}

TEST(ManualClock, StopEndsTheWait) {
  ManualClock clock;
  std::atomic<bool> result{true};
  std::jthread sleeper([&](std::stop_token st) { result = clock.sleep_for(std::chrono::hours(1), st); });
  clock.wait_for_sleepers(1);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(result.load());
}

TEST(Logger, RecordsCarryDatePrefixAndSpacing) {
  testing::TempDir dir;
  int fd = ::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  Logger log;
  ManualClock clock;
  log.set_clock(&clock);
  std::vector<std::unique_ptr<LogSink>> sinks;
  sinks.push_back(std::make_unique<SpacedWriter>(fd));
  log.set_sinks(std::move(sinks));
  log.print("tavik: one");
  log.print("tavik: two\n");
  std::string prefix = log_prefix(clock.now());
  EXPECT_EQ(read_file(dir.file("log")).value(), prefix + "tavik: one\n\n" + prefix + "tavik: two\n\n");
  EXPECT_EQ(prefix.size(), 20u);
  EXPECT_EQ(prefix[4], '/');
  EXPECT_EQ(prefix[13], ':');
}

}  // namespace
}  // namespace tavik::base
