// Reading Ollama's replies into records. A record is an object (unknown keys
// ignored) or an array of its fields in order; types are strict and `null`
// only stands in for the optional fields that allow it.
#include "kromet/ollama.hpp"

#include <base/white_space.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace kromet {
namespace {

using nlohmann::json;

// Carries a failure up through the nested readers: each returns nullopt on success, so `if (auto f
// = ...) return f;` hands the first failure to the caller. The public functions turn it into a
// RecordError with line and column 0, because a parsed value no longer knows its place in the
// text.
struct Fail {
  std::string message;
};

// The value of field `index` named `name`, or null when it is missing.
class RecordView {
 public:
  // The view keeps a reference, and `field` returns pointers into the same value, so the JSON must
  // outlive both.
  RecordView(const json& value, std::string_view record, std::size_t field_count)
      : value_(value), record_(record), field_count_(field_count) {}

  // Has to run before `field`, which takes whatever is not an object for an array; indexing a
  // number or string that way makes the JSON library throw. Short arrays pass: `["hi"]` for a
  // message leaves `thinking` missing, while three elements fail.
  std::optional<Fail> check() const {
    if (value_.is_object()) return std::nullopt;
    if (value_.is_array()) {
      if (value_.size() > field_count_)
        return Fail{std::string(record_) + " has " + std::to_string(value_.size()) + " fields, at most " +
                    std::to_string(field_count_) + " expected"};
      return std::nullopt;
    }
    return Fail{std::string(record_) + ": expected an object or an array, found " + value_.type_name()};
  }
  // An absent field gives a null pointer, an explicit `null` a pointer to a JSON null. The
  // optional readers accept both; `read_text` and `read_text_list` accept only the absent one.
  const json* field(std::size_t index, const char* name) const {
    if (value_.is_object()) {
      auto it = value_.find(name);
      return it == value_.end() ? nullptr : &*it;
    }
    return index < value_.size() ? &value_[index] : nullptr;
  }

 private:
  const json& value_;
  std::string_view record_;
  std::size_t field_count_;
};

std::string found(const json& v) { return std::string(v.type_name()); }

// A missing field leaves `out` as it was, so the record's default stands.
std::optional<Fail> read_text(const json* v, const char* name, std::string& out) {
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return Fail{std::string("`") + name + "`: expected a string, found " + found(*v)};
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<Fail> read_optional_text(const json* v, const char* name, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Read into a local first, so that `out` stays untouched when the type is wrong.
  std::string s;
  if (auto f = read_text(v, name, s)) return f;
  out = std::move(s);
  return std::nullopt;
}

template <class T>
std::optional<Fail> read_optional_uint(const json* v, const char* name, std::optional<T>& out) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Numbers are shown by value, so -1 and 1.5 appear as themselves; other values show their type
  // name.
  const auto bad = Fail{std::string("`") + name + "`: expected an integer from 0 to " +
                        std::to_string(std::numeric_limits<T>::max()) + ", found " +
                        (v->is_number() ? v->dump() : found(*v))};
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // Compared before narrowing: with a 32-bit T, 4294967296 would otherwise become 0.
    if (u > std::numeric_limits<T>::max()) return bad;
    out = T(u);
    return std::nullopt;
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {  // "0" may arrive signed
    out = T(v->get<std::int64_t>());
    return std::nullopt;
  }
  return bad;
}

std::optional<Fail> read_text_list(const json* v, const char* name, std::vector<std::string>& out) {
  if (v == nullptr) return std::nullopt;
  if (!v->is_array()) return Fail{std::string("`") + name + "`: expected an array, found " + found(*v)};
  for (const auto& item : *v) {
    if (!item.is_string())
      return Fail{std::string("`") + name + "`: expected strings, found " + found(item)};
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

std::optional<Fail> read_message(const json& v, ChatMessage& out) {
  // The index given to `field` is the position in the array form, so `["hi", "hmm"]` reads as
  // content, then thinking. Reordering the fields changes what such arrays mean.
  const RecordView r(v, "`message`", 2);
  if (auto f = r.check()) return f;
  if (auto f = read_text(r.field(0, "content"), "content", out.content)) return f;
  return read_optional_text(r.field(1, "thinking"), "thinking", out.thinking);
}

std::optional<Fail> read_details(const json& v, TagDetails& out) {
  const RecordView r(v, "`details`", 2);
  if (auto f = r.check()) return f;
  if (auto f = read_text(r.field(0, "format"), "format", out.format)) return f;
  return read_text(r.field(1, "parameter_size"), "parameter_size", out.parameter_size);
}

std::optional<Fail> read_model(const json& v, TagModel& out) {
  const RecordView r(v, "model", 3);
  if (auto f = r.check()) return f;
  const json* name = r.field(0, "name");
  // `read_text` lets a missing field pass, so the required one is tested by hand. An empty name is
  // still accepted.
  if (name == nullptr) return Fail{"model: missing field `name`"};
  if (auto f = read_text(name, "name", out.name)) return f;
  // Absent details keep their defaults, but an explicit `null` reaches `read_details` and fails in
  // its `check`.
  if (const json* d = r.field(1, "details")) {
    if (auto f = read_details(*d, out.details)) return f;
  }
  return read_text_list(r.field(2, "capabilities"), "capabilities", out.capabilities);
}

std::pair<std::uint64_t, std::uint64_t> line_column(std::string_view text, std::size_t byte) {
  std::uint64_t line = 1, column = 1;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// One JSON value with white space around it; with `unique_keys` a key
// given twice in one object fails.
std::expected<json, RecordError> parse_one_value(std::string_view text, bool unique_keys) {
  // One key set per object still open, innermost last, so a key is compared only with those of its
  // own object: `{"a":{"a":1}}` passes, `{"a":1,"a":2}` does not.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  std::string duplicate_key;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (!unique_keys) return true;
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // Only the first repeated key is remembered. Parsing goes on, so a later syntax error is
        // reported instead of the duplicate.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = true;
          duplicate_key = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    // The last two arguments turn on exceptions, which the catch below relies on, and keep
    // comments a syntax error.
    json value = json::parse(text.begin(), text.end(), watch, true, false);
    if (duplicate) return std::unexpected(RecordError{"duplicate key `" + duplicate_key + "`", 0, 0});
    return value;
  } catch (const json::parse_error& e) {
    // The library counts bytes from 1 and `line_column` from 0, hence the minus one; the test for
    // 0 keeps the unsigned subtraction from wrapping.
    auto [line, column] = line_column(text, e.byte == 0 ? 0 : e.byte - 1);
    return std::unexpected(RecordError{e.what(), line, column});
  }
}

}  // namespace

std::expected<ChatResponse, RecordError> read_chat_response(const json& value) {
  ChatResponse out;
  const RecordView r(value, "chat reply", 4);
  auto run = [&]() -> std::optional<Fail> {
    if (auto f = r.check()) return f;
    const json* message = r.field(0, "message");
    if (message == nullptr) return Fail{"chat reply: missing field `message`"};
    if (auto f = read_message(*message, out.message)) return f;
    if (auto f = read_optional_text(r.field(1, "done_reason"), "done_reason", out.done_reason)) return f;
    if (auto f = read_optional_uint(r.field(2, "eval_count"), "eval_count", out.eval_count)) return f;
    return read_optional_uint(r.field(3, "total_duration"), "total_duration", out.total_duration);
  };
  if (auto f = run()) return std::unexpected(RecordError{f->message, 0, 0});
  return out;
}

std::expected<TagsResponse, RecordError> read_tags_response(std::string_view text) {
  auto value = parse_one_value(text, true);
  if (!value) return std::unexpected(value.error());
  TagsResponse out;
  const RecordView r(*value, "tags reply", 1);
  auto run = [&]() -> std::optional<Fail> {
    if (auto f = r.check()) return f;
    const json* models = r.field(0, "models");
    // No `models` field means an empty list, while `null` or another type is an error. One bad
    // model fails the whole reply.
    if (models == nullptr) return std::nullopt;
    if (!models->is_array()) return Fail{"`models`: expected an array, found " + found(*models)};
    for (const auto& m : *models) {
      TagModel model;
      if (auto f = read_model(m, model)) return f;
      out.models.push_back(std::move(model));
    }
    return std::nullopt;
  };
  if (auto f = run()) return std::unexpected(RecordError{f->message, 0, 0});
  return out;
}

// Lenient, unlike `read_text_list`: a wrong shape gives an empty list and items that are not
// strings are skipped.
std::vector<std::string> read_show_capabilities(const json& value) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  auto it = value.find("capabilities");
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Text that is not JSON is an error, but valid JSON without a string `version` gives "unknown".
// Repeated keys are let through here.
std::expected<std::string, RecordError> read_version(std::string_view text) {
  auto value = parse_one_value(text, false);
  if (!value) return std::unexpected(value.error());
  if (value->is_object()) {
    auto it = value->find("version");
    if (it != value->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string("unknown");
}

// Size in millions: "7B" gives 7000, "500M" gives 500, and a bare "7" counts as billions, so 7000.
// Text that is not a number gives the largest uint64, which comes last in ascending order.
std::uint64_t parameter_size_key(const TagModel& model) {
  std::string_view text = base::trim_white_space(model.details.parameter_size);
  double factor = 1000;
  // Only capital suffixes are taken off; in "7b" the letter stays and makes the text unreadable
  // below.
  if (!text.empty() && (text.back() == 'M' || text.back() == 'B')) {
    factor = text.back() == 'M' ? 1 : 1000;
    text.remove_suffix(1);
  }
  constexpr std::uint64_t kUnreadable = std::numeric_limits<std::uint64_t>::max();
  if (text.empty()) return kUnreadable;
  // from_chars reads decimal numbers and inf/nan in any case, and, unlike
  // strtod, ignores the locale; it refuses a leading "+", which is a sign.
  if (text.front() == '+') {
    text.remove_prefix(1);
    // Without this, "+-5" would reach from_chars as "-5" and be read.
    if (text.empty() || text.front() == '-' || text.front() == '+') return kUnreadable;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::invalid_argument || end != text.data() + text.size()) return kUnreadable;
  // from_chars leaves `v` alone here, so its value is chosen from the text: "1e999" becomes
  // infinity and ends as unreadable, "1e-999" and "-1e999" become 0.
  if (ec == std::errc::result_out_of_range) {
    const bool tiny = text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    v = (tiny || text.front() == '-') ? 0 : HUGE_VAL;
  }
  const double scaled = v * factor;
  // Converting NaN, a negative number or 2^64 and above to uint64 is undefined, so these two tests
  // must come before the cast.
  if (std::isnan(scaled) || scaled <= 0) return 0;
  if (scaled >= 18446744073709551616.0) return kUnreadable;
  return std::uint64_t(scaled);
}

}  // namespace kromet
