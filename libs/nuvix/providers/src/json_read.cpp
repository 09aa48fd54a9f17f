// Exception-free parsing and writing of JSON, and tolerant member readers.
#include "json_read.hpp"

#include <cmath>

namespace nuvix_providers::json_read {

// Turns reply text into a JSON tree and gives tolerant access to it. The named readers go through
// member, which answers null for a value that is not an object or lacks the name, so callers can
// chain lookups without checking types first. Parser exceptions end in parse, which hands them
// back as error text.
std::expected<Json, std::string> parse(std::string_view text) {
  // Depth is checked while parsing, before a deep tree exists.
  int depth = 0;
  bool too_deep = false;
  auto callback = [&](int d, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      // The parser passes 0 for the root container, so depth counts from 1: 127 nested arrays pass
      // and the 128th sets too_deep.
      depth = d + 1;
      if (depth > max_depth) too_deep = true;
    }
    return !too_deep;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, true, false);
    if (too_deep) return std::unexpected("nesting deeper than " + std::to_string(max_depth) + " levels");
    return value;
  } catch (const Json::exception& e) {
    // Input that is too deep may be malformed as well; the depth message then wins over the
    // parser's.
    if (too_deep) return std::unexpected("nesting deeper than " + std::to_string(max_depth) + " levels");
    return std::unexpected(std::string(e.what()));
  }
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  // The pointer leads into object, so it holds only while that tree lives and is not changed.
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string string_or_empty(const Json& object, std::string_view name) {
  return string_member(object, name).value_or(std::string());
}

std::uint32_t count(const Json* v) {
  if (v == nullptr) return 0;
  // The cast keeps the low 32 bits: 4294967301 becomes 5.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) {
    // A negative value such as -3 counts as 0, and a float such as 2.0 falls through to 0 as well.
    const std::int64_t n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
  }
  return 0;
}

std::uint32_t count_member(const Json& object, std::string_view name) { return count(member(object, name)); }

bool non_empty_object(const Json& value) { return value.is_object() && !value.empty(); }

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace nuvix_providers::json_read
