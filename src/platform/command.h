#pragma once
// Every external command goes through a CommandRunner: an argument vector (no
// shell unless the job is a shell script), a time-out, captured output. Tests
// put fake tools first on PATH or substitute the runner itself.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::platform {

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  std::string input;              // written to standard input, then closed
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
};

struct CommandResult {
  int exit_code = -1;  // -1 when killed by a signal or the time-out
  bool timed_out = false;
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0 && !timed_out; }
};

inline constexpr base::ErrorKind kCommandNotFound{"platform.command_not_found"};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // An error only when the command could not be started; a non-zero exit is a result.
  virtual base::Result<CommandResult> run(const Command& cmd) = 0;
};

// Runs real processes. `path` (when non-empty) replaces PATH for the lookup and
// for the child, which is how fake tools are put first.
class ProcessRunner : public CommandRunner {
 public:
  explicit ProcessRunner(std::string path = {}) : path_(std::move(path)) {}
  base::Result<CommandResult> run(const Command& cmd) override;

 private:
  std::string path_;
};

CommandRunner& system_runner();

}  // namespace tavik::platform
