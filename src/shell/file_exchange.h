#pragma once
// Browser mode's file dialogs. A browser page cannot be asked for a path, so
// the page lets the person pick a file with the browser's own picker and
// hands its bytes over before it calls the method that opens a file; the
// open dialog then answers with a private copy of those bytes. A save dialog
// answers with a private path, and the page fetches what was written there
// and offers it to the person as a download.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::shell {

class FileExchange {
 public:
  // Files live in a folder of their own (mode 0700) made under `parent` on
  // first use and removed with the exchange.
  explicit FileExchange(std::string parent);
  ~FileExchange();
  FileExchange(const FileExchange&) = delete;
  FileExchange& operator=(const FileExchange&) = delete;

  // The bytes of the file the person picked in the page; replaces an earlier
  // offer that no open dialog took.
  void offer(std::string bytes);
  // The open dialog: a path holding the offered bytes, taken once; empty
  // (cancelled) when nothing was offered.
  base::Result<std::string> open();
  // The save dialog: a fresh private path for a file named `name`.
  base::Result<std::string> save(std::string_view name);

  struct Saved {
    std::string name;
    std::string bytes;
  };
  // What was written to the last save path, removed; none when nothing was.
  std::optional<Saved> take_saved();

 private:
  base::Result<std::string> folder();
  void forget(std::string& path);

  std::mutex mu_;
  std::string parent_, dir_;
  std::optional<std::string> offered_;
  std::string opened_;  // the copy of the last offer, removed on the next open
  std::string save_path_, save_name_;
};

// A name fit for a file in our folder: the last path element of `name`,
// "file" when that is empty, "." or "..".
std::string plain_file_name(std::string_view name);

}  // namespace tavik::shell
