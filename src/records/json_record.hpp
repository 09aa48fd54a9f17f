// Records read from JSON values with the shared vocabulary: scalar fields
// as typed values, a record from an object (keys in any order, unknown ones
// skipped) or from an array of its field values in declaration order, lists,
// unit variants, and the problem's place in the text it came from.
#pragma once

#include "records/problem.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::records {

using Json = nlohmann::ordered_json;

// The found value as the problem texts name it ("integer `5`", "null").
std::string describe(const Json& value);

// The problem at the place in `text` of the value its path leads to:
// "<message> at line L, column C". `text` is the document `value` was
// read from.
std::string located(std::string_view text, const Problem& problem);
// The same in the words of the services' records: "<message> at line L
// column C".
std::string located_plain(std::string_view text, const Problem& problem);

// Reading context: the path to the value being read, for the problem's
// place in the text.
class Reader {
public:
  Problem problem(std::string message) const { return Problem{std::move(message), path_}; }
  Problem invalid_type(const Json& found, std::string_view expected) const {
    return problem(records::invalid_type(describe(found), expected));
  }

  // Runs `read` one step further in, so its problems name that step.
  template <typename F>
  auto inside(Step step, F&& read) -> decltype(read()) {
    path_.push_back(std::move(step));
    auto result = read();
    path_.pop_back();
    return result;
  }

  Read<std::int64_t> signed64(const Json& v) const;
  Read<std::int32_t> signed32(const Json& v) const;
  Read<std::uint64_t> unsigned64(const Json& v) const;
  Read<std::uint32_t> unsigned32(const Json& v) const;
  Read<float> float32(const Json& v) const;  // integers are taken too
  Read<double> float64(const Json& v) const;  // integers are taken too
  Read<bool> boolean(const Json& v) const;
  Read<std::string> text(const Json& v) const;
  Read<std::array<float, 2>> pair(const Json& v);  // "a tuple of size 2"

  std::size_t depth() const { return path_.size(); }

private:
  Path path_;
};

// Reads the value of field number `field` into its place.
using FieldReader = std::function<std::expected<void, Problem>(std::size_t field, const Json&)>;

// One record named `record` ("struct WindowSnapshot"), from an object or
// from an array of its field values. Null stands for an absent Optional
// field; a known key given twice is refused ("duplicate field `k`"), an
// unknown one is skipped however often it comes; the first missing
// Required field, in the table's order, is the problem.
std::expected<void, Problem> read_record(Reader& r, const Json& node, std::string_view record,
                                         std::span<const Field> fields,
                                         const FieldReader& read_field);

// A list of values read one by one ("a sequence").
template <typename T, typename F>
Read<std::vector<T>> read_list(Reader& r, const Json& node, F&& read_one) {
  if (!node.is_array()) return std::unexpected(r.invalid_type(node, "a sequence"));
  std::vector<T> out;
  out.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto item = r.inside(Step::element(i), [&] { return read_one(node[i]); });
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// A unit variant: its name as a string, or an object whose only key is the
// name and whose value is null.
Read<std::string> variant_name(Reader& r, const Json& node, std::string_view expected);

// A 32-bit float as a value that writes in the shortest form reading back
// to the same float (0.8f as 0.8, never 0.800000011920929); a value that
// is not finite is null.
Json float32_json(float value);

// Stores a read value into `slot`, or passes the problem on.
template <typename T, typename U>
std::expected<void, Problem> store(Read<T> value, U& slot) {
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

}  // namespace tolvane::records
