// The syntax of component import and export names: kebab-case labels,
// the [constructor]/[method]/[static] annotations and interface names
// with an optional version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wasm::component::names {

// Nullopt when `label` is kebab case; else what is wrong with it.
std::optional<std::string> check_label(std::string_view label);
// Nullopt when `name` is a plain name or an interface name.
std::optional<std::string> check_extern_name(std::string_view name);

// Nullopt when an `implements` attribute of value `implements` may stand on
// the import or export `name` of an item (`instance` whether it is one).
std::optional<std::string> check_implements(std::string_view name, std::string_view implements, bool instance);

// The form under which two names of one scope must differ: lower case,
// `[method]r.f` and `[static]r.f` as `r.f` (as `r` when f is r), other
// annotations but `[constructor]` dropped.
std::string unique_key(std::string_view name);

// The resource a [constructor], [method] or [static] name belongs to.
struct Annotation {
  enum class Kind : uint8_t { None, Constructor, Method, Static } kind = Kind::None;
  std::string resource;
};
Annotation annotation(std::string_view name);

}  // namespace wasm::component::names
