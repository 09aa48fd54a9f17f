// Records the services send (the agent platform, the knowledge store, the
// hub), read by one strict discipline: each record declares its fields once
// in a table (key, kind, presence) and the reader follows the table. Keys
// match exactly, unknown keys are skipped, a known key given twice is
// refused, integers keep their width, arrays and objects nest at most 127
// deep ("recursion limit exceeded"), and a record may come as an array of
// its fields in table order. A failed read gives one text and no record.
#pragma once

#include "records/json_record.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolvane::records {

// A 128-bit UUID; all zero is the nil UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated, simple (32 digits), braced or "urn:uuid:" form, either
  // case; the reason when the text is none of them.
  static std::expected<Uuid, std::string> parse(std::string_view text);
  // Lower-case hyphenated form.
  std::string text() const;
  bool is_nil() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A free JSON value as a record holds it: objects keep their keys sorted.
using FreeJson = nlohmann::json;

template <typename R>
class Table;

// A record type: it names its table.
template <typename R>
concept Record = requires {
  { R::table() } -> std::same_as<const Table<R>&>;
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <Record R>
Read<R> read_struct(Reader& r, const Json& node);

// One value of the kind `T`, by the rules of its kind.
template <typename T>
Read<T> read_value(Reader& r, const Json& v) {
  if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
    // A negative whole number is out of an unsigned field's range, not of
    // the wrong type.
    if (v.is_number_integer() && !v.is_number_unsigned())
      return std::unexpected(r.problem(out_of_range(v.get<std::int64_t>(), expected_name<T>())));
  }
  if constexpr (std::is_same_v<T, bool>) return r.boolean(v);
  else if constexpr (std::is_same_v<T, std::string>) return r.text(v);
  else if constexpr (std::is_same_v<T, std::int32_t>) return r.signed32(v);
  else if constexpr (std::is_same_v<T, std::int64_t>) return r.signed64(v);
  else if constexpr (std::is_same_v<T, std::uint32_t>) return r.unsigned32(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return r.unsigned64(v);
  else if constexpr (std::is_same_v<T, double>) return r.float64(v);
  else if constexpr (std::is_same_v<T, float>) return r.float32(v);
  else if constexpr (std::is_same_v<T, FreeJson>) return FreeJson(v);
  else if constexpr (std::is_same_v<T, Uuid>) {
    if (!v.is_string()) return std::unexpected(r.invalid_type(v, "a formatted UUID string"));
    auto id = Uuid::parse(v.get_ref<const std::string&>());
    if (!id) return std::unexpected(r.problem("UUID parsing failed: " + id.error()));
    return *id;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = read_value<typename T::value_type>(r, v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (is_vector<T>::value) {
    return read_list<typename T::value_type>(r, v, [&](const Json& item) {
      return read_value<typename T::value_type>(r, item);
    });
  } else {
    static_assert(Record<T>, "no reading rule for this kind");
    return read_struct<T>(r, v);
  }
}

// The fields of record `R` in declaration order (which is also the order
// of the array form), each with its presence and where it lands.
template <typename R>
class Table {
public:
  using Into = std::function<std::expected<void, Problem>(Reader&, const Json&, R&)>;

  explicit Table(std::string_view name) : name_(name) {}

  // A field that must be there.
  template <typename T>
  Table&& required(std::string_view key, T R::*member) && {
    return add(key, Presence::Required, member);
  }
  // A field held as absent or a value: null and absence are absent.
  template <typename T>
  Table&& optional(std::string_view key, std::optional<T> R::*member) && {
    return add(key, Presence::Optional, member);
  }
  // The same, but the array form may not leave it out.
  template <typename T>
  Table&& optional_in_array(std::string_view key, std::optional<T> R::*member) && {
    return add(key, Presence::RequiredInArray, member);
  }
  // A field that takes the member's initial value when absent; null is
  // refused.
  template <typename T>
  Table&& defaulted(std::string_view key, T R::*member) && {
    return add(key, Presence::Defaulted, member);
  }
  // A field read by its own rule (a lenient list, say).
  Table&& custom(std::string_view key, Presence presence, Into into) && {
    fields_.push_back(Field{key, presence});
    into_.push_back(std::move(into));
    return std::move(*this);
  }

  std::string_view name() const { return name_; }
  std::span<const Field> fields() const { return fields_; }
  const Into& into(std::size_t i) const { return into_[i]; }

private:
  template <typename T>
  Table&& add(std::string_view key, Presence presence, T R::*member) {
    fields_.push_back(Field{key, presence});
    into_.push_back([member](Reader& r, const Json& v, R& out) -> std::expected<void, Problem> {
      return store(read_value<T>(r, v), out.*member);
    });
    return std::move(*this);
  }

  std::string name_;
  std::vector<Field> fields_;
  std::vector<Into> into_;
};

template <Record R>
Read<R> read_struct(Reader& r, const Json& node) {
  const Table<R>& table = R::table();
  R out{};
  auto done = read_record(r, node, table.name(), table.fields(),
                          [&](std::size_t i, const Json& v) { return table.into(i)(r, v, out); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// JSON text as a value for these readers: every repeat of a key kept, the
// 128th level of nesting refused with "recursion limit exceeded". The
// text of a refusal names its line and column.
std::expected<Json, std::string> wire_parse(std::string_view text);

// A record from JSON text through a reader of its own (`read(r, value)`
// giving a Read<T>); a refusal ends in " at line L column C".
template <typename ReadFn>
auto wire_read_with(std::string_view text, ReadFn read)
    -> std::expected<typename std::invoke_result_t<ReadFn, Reader&, const Json&>::value_type, std::string> {
  auto value = wire_parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  Reader r;
  auto out = read(r, *value);
  if (!out) return std::unexpected(located_plain(text, out.error()));
  return std::move(*out);
}

// A record (or any kind `T`) from JSON text, the same way.
template <typename T>
std::expected<T, std::string> wire_read(std::string_view text) {
  return wire_read_with(text, [](Reader& r, const Json& value) { return read_value<T>(r, value); });
}

// The same from a value already parsed; the refusal names no place.
template <typename T>
std::expected<T, std::string> wire_read_value(const Json& value) {
  Reader r;
  auto out = read_value<T>(r, value);
  if (!out) return std::unexpected(std::move(out.error().message));
  return std::move(*out);
}

// A list of texts sent either as an array of strings (taken as they are),
// as one comma-separated string (pieces trimmed of Unicode white space,
// empty ones dropped) or as null (no texts).
Read<std::vector<std::string>> json_string_list_lenient(Reader& r, const Json& v);

}  // namespace tolvane::records
