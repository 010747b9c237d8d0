#include "shell/file_exchange.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "base/files.h"
#include "base/strfmt.h"

namespace tavik::shell {

// Saved files are small (settings, bundles): a larger one is not offered.
constexpr std::size_t kMaxSaved = 16 << 20;

std::string plain_file_name(std::string_view name) {
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "file";
  return std::string(name);
}

FileExchange::FileExchange(std::string parent) : parent_(std::move(parent)) {}

FileExchange::~FileExchange() {
  forget(opened_);
  forget(save_path_);
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

void FileExchange::forget(std::string& path) {
  if (!path.empty()) (void)base::remove_file(path);
  path.clear();
}

base::Result<std::string> FileExchange::folder() {
  if (!dir_.empty()) return dir_;
  std::string pattern = base::join_path(parent_, "tavik-files-XXXXXX");
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return base::fail(base::sprintf("file dialog: %s", base::errno_text(errno)));
  dir_ = buf.data();
  return dir_;
}

void FileExchange::offer(std::string bytes) {
  std::lock_guard lock(mu_);
  offered_ = std::move(bytes);
}

base::Result<std::string> FileExchange::open() {
  std::lock_guard lock(mu_);
  forget(opened_);
  if (!offered_) return std::string();
  std::string bytes = std::move(*offered_);
  offered_.reset();
  auto dir = folder();
  if (!dir) return std::unexpected(dir.error());
  std::string path = base::join_path(*dir, "picked");
  if (auto st = base::write_file(path, bytes); !st) return std::unexpected(st.error());
  opened_ = path;
  return path;
}

base::Result<std::string> FileExchange::save(std::string_view name) {
  std::lock_guard lock(mu_);
  forget(save_path_);
  auto dir = folder();
  if (!dir) return std::unexpected(dir.error());
  save_name_ = plain_file_name(name);
  save_path_ = base::join_path(*dir, "saved-" + save_name_);
  return save_path_;
}

std::optional<FileExchange::Saved> FileExchange::take_saved() {
  std::lock_guard lock(mu_);
  if (save_path_.empty()) return std::nullopt;
  auto bytes = base::read_file_limited(save_path_, kMaxSaved);
  forget(save_path_);
  if (!bytes) return std::nullopt;
  return Saved{save_name_, std::move(*bytes)};
}

}  // namespace tavik::shell
