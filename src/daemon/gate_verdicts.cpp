// The verdict readers. Candidates are parsed strictly (duplicate keys
// refused) and read leniently (flags spelled as words, scores as text).
#include "daemon/gate_verdicts.hpp"

#include "base/json.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>

namespace tolvane::daemon {
namespace {

// Changes only the bytes A to Z, so the bytes of multi-byte characters pass through untouched and
// the locale plays no part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A span that is malformed or gives a key twice is dropped whole, and the callers simply go on to
// their next candidate.
std::optional<nlohmann::json> parse(std::string_view span) {
  auto value = json::read(span, {.refuse_duplicate_keys = true});
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The spans to try: the scan's, else the first "{" to the last "}".
std::vector<std::string_view> candidates(std::string_view text, bool& scanned) {
  // The results are views into `text`, so they hold only as long as the caller's text does.
  auto spans = json_objects_scan(text);
  scanned = !spans.empty();
  if (scanned) return spans;
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  // For "} {" the first brace sits at 2 and the last at 0; without the order test the unsigned
  // length below would wrap round.
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return {};
  return {text.substr(first, last - first + 1)};
}

// A model's score: a number, or a decimal number written as text; any
// other value, and a text that does not read whole, is the default. A text
// reading as not-a-number or infinity is 0: such a score says nothing, and
// 0 is the least it can claim.
float score(const nlohmann::json& object, const char* key, float fallback) {
  auto it = object.find(key);
  double value = fallback;
  if (it == object.end()) return fallback;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const std::string text(base::trim_white_space(it->get_ref<const std::string&>()));
    // A text read only in part, such as "0.8 sure", has already put 0.8 into `value`, so the end
    // check has to put the default back. "1e999" is out of range and also ends as the default.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) value = fallback;
  }
  // Must come before the clamp, which would turn infinity into 1 and let not-a-number through.
  if (!std::isfinite(value)) return 0.0f;
  // Out-of-range scores are pulled to the nearer end: 85 becomes 1 and -0.2 becomes 0.
  return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

// A flag read leniently: a boolean as is, a number unless zero, a text
// (trimmed, lower-cased) that is one of the yes-words; none for null, an
// array or an object.
std::optional<bool> lenient_flag(const nlohmann::json& value, std::initializer_list<std::string_view> yes_words) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const std::string word = ascii_lower(base::trim_white_space(value.get_ref<const std::string&>()));
    // A text always yields an answer: "no", "maybe" and an empty text all read as false, not as
    // none.
    return std::ranges::find(yes_words, word) != yes_words.end();
  }
  return std::nullopt;
}

// The last candidate that parses and is an object holding `key`.
std::optional<nlohmann::json> last_object_with(std::string_view text, const char* key) {
  // Only top-level keys count. For {"result": {"force": true}} the span is the outer object, which
  // does not hold "force", so it is passed over. The kind of the value is left for the callers to
  // check.
  bool scanned = false;
  const auto spans = candidates(text, scanned);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    if (auto value = parse(*it); value && value->is_object() && value->contains(key)) return value;
  return std::nullopt;
}

// A missing or mistyped reason becomes an empty string, so it never costs the caller the verdict
// itself.
std::string reason_of(const nlohmann::json& object) {
  auto it = object.find("reason");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Strict where the other readers are lenient: "speak": "yes" or "speak": 1 is an error, and a
// mistyped reason rejects the whole record even when `speak` is fine. Unknown keys are ignored.
std::expected<SpeakVerdict, std::string> read_gate_verdict(const nlohmann::json& value) {
  SpeakVerdict verdict;
  bool have_speak = false;
  if (value.is_object()) {
    // Objects arrive parsed, so a duplicate key was refused by the reader.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "speak") {
        if (!it->is_boolean()) return std::unexpected("invalid type for `speak`, expected a boolean");
        verdict.speak = it->get<bool>();
        have_speak = true;
      } else if (it.key() == "reason") {
        if (!it->is_string()) return std::unexpected("invalid type for `reason`, expected a string");
        verdict.reason = it->get<std::string>();
      }
    }
  } else if (value.is_array()) {
    if (value.empty() || value.size() > 2) return std::unexpected("invalid length, expected 1 or 2 elements");
    if (!value[0].is_boolean()) return std::unexpected("invalid type for `speak`, expected a boolean");
    verdict.speak = value[0].get<bool>();
    have_speak = true;
    if (value.size() == 2) {
      if (!value[1].is_string()) return std::unexpected("invalid type for `reason`, expected a string");
      verdict.reason = value[1].get<std::string>();
    }
  } else {
    return std::unexpected("invalid type, expected a verdict object");
  }
  // Only an object can get here without the field, for instance {"reason": "x"}; the array branch
  // has either set it or returned.
  if (!have_speak) return std::unexpected("missing field `speak`");
  return verdict;
}

// Also serves as the test of usability in read_destructive_verdict: none means the candidate is
// skipped, while any text counts as an answer.
std::optional<bool> destructive_flag(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("destructive");
  if (it == value.end()) return std::nullopt;
  return lenient_flag(*it, {"y", "1", "yes", "true", "destructive"});
}

// Tracks brace depth in one pass and records a span when the depth returns to zero. In `ok
// {"a":"}"} {}` the brace at 9 lies in a string, so the spans are 3 to 11 and 13 to 14.
std::vector<std::string_view> json_objects_scan(std::string_view text) {
  std::vector<std::string_view> spans;
  std::size_t depth = 0, start = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    // Quotes count only inside an object; otherwise a lone quote in the prose before it would hide
    // the opening brace.
    if (c == '"' && depth > 0) in_string = true;
    else if (c == '{') {
      if (depth++ == 0) start = i;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) spans.push_back(text.substr(start, i - start + 1));
    }
  }
  // An object still open at the end is not recorded, and neither is anything nested in it.
  return spans;
}

std::optional<DestructiveVerdict> read_destructive_verdict(std::string_view text) {
  bool scanned = false;
  const auto spans = candidates(text, scanned);
  std::vector<nlohmann::json> usable;
  for (auto span : spans)
    if (auto value = parse(span); value && destructive_flag(*value)) usable.push_back(std::move(*value));
  if (usable.empty()) return std::nullopt;
  // The pointer stays valid because `usable` does not grow after this point. For the flags no,
  // yes, no the loop moves it to the second object, and confidence and reason then come from that
  // same object.
  const nlohmann::json* chosen = &usable.back();
  for (const auto& value : usable)
    if (*destructive_flag(value)) {
      chosen = &value;
      break;
    }
  DestructiveVerdict verdict;
  verdict.destructive = *destructive_flag(*chosen);
  verdict.confidence = score(*chosen, "confidence", 0.5f);
  verdict.reason = reason_of(*chosen);
  return verdict;
}

// Works from the last candidate back and, unlike last_object_with, carries on past an object whose
// fields are mistyped. Candidates start at a brace, so the array form is not met on this path.
std::optional<SpeakVerdict> read_speak_verdict(std::string_view text) {
  bool scanned = false;
  const auto spans = candidates(text, scanned);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    if (auto value = parse(*it))
      if (auto verdict = read_gate_verdict(*value)) return *verdict;
  return std::nullopt;
}

std::optional<std::string> read_summary_verdict(std::string_view text) {
  const auto object = last_object_with(text, "summary");
  if (!object) return std::nullopt;
  const auto& value = (*object)["summary"];
  if (!value.is_string()) return std::nullopt;
  std::string summary(base::trim_white_space(value.get_ref<const std::string&>()));
  if (summary.empty()) return std::nullopt;
  return summary;
}

std::optional<ForceVerdict> read_force_verdict(std::string_view text) {
  const auto object = last_object_with(text, "force");
  if (!object) return std::nullopt;
  const auto force = lenient_flag((*object)["force"], {"y", "1", "yes", "true", "force", "respond"});
  if (!force) return std::nullopt;
  return ForceVerdict{*force, reason_of(*object)};
}

// The default covers only a "keep" that is present but null, an array or an object. A reply
// without any such object gives none, and the caller has to decide.
std::optional<MemoryVerdict> read_memory_verdict(std::string_view text) {
  const auto object = last_object_with(text, "keep");
  if (!object) return std::nullopt;
  const bool keep = lenient_flag((*object)["keep"], {"y", "1", "yes", "true", "keep"}).value_or(true);
  return MemoryVerdict{keep, score(*object, "salience", 0.4f), reason_of(*object)};
}

// Counts characters, not bytes, so the cut does not split a multi-byte one. "abcdef" with n = 4
// skips two and gives "…cdef", which is n + 1 characters long.
std::string keep_last_chars(std::string_view text, std::size_t n) {
  const std::size_t count = base::utf8_length(text);
  if (count <= n) return std::string(text);
  std::size_t at = 0;
  for (std::size_t skipped = 0; skipped < count - n; ++skipped) {
    const std::size_t length = base::utf8_sequence_length(text, at);
    at += length == 0 ? 1 : length;  // an ill-formed byte counts as one character
  }
  return "…" + std::string(text.substr(at));
}

}  // namespace tolvane::daemon
