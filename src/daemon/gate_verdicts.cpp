// The verdict readers. Candidates are parsed strictly (duplicate keys
// refused) and read leniently (flags spelled as words, scores as text).
#include "daemon/gate_verdicts.hpp"

#include "base/json.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace tolvane::daemon {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<nlohmann::json> parse(std::string_view span) {
  auto value = json::read(span, {.refuse_duplicate_keys = true});
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The spans to try: the scan's, else the first "{" to the last "}".
std::vector<std::string_view> candidates(std::string_view text, bool& scanned) {
  auto spans = json_objects_scan(text);
  scanned = !spans.empty();
  if (scanned) return spans;
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) return {};
  return {text.substr(first, last - first + 1)};
}

float score(const nlohmann::json& object, const char* key, float fallback) {
  auto it = object.find(key);
  double value = fallback;
  if (it == object.end()) return fallback;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const std::string text(base::trim_white_space(it->get_ref<const std::string&>()));
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) value = fallback;
  }
  return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

std::string reason_of(const nlohmann::json& object) {
  auto it = object.find("reason");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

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
  if (!have_speak) return std::unexpected("missing field `speak`");
  return verdict;
}

std::optional<bool> destructive_flag(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("destructive");
  if (it == value.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_string()) {
    const std::string word = ascii_lower(base::trim_white_space(it->get_ref<const std::string&>()));
    return word == "y" || word == "1" || word == "yes" || word == "true" || word == "destructive";
  }
  return std::nullopt;
}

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
    if (c == '"' && depth > 0) in_string = true;
    else if (c == '{') {
      if (depth++ == 0) start = i;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) spans.push_back(text.substr(start, i - start + 1));
    }
  }
  return spans;
}

std::optional<DestructiveVerdict> read_destructive_verdict(std::string_view text) {
  bool scanned = false;
  const auto spans = candidates(text, scanned);
  std::vector<nlohmann::json> usable;
  for (auto span : spans)
    if (auto value = parse(span); value && destructive_flag(*value)) usable.push_back(std::move(*value));
  if (usable.empty()) return std::nullopt;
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

std::optional<SpeakVerdict> read_speak_verdict(std::string_view text) {
  bool scanned = false;
  const auto spans = candidates(text, scanned);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    if (auto value = parse(*it))
      if (auto verdict = read_gate_verdict(*value)) return *verdict;
  return std::nullopt;
}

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
