#pragma once
// Pieces shared by the window and the browser transport: the bridge script
// that gives the pages window.tavik.call, content types of the page files, and
// the one dispatch step that runs a bound method for either transport.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "shell/bindings.h"

namespace tavik::shell {

// The path under which the pages load the bridge ("/tavik-bridge.js"), and its
// text. The script picks its transport: the web view's message handler when
// present, else POST /call/<Name> with the run's token.
// Threads that run the page's calls, in window and in browser mode.
inline constexpr std::size_t kCallThreads = 4;
inline constexpr std::string_view kBridgePath = "tavik-bridge.js";
std::string_view bridge_script();

// Browser mode's file hand-over (FileExchange).
inline constexpr std::string_view kFileExchangePath = "/file";

// The header that carries the per-run token in browser mode.
inline constexpr std::string_view kTokenHeader = "X-Tavik-Token";

// MIME type by file extension; "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path);

// Runs a bound method and gives the page's answer as JSON text: the result on
// success, else the error's message. Never throws; a method that throws gives
// an error. Text that is not valid UTF-8 is repaired (U+FFFD), so a log cut
// inside a character still reaches the page.
struct CallOutcome {
  bool ok = false;
  std::string json;   // the result as JSON text when ok
  std::string error;  // the error's message otherwise
};
CallOutcome dispatch(const Bindings& bindings, std::string_view name, const Json& args);

// JSON text of a value with invalid UTF-8 replaced rather than thrown on.
std::string to_json_text(const Json& value);

// Parses the arguments (or message) a page sent. Text nested deeper than
// kMaxNesting is refused before parsing: copying or printing a JSON value
// recurses once per level, and a body of half a million "[" would exhaust a
// worker thread's stack. A discarded value (is_discarded()) means refused.
inline constexpr int kMaxNesting = 64;
Json parse_from_page(std::string_view text);

}  // namespace tavik::shell
