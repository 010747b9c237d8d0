#include "shell/web.h"

#include <cstdio>
#include <exception>

#include "base/env.h"

namespace tavik::shell {

std::string_view bridge_script() {
  static constexpr std::string_view kScript = R"js((() => {
  "use strict";
  // window.tavik.call(name, ...args) returns a promise of the method's JSON
  // result and rejects with an Error carrying the method's error message.
  if (window.tavik) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavik;
  let call;
  // Browser mode only: offer(blob) hands a file the person picked over before
  // a method that opens one; saved() takes what a method saved, as
  // {name, blob}, or null.
  let offer = null;
  let saved = null;
  if (handler) {
    call = async (name, ...args) => {
      let reply;
      try {
        reply = await handler.postMessage(JSON.stringify({ name: String(name), args }));
      } catch (e) {
        throw new Error(e && e.message !== undefined ? e.message : String(e));
      }
      return JSON.parse(reply);
    };
  } else {
    // The token arrives in the fragment, which never reaches a server log or a
    // Referer; it is kept for this tab only and removed from the address bar.
    const key = "tavik-token";
    const found = /(?:^#|&)token=([0-9a-fA-F]+)/.exec(location.hash);
    if (found) {
      sessionStorage.setItem(key, found[1]);
      history.replaceState(null, "", location.pathname + location.search);
    }
    call = async (name, ...args) => {
      const response = await fetch("/call/" + encodeURIComponent(String(name)), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tavik-Token": sessionStorage.getItem(key) || "" },
        body: JSON.stringify(args),
        cache: "no-store",
        credentials: "omit",
      });
      let body;
      try {
        body = await response.json();
      } catch (e) {
        throw new Error(`${name}: HTTP ${response.status}`);
      }
      if (body.error !== undefined) throw new Error(body.error);
      return body.result;
    };
    const fileRequest = (init) =>
      fetch("/file", { ...init, headers: { "X-Tavik-Token": sessionStorage.getItem(key) || "" }, cache: "no-store", credentials: "omit" });
    offer = async (blob) => {
      const response = await fileRequest({ method: "POST", body: blob });
      if (!response.ok) throw new Error(response.status === 413 ? "file too large" : `file: HTTP ${response.status}`);
    };
    saved = async () => {
      const response = await fileRequest({ method: "GET" });
      if (!response.ok) return null;
      return { name: response.headers.get("X-Tavik-File-Name") || "file", blob: await response.blob() };
    };
  }
  const mode = handler ? "window" : "browser";
  Object.defineProperty(window, "tavik", { value: Object.freeze({ call, mode, offer, saved }), enumerable: true });
})();
)js";
  return kScript;
}

std::string_view content_type(std::string_view path) {
  static const std::map<std::string_view, std::string_view> kTypes{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  };
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = kTypes.find(base::to_lower(name.substr(dot + 1)));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json parse_from_page(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return Json(Json::value_t::discarded);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Json::parse(text, nullptr, false);
}

namespace {

CallOutcome run_call(const Bindings& bindings, std::string_view name, const Json& args) {
  try {
    auto result = bindings.call(name, args);
    if (!result) return {.ok = false, .error = result.error().message()};
    return {.ok = true, .json = to_json_text(*result)};
  } catch (const std::exception& e) {
    // Bound methods report errors as values; this only keeps a stray exception
    // from ending the process.
    return {.ok = false, .error = std::string(name) + ": internal error: " + e.what()};
  } catch (...) {
    return {.ok = false, .error = std::string(name) + ": internal error"};
  }
}

}  // namespace

CallOutcome dispatch(const Bindings& bindings, std::string_view name, const Json& args) {
  // TAVIK_SHELL_TRACE=1 names every finished call on standard error (never the
  // arguments or results, which may hold secrets); the window tests wait on it.
  static const bool trace = !base::process_env().get("TAVIK_SHELL_TRACE").empty();
  auto outcome = run_call(bindings, name, args);
  if (trace) {
    std::string shown = bindings.has(name) ? std::string(name) : "(unknown)";
    std::string line = "tavik-shell: call " + shown + (outcome.ok ? " ok\n" : " failed\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return outcome;
}

}  // namespace tavik::shell
