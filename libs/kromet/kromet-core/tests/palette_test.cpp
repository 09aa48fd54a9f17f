// Palettes: the five builtins colour by colour, lookup, twins, keys,
// suggestions, legends, entry rows, the nearest colour and hex colours.
#include "kromet/palette.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kromet {
namespace {

// Pins down the builtin palettes and the functions that read, search and describe palettes.
// `listing` flattens a palette into one line per colour in palette order, so a changed value, name
// or position shows up as a text difference. The other tests look entries up by key and compare
// the resulting indices, because twins and nearest colours are reported as positions in `colors`.
// Small palettes made with `palette_new` cover cases the builtins lack, such as equal brightness,
// no colours or too many.
std::string listing(const Palette& p) {
  std::string out;
  for (const auto& c : p.colors) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s #%02x%02x%02x %s\n", key_text(c.key).c_str(), c.r, c.g, c.b, c.name.c_str());
    out += buf;
  }
  return out;
}

TEST(BuiltinPalettes, ColourByColour) {
  EXPECT_EQ(listing(builtin_palette("aurora")),
            "k #0b0a12 black\nK #4a4a63 gray\nw #c7cbdd silver\nW #ffffff white\nr #a02c3c red-dark\nR #ff4d6a red\n"
            "o #b35c1e orange-dark\nO #ff9b3d orange\ny #c9a227 yellow-dark\nY #ffe14d yellow\ng #2e7d4f green-dark\n"
            "G #4ce07a green\nc #1f7a8c cyan-dark\nC #5be0ff cyan\nb #2b4c9b blue-dark\nB #4d8cff blue\n"
            "m #7a2f8f magenta-dark\nM #e06ce0 magenta\nn #6b4630 nut-dark\nN #c08552 nut\ns #5a9ed8 sky-deep\n"
            "S #96c6f7 sky\np #e87ba8 pink-deep\nP #f7b3d0 pink\nj #57c79a jade-deep\nJ #9ceac4 jade\n"
            "l #9a7ed8 lilac-deep\nL #c6a9f2 lilac\na #f09880 apricot-deep\nA #fac3b0 apricot\n"
            "v #dfc472 vanilla-deep\nV #f6ecc0 vanilla\n");
  EXPECT_EQ(listing(builtin_palette("pico8")),
            "k #000000 black\nd #1d2b53 denim\nm #7e2553 magenta-dark\ng #008751 green-dark\nn #ab5236 nut\n"
            "K #5f574f gray\nw #c2c3c7 silver\nW #fff1e8 white\nR #ff004d red\nO #ffa300 orange\nY #ffec27 yellow\n"
            "G #00e436 green\nB #29adff blue\ni #83769c indigo\nP #ff77a8 pink\nt #ffccaa tan\n");
  EXPECT_EQ(listing(builtin_palette("sweetie")),
            "k #1a1c2c black\nm #5d275d magenta-dark\nr #b13e53 red-dark\nO #ef7d57 orange\nY #ffcd75 yellow\n"
            "g #a7f070 green-light\nG #38b764 green\ne #257179 emerald\nb #29366f blue-dark\nB #3b5dc9 blue\n"
            "C #41a6f6 cyan\nc #73eff7 cyan-light\nW #f4f4f4 white\nw #94b0c2 silver\nK #566c86 gray\n"
            "D #333c57 dusk\n");
  EXPECT_EQ(listing(builtin_palette("gameboy")), "k #0f380f black\ng #306230 green-dark\nG #8bac0f green\nW #9bbc0f white\n");
  EXPECT_EQ(listing(builtin_palette("grays")),
            "k #000000 black\na #242424 gray-1\nb #494949 gray-2\nc #6d6d6d gray-3\nd #929292 gray-4\ne #b6b6b6 gray-5\n"
            "f #dbdbdb gray-6\nW #ffffff white\n");
  // An unknown name gives a palette without colours that still carries the requested name, so a
  // caller of this function has to check for emptiness.
  EXPECT_TRUE(builtin_palette("neon").colors.empty());
  EXPECT_EQ(builtin_palette("neon").name, "neon");
}

TEST(BuiltinPalettes, KeysAndLegends) {
  // Keys come in palette order, not alphabetically; a grid row adds `.` in front of them.
  const std::pair<const char*, const char*> keys[] = {{"aurora", "kKwWrRoOyYgGcCbBmMnNsSpPjJlLaAvV"},
                                                      {"pico8", "kdmgnKwWROYGBiPt"},
                                                      {"sweetie", "kmrOYgGebBCcWwKD"},
                                                      {"gameboy", "kgGW"},
                                                      {"grays", "kabcdefW"}};
  for (const auto& [name, k] : keys) EXPECT_EQ(palette_keys(builtin_palette(name)), k) << name;
  EXPECT_EQ(row_alphabet(builtin_palette("gameboy")), ".kgGW");
  // Twins share one item under a common name, darker key first, at the place of whichever comes
  // first in the palette. `red-dark` and `red` become `r/R=red`, while a key without a twin keeps
  // its full name, as `m=magenta-dark` does.
  const std::pair<const char*, const char*> legends[] = {
      {"aurora", ".=transparent  k/K=black  w/W=silver  r/R=red  o/O=orange  y/Y=yellow  g/G=green  c/C=cyan  b/B=blue  "
                 "m/M=magenta  n/N=nut  s/S=sky  p/P=pink  j/J=jade  l/L=lilac  a/A=apricot  v/V=vanilla"},
      {"pico8", ".=transparent  k/K=black  d=denim  m=magenta-dark  g/G=green  n=nut  w/W=silver  R=red  O=orange  "
                "Y=yellow  B=blue  i=indigo  P=pink  t=tan"},
      {"sweetie", ".=transparent  k/K=black  m=magenta-dark  r=red-dark  O=orange  Y=yellow  G/g=green  e=emerald  "
                  "b/B=blue  C/c=cyan  w/W=silver  D=dusk"},
      {"gameboy", ".=transparent  k=black  g/G=green  W=white"},
      {"grays", ".=transparent  k=black  a=gray-1  b=gray-2  c=gray-3  d=gray-4  e=gray-5  f=gray-6  W=white"},
  };
  for (const auto& [name, legend] : legends) EXPECT_EQ(palette_legend(builtin_palette(name)), legend) << name;
  EXPECT_EQ(palette_legend(palette_new("custom", {})), ".=transparent  ");
}

TEST(Palettes, TwinsFollowLuminanceNotCase) {
  const Palette s = builtin_palette("sweetie");
  const auto g = *s.find(U'g'), G = *s.find(U'G'), W = *s.find(U'W'), w = *s.find(U'w');
  // In this palette `g` (#a7f070) is the lighter of the pair and `G` (#38b764) the darker, so a
  // rule based on letter case would get both lookups the wrong way round.
  EXPECT_EQ(s.darker[g], G);
  EXPECT_EQ(s.lighter[G], g);
  EXPECT_EQ(s.darker[W], w);
  // There is no `E` in the palette, so `e` has no twin to point at.
  EXPECT_FALSE(s.darker[*s.find(U'e')]);
  // With equal brightness neither key can be the darker one. The two are left unpaired, and the
  // legend lists them separately.
  const Palette same = palette_new("custom", {{"q", U'q', 128, 128, 128}, {"Q", U'Q', 128, 128, 128}});
  EXPECT_FALSE(same.darker[0] || same.lighter[0] || same.darker[1] || same.lighter[1]);
  EXPECT_EQ(palette_legend(same), ".=transparent  q=q  Q=Q");
}

TEST(Palettes, LookupByName) {
  // Outer spaces and letter case are ignored and a few aliases are accepted. An inner space or the
  // singular `grey` matches nothing, as the two refusals below show.
  EXPECT_EQ(palette_by_name("  Pico-8 ")->name, "pico8");
  EXPECT_EQ(palette_by_name("GREYS")->name, "grays");
  EXPECT_EQ(palette_by_name("default")->name, "aurora");
  EXPECT_EQ(palette_by_name("sweetie16")->name, "sweetie");
  EXPECT_EQ(palette_by_name("gb")->name, "gameboy");
  EXPECT_FALSE(palette_by_name("pico 8"));
  EXPECT_FALSE(palette_by_name("grey"));
  std::vector<DocIssue> issues;
  // An unknown name still yields a usable palette, the default one; the problem is recorded in
  // `issues` at the position the caller passed in.
  const Palette p = resolve_palette("pico 8", SourcePos{4, 1, 0}, issues);
  EXPECT_EQ(p.name, "aurora");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].message, "no builtin palette named 'pico 8'");
  EXPECT_EQ(issues[0].kind, IssueKind::E005);
  EXPECT_EQ(issues[0].pos.line, 4u);
}

TEST(Palettes, EntryRows) {
  // The four refusals are a key with no colour, a key of two characters, the key `.` that stands
  // for transparent, and a colour of five digits.
  EXPECT_FALSE(parse_palette_entry("k"));
  EXPECT_FALSE(parse_palette_entry("kk #000000"));
  EXPECT_FALSE(parse_palette_entry(". #000000"));
  EXPECT_FALSE(parse_palette_entry("k #00000"));
  const auto hashes = parse_palette_entry("k ##000 black");
  ASSERT_TRUE(hashes);
  EXPECT_EQ(hashes->name, "black");
  // The channels are not negative, so a sum of 0 means that all three are 0.
  EXPECT_EQ(hashes->r + hashes->g + hashes->b, 0);
  // The first `#` belongs to the colour; the later one starts a note that is cut off together with
  // the space before it. With no name given, the key serves as the name.
  EXPECT_EQ(parse_palette_entry("k #fff my white # note")->name, "my white");
  EXPECT_EQ(parse_palette_entry("k #000000")->name, "k");
  EXPECT_EQ(parse_palette_entry("  s #5a9ed8 sky-deep  # the pale tier")->name, "sky-deep");

  std::vector<PaletteColor> many;
  // The 300 keys differ, so entries are dropped for their number and not as duplicates. The first
  // 255 stay, at indices 0 to 254, and the key looked up below belongs to the first entry dropped.
  for (int i = 0; i < 300; ++i) many.push_back({"c", char32_t(0x100 + i), 1, 2, 3});
  const Palette big = palette_new("custom", many);
  EXPECT_EQ(big.colors.size(), 255u);
  EXPECT_FALSE(big.find(char32_t(0x100 + 255)));
}

TEST(Palettes, SuggestionsAndNearest) {
  const Palette pico = builtin_palette("pico8");
  // The same letter in the other case comes first, then `k`, whose name `black` begins with the
  // letter that was typed.
  EXPECT_EQ(suggest_keys(pico, U'b'), (std::vector<char32_t>{U'B', U'k'}));
  EXPECT_EQ(suggest_keys(builtin_palette("aurora"), U'Q'), (std::vector<char32_t>{}));
  // Six names in this palette begin with `g`, but a suggestion stops at three.
  EXPECT_EQ(suggest_keys(builtin_palette("grays"), U'G'), (std::vector<char32_t>{U'a', U'b', U'c'}));
  EXPECT_EQ(nearest_entry(pico, {250, 0, 70}), *pico.find(U'R'));
  EXPECT_EQ(nearest_entry(palette_new("x", {}), {0, 0, 0}), std::nullopt);
  // A single entry is the nearest one however far away it is; an empty palette has no answer at
  // all.
  EXPECT_EQ(nearest_entry(palette_new("x", {{"a", U'a', 9, 9, 9}}), {200, 0, 0}), 0);
  // Among equally close colours the first wins.
  EXPECT_EQ(nearest_entry(palette_new("x", {{"a", U'a', 9, 9, 9}, {"b", U'b', 9, 9, 9}}), {9, 9, 9}), 0);
}

TEST(Colours, HexAndOklab) {
  EXPECT_EQ(rgb_from_hex("  #FFF "), (Rgb{255, 255, 255}));
  // Each digit of the short form is doubled: `fa0` becomes ff, aa, 00, which is 255, 170, 0.
  EXPECT_EQ(rgb_from_hex("fa0"), (Rgb{255, 170, 0}));
  EXPECT_EQ(rgb_from_hex("##0b0a12"), (Rgb{11, 10, 18}));
  EXPECT_FALSE(rgb_from_hex("#12345"));
  EXPECT_FALSE(rgb_from_hex("#ggg"));
  // Three characters but four bytes in UTF-8, so neither count may let it through as a short
  // colour.
  EXPECT_FALSE(rgb_from_hex("éab"));
  const Oklab black = oklab_from_rgb(0, 0, 0);
  EXPECT_EQ(black.l, 0.0f);
  EXPECT_EQ(black.a, 0.0f);
  EXPECT_EQ(black.b, 0.0f);
  const Oklab white = oklab_from_rgb(255, 255, 255);
  // White passes through floating-point matrices and roots, hence the tolerance; black stays
  // exactly 0.
  EXPECT_NEAR(white.l, 1.0f, 1e-3);
  EXPECT_NEAR(white.a, 0.0f, 1e-3);
  EXPECT_NEAR(white.b, 0.0f, 1e-3);
}

}  // namespace
}  // namespace kromet
