// Checks of import and export names against their grammar.
#include "component/names.hpp"

#include <cctype>

namespace wasm::component::names {

namespace {

// Checks names against the kebab-case and interface-name grammar and answers with the text of the
// first problem, or with nothing when the name fits. The checks build on one another: a fragment
// scanner underlies the label check, the label check serves plain, annotated and interface names,
// and the `implements` check reuses the extern-name check. Splitting off an annotation and folding
// a name into its uniqueness key do no checking of their own. Nothing here keeps state between
// calls.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A label is fragments joined by '-': each all lower case (with digits) or
// all upper case (with digits); the first begins with a letter.
bool kebab(std::string_view s, bool words_only) {
  if (s.empty()) return false;
  size_t i = 0;
  bool first = true;
  // One pass takes one fragment, and its first character fixes the case of the rest: `get-HTTP2`
  // passes as a lower and an upper fragment, while `Get` fails at `e`. A fragment that opens with
  // a digit counts as lower case.
  while (true) {
    size_t start = i;
    // A trailing '-' lands here, with nothing after it to start a fragment.
    if (i >= s.size()) return false;
    bool up = upper(s[i]);
    if (first && !lower(s[i]) && !up) return false;
    if (words_only && up) return false;
    while (i < s.size() && s[i] != '-') {
      char c = s[i];
      if (!(digit(c) || (up ? upper(c) : lower(c)))) return false;
      ++i;
    }
    // `a--b` stops here: the second fragment begins on a '-' and takes no character.
    if (i == start) return false;
    first = false;
    if (i == s.size()) return true;
    ++i;  // '-'
  }
}

bool valid_semver(std::string_view v) {
  // major.minor.patch with optional -pre and +build of [0-9A-Za-z.-]
  size_t end = v.find_first_of("-+");
  // For `1.2.3-rc.1`, `end` is 5, `core` is `1.2.3` and `rest` below becomes `rc.1`.
  std::string_view core = v.substr(0, end);
  int parts = 0;
  size_t i = 0;
  // The bound includes core.size() so that `1.2.` still yields its empty last part and is refused.
  while (i <= core.size()) {
    size_t dot = core.find('.', i);
    std::string_view p = core.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (p.empty()) return false;
    for (char c : p)
      if (!digit(c)) return false;
    if (p.size() > 1 && p[0] == '0') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  if (parts != 3) return false;
  if (end == std::string_view::npos) return true;
  std::string_view rest = v.substr(end + 1);
  if (rest.empty()) return false;
  for (char c : rest)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+')) return false;
  return true;
}

}  // namespace

std::optional<std::string> check_label(std::string_view label) {
  if (label.empty()) return std::string("`` is not in kebab case");
  if (!kebab(label, false)) return "`" + std::string(label) + "` is not in kebab case";
  return std::nullopt;
}

Annotation annotation(std::string_view name) {
  Annotation a;
  auto take = [&](std::string_view prefix, Annotation::Kind k) {
    if (name.substr(0, prefix.size()) != prefix) return false;
    a.kind = k;
    std::string_view rest = name.substr(prefix.size());
    // `[method]file.read` gives `file`; `[constructor]file` has no dot, so the whole rest is the
    // resource.
    a.resource = std::string(rest.substr(0, rest.find('.')));
    return true;
  };
  take("[constructor]", Annotation::Kind::Constructor) || take("[method]", Annotation::Kind::Method) ||
      take("[static]", Annotation::Kind::Static);
  return a;
}

std::optional<std::string> check_extern_name(std::string_view name) {
  if (name.empty()) return std::string("name cannot be empty");
  if (name[0] == '[') {
    for (std::string_view p : {"[constructor]", "[method]", "[static]"}) {
      if (name.substr(0, p.size()) != p) continue;
      std::string_view rest = name.substr(p.size());
      if (p == "[constructor]") {
        if (auto e = check_label(rest)) return e;
        return std::nullopt;
      }
      size_t dot = rest.find('.');
      if (dot == std::string_view::npos) return std::string("failed to find `.` character");
      if (auto e = check_label(rest.substr(0, dot))) return e;
      // The second label takes everything after the first dot, so a further dot fails as a bad
      // character: `[static]a.b.c` is refused at `b.c`.
      if (auto e = check_label(rest.substr(dot + 1))) return e;
      return std::nullopt;
    }
    return "`" + std::string(name) + "` is not a valid extern name";
  }
  if (name.find(':') == std::string_view::npos) {
    if (auto e = check_label(name)) return e;
    return std::nullopt;
  }
  // namespace:package/interface[@version], with nested namespaces and
  // projections allowed.
  std::string_view rest = name;
  std::string_view version;
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    version = rest.substr(at + 1);
    rest = rest.substr(0, at);
    if (!valid_semver(version)) return "`" + std::string(version) + "` is not a valid semver";
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string("expected `/` after package name");
  std::string_view package = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  size_t i = 0;
  int namespaces = 0;
  while (true) {
    size_t colon = package.find(':', i);
    std::string_view seg = package.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
    if (seg.empty()) return std::string("empty identifier segment");
    // Namespace and package take lower case, unlike the interface label further down, which also
    // admits upper-case fragments.
    if (!kebab(seg, true)) return "`" + std::string(seg) + "` is not in kebab case";
    if (colon == std::string_view::npos) break;
    ++namespaces;
    i = colon + 1;
  }
  // Nested namespaces and projections are a later extension.
  if (namespaces != 1) return "`" + std::string(package) + "` names nested namespaces";
  if (size_t s = path.find('/'); s != std::string_view::npos)
    return "trailing characters found: `" + std::string(path.substr(s)) + "`";
  if (path.empty()) return std::string("empty identifier segment");
  if (auto e = check_label(path)) return e;
  return std::nullopt;
}

std::optional<std::string> check_implements(std::string_view name, std::string_view implements, bool instance) {
  if (implements.empty()) return std::string("`` is not a valid name");
  // check_extern_name gives a value on failure, so a true result here means a bad name; the colon
  // test comes on top because a plain label would pass it.
  if (implements.find(':') == std::string_view::npos || check_extern_name(implements))
    return "`" + std::string(implements) + "` must be an interface name";
  if (!instance) return std::string("only instances can have an `implements`");
  if (name.find(':') != std::string_view::npos || (!name.empty() && name[0] == '['))
    return "name `" + std::string(name) + "` is not valid with `implements`";
  return std::nullopt;
}

std::string unique_key(std::string_view name) {
  std::string s(name);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view p : {"[method]", "[static]"}) {
    if (std::string_view(s).substr(0, p.size()) != p) continue;
    std::string rest = s.substr(p.size());
    size_t dot = rest.find('.');
    // `[static]file.file` becomes `file` and `[method]file.read` becomes `file.read`, so a method
    // and a static function of the same name collide.
    if (dot != std::string::npos && rest.substr(0, dot) == rest.substr(dot + 1)) return rest.substr(0, dot);
    return rest;
  }
  // A constructor keeps its prefix, so `[constructor]file` and the type `file` can stand in one
  // scope.
  if (!s.empty() && s[0] == '[' && s.rfind("[constructor]", 0) != 0) {
    size_t close = s.find(']');
    if (close != std::string::npos) return s.substr(close + 1);
  }
  return s;
}

}  // namespace wasm::component::names
