#include "support/devnet.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "base/files.h"

extern char** environ;

namespace tavik::testing {

Devnet::Devnet(const std::string& dir) : dir_(dir) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string log = dir + "/up.log";
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string script = std::string(TAVIK_SOURCE_DIR) + "/tools/devnet/devnet.py";
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "up", "--dir", dir.c_str(), nullptr};
  const int spawned = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("spawn devnet.py");
  }
  out_ = ::fdopen(out[0], "r");
  char line[512];
  bool ready = false;
  while (std::fgets(line, sizeof line, out_)) {
    if (std::string(line) == "ready\n") {
      ready = true;
      break;
    }
  }
  if (!ready) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::fclose(out_);
    throw std::runtime_error("devnet did not come up; see " + log);
  }
  run = nlohmann::json::parse(base::read_file(dir + "/devnet.json").value());
  operatorConfig = nlohmann::json::parse(base::read_file(run["operator_config"].get<std::string>()).value());
}

Devnet::~Devnet() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  if (out_) std::fclose(out_);
}

}  // namespace tavik::testing
