// Palettes and colours. The builtins are written in the format's own palette
// syntax and read once per process.
#include "kromet/palette.hpp"

#include "kromet/text.hpp"
#include "messages.hpp"
#include <base/utf8.hpp>

#include <cmath>

namespace kromet {

namespace {

// Position in a block matters, because the entry's place becomes the index that grids store for
// that colour. A new block also needs its name in kBuiltinNames and a case in palette_by_name,
// since neither is derived from this text.
constexpr std::string_view kBuiltinText = R"(# The builtin palettes. Lowercase is the deeper colour, uppercase the bright one.
palette aurora
  k #0b0a12 black
  K #4a4a63 gray
  w #c7cbdd silver
  W #ffffff white
  r #a02c3c red-dark
  R #ff4d6a red
  o #b35c1e orange-dark
  O #ff9b3d orange
  y #c9a227 yellow-dark
  Y #ffe14d yellow
  g #2e7d4f green-dark
  G #4ce07a green
  c #1f7a8c cyan-dark
  C #5be0ff cyan
  b #2b4c9b blue-dark
  B #4d8cff blue
  m #7a2f8f magenta-dark
  M #e06ce0 magenta
  n #6b4630 nut-dark
  N #c08552 nut
  # the pale tiers
  s #5a9ed8 sky-deep
  S #96c6f7 sky
  p #e87ba8 pink-deep
  P #f7b3d0 pink
  j #57c79a jade-deep
  J #9ceac4 jade
  l #9a7ed8 lilac-deep
  L #c6a9f2 lilac
  a #f09880 apricot-deep
  A #fac3b0 apricot
  v #dfc472 vanilla-deep
  V #f6ecc0 vanilla
palette pico8
  k #000000 black
  d #1d2b53 denim
  m #7e2553 magenta-dark
  g #008751 green-dark
  n #ab5236 nut
  K #5f574f gray
  w #c2c3c7 silver
  W #fff1e8 white
  R #ff004d red
  O #ffa300 orange
  Y #ffec27 yellow
  G #00e436 green
  B #29adff blue
  i #83769c indigo
  P #ff77a8 pink
  t #ffccaa tan
palette sweetie
  k #1a1c2c black
  m #5d275d magenta-dark
  r #b13e53 red-dark
  O #ef7d57 orange
  Y #ffcd75 yellow
  g #a7f070 green-light
  G #38b764 green
  e #257179 emerald
  b #29366f blue-dark
  B #3b5dc9 blue
  C #41a6f6 cyan
  c #73eff7 cyan-light
  W #f4f4f4 white
  w #94b0c2 silver
  K #566c86 gray
  D #333c57 dusk
palette gameboy
  k #0f380f black
  g #306230 green-dark
  G #8bac0f green
  W #9bbc0f white
palette grays
  k #000000 black
  a #242424 gray-1
  b #494949 gray-2
  c #6d6d6d gray-3
  d #929292 gray-4
  e #b6b6b6 gray-5
  f #dbdbdb gray-6
  W #ffffff white
)";

// These are the canonical names only, matched exactly; aliases such as `gb` or `default` are known
// to palette_by_name alone.
constexpr std::string_view kBuiltinNames[] = {"aurora", "pico8", "sweetie", "gameboy", "grays"};

// Gives -1 for anything that is not a hex digit, so callers must check before doing arithmetic
// with the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A character that is not an ASCII letter comes back unchanged, so callers test is_ascii_letter
// first; otherwise a digit key would be taken for its own twin.
char32_t other_case(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  return c;
}

// Reads the text line by line and collects colours until the next `palette` heading shows that the
// block before it is complete. Entries that do not parse are skipped without a report.
std::vector<Palette> build_builtins() {
  std::vector<Palette> out;
  std::optional<std::string> name;
  std::vector<PaletteColor> colors;
  // Before the first heading there is no name, so nothing is stored. The clear after the move
  // brings the vector back to a known empty state for the next block.
  auto finish = [&] {
    if (name) out.push_back(palette_new(*name, std::move(colors)));
    colors.clear();
  };
  std::string_view text = kBuiltinText;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("palette ")) {
      finish();
      name = std::string(trim(line.substr(8)));
      continue;
    }
    if (auto c = parse_palette_entry(line)) colors.push_back(std::move(*c));
  }
  // The last block has no heading after it to close it, so it is stored here.
  finish();
  return out;
}

}  // namespace

// Accepts three or six hex digits in either case, after any number of leading `#` signs, including
// none. Every other length gives no colour.
std::optional<Rgb> rgb_from_hex(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // Checking all the characters first means hex_value cannot return -1 in the arithmetic below.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || hex_value(c) < 0) return std::nullopt;
  }
  // Multiplying by 17 doubles the digit: `a` is 10 and becomes 170, which is 0xaa, and `f` becomes
  // 255.
  if (text.size() == 3) {
    return Rgb{static_cast<std::uint8_t>(hex_value(text[0]) * 17), static_cast<std::uint8_t>(hex_value(text[1]) * 17),
               static_cast<std::uint8_t>(hex_value(text[2]) * 17)};
  }
  if (text.size() == 6) {
    auto pair = [&](int i) { return static_cast<std::uint8_t>(hex_value(text[i]) * 16 + hex_value(text[i + 1])); };
    return Rgb{pair(0), pair(2), pair(4)};
  }
  return std::nullopt;
}

Oklab oklab_from_rgb(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
  auto linear = [](std::uint8_t v) {
    const float c = static_cast<float>(v) / 255.0f;
    // This undoes the sRGB transfer curve, which is a straight line near black and a power curve
    // above it. Channel value 10 (0.0392) takes the line, 11 (0.0431) takes the curve.
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
  };
  const float r = linear(r8), g = linear(g8), b = linear(b8);
  const float l = 0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b;
  const float m = 0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b;
  const float s = 0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b;
  // The cube roots model how the eye compresses light; with them, straight-line distance in Oklab
  // roughly follows perceived difference, which nearest_entry relies on.
  const float l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
  return {0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_,
          1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_,
          0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_};
}

// Weighs the stored channel values directly, without undoing the sRGB curve, and gives 0 to 1. In
// palette_rebuild it only has to say which of two colours is brighter.
float luminance(const PaletteColor& c) {
  return (0.2126f * static_cast<float>(c.r) + 0.7152f * static_cast<float>(c.g) + 0.0722f * static_cast<float>(c.b)) /
         255.0f;
}

Palette palette_new(std::string name, std::vector<PaletteColor> colors) {
  Palette p;
  p.name = std::move(name);
  p.colors = std::move(colors);
  palette_rebuild(p);
  return p;
}

// Rebuilds every lookup from `colors`. It must run after any change to that list, or find and the
// lighter and darker links go on describing the old one.
void palette_rebuild(Palette& p) {
  // Indices are stored as std::uint8_t, so at most 255 entries are kept, numbered 0 to 254; later
  // ones are dropped.
  if (p.colors.size() > 255) p.colors.resize(255);
  const std::size_t n = p.colors.size();
  p.key_index.clear();
  p.ascii_index.fill(kTransparent);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t key = p.colors[i].key;
    // When a key occurs twice the later entry overwrites the earlier one, so lookups find the
    // last.
    p.key_index[key] = static_cast<std::uint8_t>(i);
    if (key < 128) p.ascii_index[key] = static_cast<std::uint8_t>(i);
  }
  p.darker.assign(n, std::nullopt);
  p.lighter.assign(n, std::nullopt);
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t key = p.colors[i].key;
    if (!is_ascii_letter(key)) continue;
    // Only the entry the key index names takes part in a pair.
    if (p.key_index[key] != i) continue;
    const auto twin = p.find(other_case(key));
    if (!twin) continue;
    // Brightness decides the direction, not letter case. In aurora `r` is about 0.27 and `R` about
    // 0.46, so `R` is the lighter one; in sweetie `c` is about 0.84 and `C` about 0.59, so there
    // the lowercase key is. Equal values leave both links unset.
    const float yi = luminance(p.colors[i]);
    const float yg = luminance(p.colors[*twin]);
    if (yi < yg) {
      p.lighter[i] = *twin;
      p.darker[*twin] = static_cast<std::uint8_t>(i);
    } else if (yi > yg) {
      p.darker[i] = *twin;
      p.lighter[*twin] = static_cast<std::uint8_t>(i);
    }
  }
}

// Reads `key colour name...`. The key must be a single ASCII letter or digit, which keeps `.`, `-`
// and `_` free to mean transparent cells in rows.
std::optional<PaletteColor> parse_palette_entry(std::string_view line) {
  const auto words = split_words(line);
  if (words.size() < 2) return std::nullopt;
  const std::string_view key = words[0];
  if (key.size() != 1) return std::nullopt;
  const char k = key[0];
  if (!((k >= 'a' && k <= 'z') || (k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9'))) return std::nullopt;
  const auto rgb = rgb_from_hex(words[1]);
  if (!rgb) return std::nullopt;
  PaletteColor c;
  c.key = static_cast<char32_t>(k);
  c.r = rgb->r;
  c.g = rgb->g;
  c.b = rgb->b;
  for (std::size_t i = 2; i < words.size(); ++i) {
    // A later word that starts with `#` opens a trailing comment: `k #000 dark red # note` gets
    // the name `dark red`.
    if (words[i].front() == '#') break;
    if (!c.name.empty()) c.name += ' ';
    c.name += words[i];
  }
  // An unnamed colour takes its key as its name, so the result always has a name to show.
  if (c.name.empty()) c.name = std::string(1, k);
  return c;
}

// The static is initialised on the first call, once even when threads race, and the reference
// stays valid until the program ends.
const std::vector<Palette>& builtin_palettes() {
  static const std::vector<Palette> palettes = build_builtins();
  return palettes;
}

// Hands out a copy that the caller may edit. An unknown name gives an empty palette carrying that
// name, not a failure.
Palette builtin_palette(std::string_view name) {
  for (const Palette& p : builtin_palettes()) {
    if (p.name == name) return p;
  }
  return palette_new(std::string(name), {});
}

bool is_builtin_palette_name(std::string_view name) {
  for (auto n : kBuiltinNames) {
    if (n == name) return true;
  }
  return false;
}

std::optional<Palette> palette_by_name(std::string_view name) {
  const std::string n = ascii_lower(trim(name));
  if (n == "aurora" || n == "default") return builtin_palette("aurora");
  if (n == "pico8" || n == "pico-8") return builtin_palette("pico8");
  if (n == "sweetie" || n == "sweetie16") return builtin_palette("sweetie");
  if (n == "gameboy" || n == "gb") return builtin_palette("gameboy");
  if (n == "grays" || n == "greys" || n == "grayscale") return builtin_palette("grays");
  return std::nullopt;
}

// Always returns a palette with colours in it: an unknown name is reported and aurora stands in,
// so reading can go on.
Palette resolve_palette(std::string_view name, SourcePos pos, std::vector<DocIssue>& issues) {
  if (auto p = palette_by_name(name)) return std::move(*p);
  issues.push_back(make_issue(Msg::UnknownPalette, pos, {name}));
  return aurora();
}

std::string key_text(char32_t key) {
  std::string out;
  base::append_utf8(out, key);
  return out;
}

std::string palette_keys(const Palette& palette) {
  std::string out;
  for (const auto& c : palette.colors) base::append_utf8(out, c.key);
  return out;
}

std::string row_alphabet(const Palette& palette) { return "." + palette_keys(palette); }

// Offers the other case of the key first, then colours whose name starts with that letter, in
// palette order and without repeats, three at most. In pico8 an unknown `b` gives `B`, then `k`,
// because `black` starts with b.
std::vector<char32_t> suggest_keys(const Palette& palette, char32_t key) {
  std::vector<char32_t> out;
  if (is_ascii_letter(key) && palette.find(other_case(key))) out.push_back(other_case(key));
  const char32_t lowered = (key >= 'A' && key <= 'Z') ? other_case(key) : key;
  for (const auto& c : palette.colors) {
    if (c.name.empty()) continue;
    if (base::decode_utf8(c.name, 0).code_point != lowered) continue;
    bool seen = false;
    for (char32_t s : out) seen = seen || s == c.key;
    if (!seen) out.push_back(c.key);
  }
  if (out.size() > 3) out.resize(3);
  return out;
}

// Compares squared Oklab distances, since the order is the same without the root. On a tie the
// earlier entry wins; only an empty palette gives no answer.
std::optional<std::uint8_t> nearest_entry(const Palette& palette, Rgb rgb) {
  if (palette.colors.empty()) return std::nullopt;
  if (palette.colors.size() == 1) return 0;
  const Oklab want = oklab_from_rgb(rgb.r, rgb.g, rgb.b);
  std::optional<std::uint8_t> best;
  float best_d = 0;
  for (std::size_t i = 0; i < palette.colors.size(); ++i) {
    const auto& c = palette.colors[i];
    const Oklab o = oklab_from_rgb(c.r, c.g, c.b);
    const float dl = o.l - want.l, da = o.a - want.a, db = o.b - want.b;
    const float d = dl * dl + da * da + db * db;
    if (!best || d < best_d) {
      best = static_cast<std::uint8_t>(i);
      best_d = d;
    }
  }
  return best;
}

// Lists a lighter and darker pair as one item under the darker colour's name, cut at the first
// space or dash, so aurora's `red-dark` and `red` become `r/R=red`.
std::string palette_legend(const Palette& palette) {
  std::string out = ".=transparent  ";
  std::vector<char32_t> listed;
  bool first = true;
  auto was_listed = [&](char32_t k) {
    for (char32_t l : listed) {
      if (l == k) return true;
    }
    return false;
  };
  for (const auto& e : palette.colors) {
    if (was_listed(e.key)) continue;
    const auto idx = palette.find(e.key);
    if (!idx) continue;
    std::string item;
    if (palette.lighter[*idx]) {
      const auto& b = palette.colors[*palette.lighter[*idx]];
      const std::size_t cut = e.name.find_first_of(" -");
      item = key_text(e.key) + "/" + key_text(b.key) + "=" + e.name.substr(0, cut);
      listed.push_back(e.key);
      listed.push_back(b.key);
    } else if (palette.darker[*idx]) {
      // The brighter half is printed together with its darker partner, even if it comes first:
      // sweetie lists `g` before `G`, and the item `G/g=green` appears when `G` is reached.
      continue;
    } else {
      item = key_text(e.key) + "=" + e.name;
      listed.push_back(e.key);
    }
    if (!first) out += "  ";
    out += item;
    first = false;
  }
  return out;
}

}  // namespace kromet
