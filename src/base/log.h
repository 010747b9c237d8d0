#pragma once
// The process logger: one record per call, "YYYY/MM/DD HH:MM:SS message\n",
// written with one write per sink so records from several threads never
// interleave. Sinks are tried in order and the first failure ends the record,
// like a fan-out writer.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/strfmt.h"

namespace tavik::base {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual Status write(std::string_view record) = 0;
};

// Writes the record to a file descriptor, then one extra "\n" (its failure
// ignored), so records in the application log are separated by an empty line.
class SpacedWriter : public LogSink {
 public:
  explicit SpacedWriter(int fd) : fd_(fd) {}
  ~SpacedWriter() override;
  Status write(std::string_view record) override;

 private:
  int fd_;
};

// Writes to a file descriptor and always reports success.
class BestEffortWriter : public LogSink {
 public:
  explicit BestEffortWriter(int fd) : fd_(fd) {}
  Status write(std::string_view record) override;

 private:
  int fd_;
};

class Logger {
 public:
  Logger();  // standard error alone
  void set_sinks(std::vector<std::unique_ptr<LogSink>> sinks);
  void set_clock(Clock* clock);
  void print(std::string_view message);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<LogSink>> sinks_;
  Clock* clock_;
};

Logger& logger();

// Formats with sprintf and logs one record.
template <class... A>
void logf(std::string_view format, const A&... args) {
  logger().print(sprintf(format, args...));
}

// "2026/12/15 11:30:00 " in local time.
std::string log_prefix(Clock::time_point t);

}  // namespace tavik::base
