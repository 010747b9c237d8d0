#pragma once
// Small file helpers. Writes replace the target atomically (temporary file in
// the same folder, then rename), so a crash never leaves half a file behind.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace tavik::base {

inline constexpr ErrorKind kNotFound{"file.not_found"};
inline constexpr ErrorKind kNotOwnFile{"file.not_own"};

// The whole file; an error of kind kNotFound when it does not exist.
Result<std::string> read_file(const std::string& path);
// At most `limit` bytes; longer files give an error.
Result<std::string> read_file_limited(const std::string& path, std::size_t limit);
Status write_file(const std::string& path, std::string_view data, mode_t mode = 0600);
// Creates the folder and its missing parents; new folders get `mode`.
Status make_dirs(const std::string& path, mode_t mode = 0700);
bool file_exists(const std::string& path);
Status remove_file(const std::string& path);  // a missing file is not an error
std::string join_path(std::string_view a, std::string_view b);
std::string errno_text(int err);

// Opens a file that must be this user's own, in a folder others may share:
// never through a link at the last part of `path`, never waiting on a FIFO or
// a device, and only a regular file owned by the effective user is given back.
// `flags` are the access flags (and O_CREAT, O_APPEND, ...); with O_CREAT a new
// file gets `mode`. The descriptor is non-blocking; callers that write whole
// records clear O_NONBLOCK. Errors carry no path: kNotFound when nothing is
// there, kNotOwnFile when something else is (a link, a FIFO, a folder, a
// device, another user's file), otherwise the system's reason.
Result<UniqueFd> open_own_file(const std::string& path, int flags, mode_t mode = 0600);

}  // namespace tavik::base
