// Reading critic replies: labels in any case, with markdown decoration and
// several separators, a SCORE taken from its first digits, and FIXES read
// line by line until the next label.
#include "kromet/forge_critic.hpp"

#include <base/utf8.hpp>
#include <base/white_space.hpp>

#include <array>
#include <charconv>

namespace kromet {
namespace {

// Turns a critic's free-form answer into a CriticReading and then into notes for the next prompt.
// parse_critique walks the reply line by line, and normalise first rewrites a decorated label into
// one canonical spelling so that plain prefix tests are enough. A flag carried between lines
// decides whether an unlabelled line is a fix. Parsing keeps the full length and number of fixes;
// the caps apply later, in critique_feedback_text.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool is_decoration(char c) { return c == '*' || c == '_' || c == '`'; }

// Takes several bytes in UTF-8, so it is compared as a prefix and cannot join the single-character
// separator test.
constexpr std::string_view kEmDash = "\u2014";

// Gives a label line the form LABEL:value and returns other lines unchanged. For "## **Reads as**
// - a fox" the leading marks go first, the label matches in upper case, the stars and the space
// after it are skipped, the dash is taken as the separator, and the result is "READS_AS: a fox".
std::string normalise(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto d = base::decode_utf8(line, i);
    if (base::is_white_space(d.code_point) || d.code_point == '#' || d.code_point == '-' || d.code_point == '>') {
      i += d.length;
    } else {
      break;
    }
  }
  while (i < line.size() && is_decoration(line[i])) ++i;
  const std::string_view body = line.substr(i);
  // Only ASCII letters change, so the upper-case copy has the same byte positions as the body and
  // a label's length can index both.
  const std::string upper = ascii_upper(body);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLabels = {{
      {"READS_AS", "READS_AS"}, {"READS AS", "READS_AS"}, {"CORRECT", "CORRECT"}, {"SCORE", "SCORE"},
      {"FIXES", "FIXES"},
  }};
  for (const auto& [label, canonical] : kLabels) {
    if (!upper.starts_with(label)) continue;
    std::size_t j = label.size();
    while (j < body.size() && (is_decoration(body[j]) || body[j] == ' ')) ++j;
    // A label needs a separator after it, so prose such as "Score is seven" is not taken for a
    // field. A bare FIXES line is also left as it is, and parse_critique accepts it without a
    // colon.
    if (j >= body.size()) continue;
    if (body[j] == ':' || body[j] == '-' || body[j] == '=') {
      ++j;
    } else if (body.substr(j).starts_with(kEmDash)) {
      j += kEmDash.size();
    } else {
      continue;
    }
    while (j < body.size() && is_decoration(body[j])) ++j;
    return std::string(canonical) + ":" + std::string(body.substr(j));
  }
  return std::string(line);
}

std::string_view after_colon(std::string_view s) {
  const auto c = s.find(':');
  return base::trim_white_space(c == std::string_view::npos ? std::string_view{} : s.substr(c + 1));
}

// Uses the first run of digits: "7.5" and "7/10" both give 7, and "12" is lowered to 10. No
// digits, or a number too large for 32 bits, gives no score.
std::optional<std::uint8_t> read_score(std::string_view text) {
  const auto first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t end = first;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + first, text.data() + end, v);
  if (ec != std::errc{} || ptr != text.data() + end) return std::nullopt;
  return std::uint8_t(std::min<std::uint32_t>(v, 10));
}

// The limit counts characters, not bytes, so a multi-byte character is not split. The ellipsis
// comes on top of the limit.
std::string clip(const std::string& text) {
  if (base::utf8_length(text) <= kMaxFeedbackFixChars) return text;
  return std::string(base::utf8_prefix(text, kMaxFeedbackFixChars)) + "\u2026";
}

}  // namespace

// A label that appears again overwrites the earlier value, while fixes from several blocks add up.
CriticReading parse_critique(std::string_view reply) {
  CriticReading out;
  bool in_fixes = false;
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t nl = reply.find('\n', start);
    if (nl == std::string_view::npos) nl = reply.size();
    std::string_view raw = reply.substr(start, nl - start);
    start = nl + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);

    const std::string normalised = normalise(raw);
    const std::string_view line = base::trim_white_space(normalised);
    const std::string upper = ascii_upper(line);
    if (upper.starts_with("READS_AS:")) {
      out.reads_as = std::string(after_colon(line));
      in_fixes = false;
    } else if (upper.starts_with("CORRECT:")) {
      // Anything that does not start with y counts as No, an empty answer included. Unsure remains
      // only when the reply has no CORRECT line.
      out.verdict = ascii_lower(after_colon(line)).starts_with('y') ? CriticVerdict::Yes : CriticVerdict::No;
      in_fixes = false;
    } else if (upper.starts_with("SCORE:")) {
      out.score = read_score(line.substr(line.find(':') + 1));
      in_fixes = false;
    } else if (upper.starts_with("FIXES")) {
      // Text on the label's own line is not read as a fix; collecting starts with the next line.
      in_fixes = true;
    } else if (in_fixes) {
      std::size_t k = 0;
      while (k < line.size() && ((line[k] >= '0' && line[k] <= '9') || line[k] == ')' || line[k] == '*' ||
                                 line[k] == '-' || line[k] == '.'))
        ++k;
      const std::string_view fix = base::trim_white_space(line.substr(k));
      // Drops leftovers shorter than five bytes, such as blank lines or "none".
      if (fix.size() >= 5) out.fixes.emplace_back(fix);
    }
  }
  // A reply without a reading or fixes still gives the next round something to work with: its
  // first line becomes the only fix if the trimmed reply is longer than 20 bytes. A score or
  // verdict already found stays.
  if (out.reads_as.empty() && out.fixes.empty()) {
    const std::string_view all = base::trim_white_space(reply);
    if (all.size() > 20) {
      std::string_view first = all.substr(0, all.find('\n'));
      if (first.ends_with('\r')) first.remove_suffix(1);
      out.fixes.emplace_back(first);
    }
  }
  return out;
}

// The score is mentioned only inside the reading sentence, so without a reading it is left out. No
// and Unsure share the same wording.
std::vector<std::string> critique_feedback_text(const CriticReading& reading) {
  std::vector<std::string> out;
  if (!reading.reads_as.empty()) {
    const std::string reads_as = clip(reading.reads_as);
    const std::string score = reading.score ? " It scored " + std::to_string(*reading.score) + "/10." : "";
    if (reading.verdict == CriticVerdict::Yes) {
      out.push_back("Someone shown this sprite, with no context, recognized it: \"" + reads_as + "\"." + score +
                    " It reads, but it is not yet as good as it can be at this size. Make these changes, even where "
                    "they change the silhouette or the layout; keep what they do not touch.");
    } else {
      out.push_back("Someone shown this sprite, with no context, said it looks like: \"" + reads_as + "\"." +
                    score + " That is what you actually drew, not what you meant to draw.");
    }
  }
  // A critic may answer with pages of fixes; the next prompt must still fit.
  for (std::size_t i = 0; i < reading.fixes.size() && i < kMaxFeedbackFixes; ++i) out.push_back(clip(reading.fixes[i]));
  return out;
}

}  // namespace kromet
