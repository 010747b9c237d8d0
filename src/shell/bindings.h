#pragma once
// The one registry of bound methods, shared by the window and the browser
// transport. A page calls window.tavik.call("Name", ...args); the shell looks
// the name up here and passes the JSON array of arguments.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tavik::shell {

using Json = nlohmann::ordered_json;  // records reach the page with their keys in order
using Handler = std::function<base::Result<Json>(const Json& args)>;

class Bindings {
 public:
  // Registers a method whose arguments are converted from JSON and checked:
  //   b.bind("AppVersion", [&] { return app.AppVersion(); });
  //   b.bind("SetConnectMode", [&](std::string mode) { return app.SetConnectMode(mode); });
  // A wrong count or type of arguments gives an error to the page, never a crash.
  template <class F>
  void bind(std::string name, F&& f);

  // Registers a raw handler over the argument array.
  void bind_raw(std::string name, Handler h) { methods_[std::move(name)] = std::move(h); }

  // Calls a method; unknown names and bad arguments are errors.
  base::Result<Json> call(std::string_view name, const Json& args) const;

  bool has(std::string_view name) const { return methods_.find(name) != methods_.end(); }

 private:
  std::map<std::string, Handler, std::less<>> methods_;
};

}  // namespace tavik::shell

#include "shell/bindings_impl.h"
