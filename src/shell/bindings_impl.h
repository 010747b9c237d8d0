#pragma once
// Argument and result conversion for Bindings::bind; included by bindings.h.

#include <cmath>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/strfmt.h"

namespace tavik::shell::detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, base::Error>> : std::true_type {};

template <class T>
base::Result<T> arg_from_json(const Json& j, std::size_t index) {
  using U = std::remove_cvref_t<T>;
  auto bad = [&](const char* want) {
    return base::fail(base::sprintf("argument %d: want %s, got %s", index + 1, want, j.type_name()));
  };
  if constexpr (std::is_same_v<U, Json>) {
    return j;
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!j.is_boolean()) return bad("boolean");
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<U>) {
    if (j.is_number_integer()) return j.get<U>();
    if (j.is_number_float() && std::trunc(j.get<double>()) == j.get<double>()) return static_cast<U>(j.get<double>());
    return bad("integer");
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!j.is_number()) return bad("number");
    return j.get<U>();
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!j.is_string()) return bad("string");
    return j.get<std::string>();
  } else {
    try {
      return j.get<U>();
    } catch (const nlohmann::json::exception& e) {
      return base::fail(base::sprintf("argument %d: %s", index + 1, e.what()));
    }
  }
}

template <class R>
base::Result<Json> result_to_json(R&& r) {
  using U = std::remove_cvref_t<R>;
  if constexpr (is_result<U>::value) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename U::value_type>) return Json(nullptr);
    else return Json(std::move(*r));
  } else {
    return Json(std::forward<R>(r));
  }
}

template <class R, class... A>
Handler make_handler(std::function<R(A...)> f) {
  return [f = std::move(f)](const Json& args) -> base::Result<Json> {
    if (!args.is_array()) return base::fail("arguments must be an array");
    if (args.size() != sizeof...(A))
      return base::fail(base::sprintf("want %d argument(s), got %d", sizeof...(A), args.size()));
    std::tuple<base::Result<std::remove_cvref_t<A>>...> converted;
    base::Error first;
    bool failed = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(converted) = arg_from_json<A>(args[I], I),
        (!failed && !std::get<I>(converted) ? (failed = true, first = std::get<I>(converted).error(), 0) : 0)),
       ...);
    }(std::index_sequence_for<A...>{});
    if (failed) return std::unexpected(first);
    return std::apply(
        [&](auto&... c) -> base::Result<Json> {
          if constexpr (std::is_void_v<R>) {
            f(std::move(*c)...);
            return Json(nullptr);
          } else {
            return result_to_json(f(std::move(*c)...));
          }
        },
        converted);
  };
}

}  // namespace tavik::shell::detail

namespace tavik::shell {

template <class F>
void Bindings::bind(std::string name, F&& f) {
  bind_raw(std::move(name), detail::make_handler(std::function(std::forward<F>(f))));
}

inline base::Result<Json> Bindings::call(std::string_view name, const Json& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) return base::fail(base::sprintf("unknown method %q", name));
  return it->second(args);
}

}  // namespace tavik::shell
