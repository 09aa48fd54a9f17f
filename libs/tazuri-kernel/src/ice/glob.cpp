// Glob rules compiled into parts and matched with sets of states, so a
// hostile rule costs no more than the path times the rule.
#include <tazuri_kernel/glob.hpp>

#include <tazuri_zq/detail/text.hpp>

namespace tazuri_kernel {

namespace detail = tazuri_zq::detail;

namespace {

// Decodes to code points so that `?` and literals compare whole characters, not bytes. Text that
// isn't UTF-8 is repaired and passed back in once, which ends only because the repaired text then
// passes is_utf8.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  if (!detail::is_utf8(text)) {
    const std::string lossy = detail::lossy_utf8(detail::as_bytes(text));
    return scalars(lossy);
  }
  for (std::size_t pos = 0; pos < text.size();) out.push_back(detail::next_scalar(text, pos));
  return out;
}

// Adds j + 1 for every reachable position whose element is an any run.
void close_runs(const std::vector<GlobElement>& elements, std::vector<char>& set) {
  // Rising order makes one pass enough for neighbouring runs, since a 1 written at j + 1 is seen
  // on the next turn. set needs one slot more than elements, or the write at the last run falls
  // outside it.
  for (std::size_t j = 0; j < elements.size(); ++j) {
    if (set[j] && elements[j].kind == GlobElement::Kind::AnyRun) set[j + 1] = 1;
  }
}

// set[j] is 1 when the first j elements can match the characters read so far. For `a*b` against
// `axb` the closed sets are {0}, {1,2} after a, {1,2} after x and {1,2,3} after b; 3 is the end,
// so it matches.
bool name_matches(const std::vector<GlobElement>& elements, std::string_view component) {
  const std::size_t m = elements.size();
  std::vector<char> set(m + 1, 0), next(m + 1, 0);
  set[0] = 1;
  close_runs(elements, set);
  for (char32_t c : scalars(component)) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t j = 0; j < m; ++j) {
      if (!set[j]) continue;
      switch (elements[j].kind) {
        // A run takes the character and stays where it is; moving past it costs no character and
        // is left to close_runs.
        case GlobElement::Kind::AnyRun: next[j] = 1; any = true; break;
        case GlobElement::Kind::AnyOne: next[j + 1] = 1; any = true; break;
        case GlobElement::Kind::Literal:
          if (elements[j].literal == c) {
            next[j + 1] = 1;
            any = true;
          }
          break;
      }
    }
    // An empty set can't grow again, so the remaining characters needn't be read.
    if (!any) return false;
    set.swap(next);
    close_runs(elements, set);
  }
  return set[m] != 0;
}

void close_depth(const std::vector<GlobPart>& parts, std::vector<char>& set) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (set[i] && parts[i].any_depth) set[i + 1] = 1;
  }
}

}  // namespace

std::string quote_excerpt(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  for (char32_t c : scalars(text)) {
    // The count is tested before the character is added, so exactly n characters are kept at most,
    // and n = 0 gives an empty excerpt.
    if (count++ == n) break;
    if (detail::is_control(c)) {
      out += '?';
    } else {
      ::base::append_utf8(out, c);
    }
  }
  return out;
}

std::expected<Glob, std::string> glob_compile(std::string_view rule) {
  // The bare star is the one rule accepted without a leading slash, so it has to be taken before
  // the path checks below.
  if (rule == "*") return Glob{"*", {}, true};
  if (rule.size() > 256) return std::unexpected("`" + quote_excerpt(rule, 40) + "…` is longer than a path in a rule may be (256 characters)");
  if (rule.empty() || rule.front() != '/') return std::unexpected("`" + quote_excerpt(rule, 80) + "` is not a path: a path starts with /");
  for (char32_t c : scalars(rule)) {
    // Refuses controls and the space (below 0x21), DEL and the C1 controls (0x7f to 0x9f), and
    // wider Unicode white space.
    if (c < 0x21 || (c >= 0x7f && c <= 0x9f) || ::base::is_white_space(c)) {
      return std::unexpected("`" + quote_excerpt(rule, 80) + "` has a character no path can have");
    }
  }
  Glob glob{std::string(rule), {}, false};
  // With no parts, position 0 is already the end, so this rule matches only a path without
  // components.
  if (rule == "/") return glob;
  const bool trailing = rule.back() == '/';
  // Handled apart because the loop below would see an empty piece here and refuse it. One
  // any-depth part matches every path, / included.
  if (rule == "//") {
    glob.parts.push_back(GlobPart{true, {}});
    return glob;
  }
  std::string_view rest = trailing ? rule.substr(0, rule.size() - 1) : rule;
  rest.remove_prefix(1);
  std::size_t start = 0;
  // `<=` lets the loop see an empty last piece: `/a//` loses one slash, leaves `a/`, and is
  // refused on the turn where start equals the size.
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    const std::string_view piece = rest.substr(start, slash - start);
    start = slash + 1;
    if (piece.empty()) return std::unexpected("`" + std::string(rule) + "` has an empty part in it (`//`)");
    if (piece == "." || piece == "..") return std::unexpected("`" + std::string(rule) + "` has . or .. in it; write the path it means");
    if (piece == "**") {
      glob.parts.push_back(GlobPart{true, {}});
      continue;
    }
    if (piece.find("**") != std::string_view::npos) {
      return std::unexpected("`**` has to be a whole part of the path, like /srv/** (in `" + std::string(rule) + "`)");
    }
    GlobPart part;
    for (char32_t c : scalars(piece)) {
      if (c == '*') {
        part.elements.push_back({GlobElement::Kind::AnyRun, 0});
      } else if (c == '?') {
        part.elements.push_back({GlobElement::Kind::AnyOne, 0});
      } else {
        part.elements.push_back({GlobElement::Kind::Literal, c});
      }
    }
    glob.parts.push_back(std::move(part));
  }
  if (trailing && (glob.parts.empty() || !glob.parts.back().any_depth)) glob.parts.push_back(GlobPart{true, {}});
  return glob;
}

// Runs the same set method as name_matches, with components in place of characters: set[i] is 1
// when the first i parts can match the components read so far.
bool glob_matches(const Glob& glob, std::string_view path) {
  if (glob.everything) return true;
  const std::size_t k = glob.parts.size();
  std::vector<char> set(k + 1, 0), next(k + 1, 0);
  set[0] = 1;
  close_depth(glob.parts, set);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view component = path.substr(start, slash - start);
    start = slash + 1;
    // The leading slash yields an empty first component, as do doubled and trailing slashes;
    // skipping them makes `//srv/` match like `/srv`.
    if (component.empty()) continue;
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < k; ++i) {
      if (!set[i]) continue;
      if (glob.parts[i].any_depth) {
        next[i] = 1;
        any = true;
      } else if (name_matches(glob.parts[i].elements, component)) {
        next[i + 1] = 1;
        any = true;
      }
    }
    if (!any) return false;
    set.swap(next);
    close_depth(glob.parts, set);
  }
  return set[k] != 0;
}

}  // namespace tazuri_kernel
