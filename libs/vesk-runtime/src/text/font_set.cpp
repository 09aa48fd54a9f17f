// The process's font set (see font_set.hpp). HarfBuzz answers character
// maps, advances and kerning (its objects are safe to share between
// threads); FreeType gives outlines, one face at a time under its lock.
#include "text/font_set.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb-ot.h>
#include <hb.h>

#include <mutex>

namespace vesk {

// One font seen through both libraries. Every handle starts null, so a face the constructor gives
// up on halfway can still be destroyed. Once built, only `outline` touches `ft`, and it must hold
// `outline_lock` while it does.
struct FontSet::Face {
  FT_Face ft = nullptr;
  hb_face_t* hb_face = nullptr;
  hb_font_t* hb_font = nullptr;
  float units_per_em = 0;
  hb_set_t* kerned_firsts = nullptr;  // glyphs that may begin a kerning pair
  std::vector<GlyphBox> boxes;        // per glyph, from the glyph table
  std::vector<bool> has_box;
  std::mutex outline_lock;  // a FreeType face is not for two threads at once

  // HarfBuzz objects are reference counted, so each destroy call gives up this struct's own
  // reference. The null checks matter because a rejected face may have no HarfBuzz objects yet, or
  // not even a FreeType face.
  ~Face() {
    if (kerned_firsts) hb_set_destroy(kerned_firsts);
    if (hb_font) hb_font_destroy(hb_font);
    if (hb_face) hb_face_destroy(hb_face);
    if (ft) FT_Done_Face(ft);
  }
};

namespace {

// A failed start is remembered as well: the null stays for the life of the process, and the font
// set then has no faces.
FT_Library freetype_library() {
  // Made once and never freed: faces live as long as the process.
  static FT_Library library = [] {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) return static_cast<FT_Library>(nullptr);
    return lib;
  }();
  return library;
}

// Font tables are big-endian: the bytes 0x01 0xF4 give 1 << 8 | 244 = 500.
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The first byte is widened before its shift because a plain `p[0]` becomes a signed int, and 0x80
// or more shifted by 24 would run into the sign bit.
uint32_t read_u32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Every glyph's box from the glyph table's headers; a glyph with no data
// (a space) has none.
void read_glyph_boxes(FontSet::Face& face, uint32_t glyph_count) {
  // Both arrays get one slot per glyph, and `box` checks only the length of `boxes` before reading
  // either. The separate flag tells a missing box from one whose corners are all zero.
  face.boxes.assign(glyph_count, GlyphBox{});
  face.has_box.assign(glyph_count, false);
  // A table the font lacks comes back as an empty blob of length 0, which is what sends such a
  // font to the FreeType branch below.
  hb_blob_t* head = hb_face_reference_table(face.hb_face, HB_TAG('h', 'e', 'a', 'd'));
  hb_blob_t* loca = hb_face_reference_table(face.hb_face, HB_TAG('l', 'o', 'c', 'a'));
  hb_blob_t* glyf = hb_face_reference_table(face.hb_face, HB_TAG('g', 'l', 'y', 'f'));
  unsigned head_len = 0, loca_len = 0, glyf_len = 0;
  const auto* head_data = reinterpret_cast<const uint8_t*>(hb_blob_get_data(head, &head_len));
  const auto* loca_data = reinterpret_cast<const uint8_t*>(hb_blob_get_data(loca, &loca_len));
  const auto* glyf_data = reinterpret_cast<const uint8_t*>(hb_blob_get_data(glyf, &glyf_len));
  if (head_len >= 54 && loca_len > 0 && glyf_len > 0) {
    const bool long_offsets = read_u16(head_data + 50) != 0;
    for (uint32_t g = 0; g < glyph_count; ++g) {
      uint64_t from = 0, to = 0;
      if (long_offsets) {
        // Glyph g needs entries g and g + 1, so g + 2 entries must fit: glyph 9 needs 44 bytes
        // here, or 22 with short offsets. Later glyphs need more still, so the loop ends instead
        // of skipping one. The 64-bit sum can't wrap.
        if ((static_cast<uint64_t>(g) + 2) * 4 > loca_len) break;
        from = read_u32(loca_data + g * 4);
        to = read_u32(loca_data + (g + 1) * 4);
      } else {
        if ((static_cast<uint64_t>(g) + 2) * 2 > loca_len) break;
        // Short offsets are stored halved, so a stored 150 means byte 300.
        from = uint64_t{read_u16(loca_data + g * 2)} * 2;
        to = uint64_t{read_u16(loca_data + (g + 1) * 2)} * 2;
      }
      // Equal offsets mark a glyph with no data. The 10 bytes are the glyph header: a contour
      // count, then the four box corners read below.
      if (to <= from || from + 10 > glyf_len) continue;
      const uint8_t* h = glyf_data + from;
      // The corners are signed: 0xFF38 reads as 65336 and becomes -200 through the int16_t cast.
      face.boxes[g] = GlyphBox{static_cast<int16_t>(read_u16(h + 2)), static_cast<int16_t>(read_u16(h + 4)),
                               static_cast<int16_t>(read_u16(h + 6)), static_cast<int16_t>(read_u16(h + 8))};
      face.has_box[g] = true;
    }
  } else {
    // No glyph table (an outline font of another kind): ask FreeType.
    for (uint32_t g = 0; g < glyph_count; ++g) {
      // Loading unscaled keeps the coordinates in font units, like the table's boxes. No lock is
      // taken because the face is still private to the constructor.
      if (FT_Load_Glyph(face.ft, g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
      const FT_Outline& o = face.ft->glyph->outline;
      if (face.ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE || o.n_points == 0) continue;
      FT_BBox bbox;
      // The control box spans the off-curve points too, so it may be larger than the ink but
      // doesn't cut into it.
      FT_Outline_Get_CBox(&o, &bbox);
      face.boxes[g] = GlyphBox{static_cast<int16_t>(bbox.xMin), static_cast<int16_t>(bbox.yMin),
                               static_cast<int16_t>(bbox.xMax), static_cast<int16_t>(bbox.yMax)};
      face.has_box[g] = true;
    }
  }
  hb_blob_destroy(head);
  hb_blob_destroy(loca);
  hb_blob_destroy(glyf);
}

// The glyphs that begin a pair in the face's glyph-positioning kerning
// lookups; pairs starting elsewhere have no kerning and are not shaped.
hb_set_t* kerned_first_glyphs(hb_face_t* face) {
  hb_set_t* lookups = hb_set_create();
  // The tag list ends at HB_TAG_NONE, and the null script and language lists in the next call mean
  // every script and language.
  const hb_tag_t features[] = {HB_TAG('k', 'e', 'r', 'n'), HB_TAG_NONE};
  hb_ot_layout_collect_lookups(face, HB_OT_TAG_GPOS, nullptr, nullptr, features, lookups);
  hb_set_t* firsts = hb_set_create();
  // Starting from the invalid value makes `hb_set_next` yield the smallest lookup first. Each
  // lookup adds its input glyphs to `firsts`, so membership means only that shaping is worth
  // trying.
  hb_codepoint_t lookup = HB_SET_VALUE_INVALID;
  while (hb_set_next(lookups, &lookup))
    hb_ot_layout_lookup_collect_glyphs(face, HB_OT_TAG_GPOS, lookup, nullptr, firsts, nullptr, nullptr);
  hb_set_destroy(lookups);
  // The caller owns the set; `Face` releases it in its destructor.
  return firsts;
}

// Travels through FreeType's untyped user pointer to the four callbacks below. `open` says that a
// contour has begun and still lacks its Close.
struct Decomposed {
  GlyphOutline out;
  bool open = false;
};

// The outline was loaded unscaled, so the values are whole font units and need no division by 64.
PointF font_point(const FT_Vector* v) { return PointF{static_cast<float>(v->x), static_cast<float>(v->y)}; }

// FreeType reports no end of contour, so each move closes the one before. Two contours give Move,
// ..., Close, Move, ..., and `outline` adds the last Close. Returning 0 lets the decomposition go
// on.
int on_move(const FT_Vector* to, void* user) {
  auto* d = static_cast<Decomposed*>(user);
  if (d->open) d->out.verbs.push_back(PathVerb::Close);
  d->out.verbs.push_back(PathVerb::Move);
  d->out.points.push_back(font_point(to));
  d->open = true;
  return 0;
}
int on_line(const FT_Vector* to, void* user) {
  auto* d = static_cast<Decomposed*>(user);
  d->out.verbs.push_back(PathVerb::Line);
  d->out.points.push_back(font_point(to));
  return 0;
}
// The control point goes in before the end point; `placed_outline` takes them back in that order,
// two per Quad and three per Cubic.
int on_conic(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto* d = static_cast<Decomposed*>(user);
  d->out.verbs.push_back(PathVerb::Quad);
  d->out.points.push_back(font_point(control));
  d->out.points.push_back(font_point(to));
  return 0;
}
int on_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* d = static_cast<Decomposed*>(user);
  d->out.verbs.push_back(PathVerb::Cubic);
  d->out.points.push_back(font_point(c1));
  d->out.points.push_back(font_point(c2));
  d->out.points.push_back(font_point(to));
  return 0;
}

// Reuse saves an allocation per pair, but the next call on the same thread overwrites the glyph
// data read from it.
hb_buffer_t* shaping_buffer() {
  // One per thread, kept for the thread's life.
  thread_local std::unique_ptr<hb_buffer_t, decltype(&hb_buffer_destroy)> buffer(hb_buffer_create(), hb_buffer_destroy);
  return buffer.get();
}

}  // namespace

FontSet::FontSet() {
  FT_Library library = freetype_library();
  // With no library `direct_` keeps face 0, which equals the face count of 0, so every code point
  // still reads as missing.
  if (!library) return;
  for (const EmbeddedFont& font : embedded_fonts()) {
    // A face index must fit in a byte, and so must the face count, which stands for "no font has
    // it".
    if (faces_.size() >= 254) break;
    auto face = std::make_unique<Face>();
    // FreeType reads from these bytes without copying them, so they must outlive the face.
    if (FT_New_Memory_Face(library, font.data, static_cast<FT_Long>(font.size), 0, &face->ft) != 0) {
      face->ft = nullptr;
      continue;
    }
    const FT_Face ft = face->ft;
    // Callers divide by the units per em, so a zero must not get in. `continue` destroys the
    // half-built face.
    if (!FT_IS_SCALABLE(ft) || ft->units_per_EM == 0 || ft->ascender - ft->descender <= 0) continue;
    face->units_per_em = static_cast<float>(ft->units_per_EM);
    // The blob only points at the bytes and has no destroy callback. `hb_face` takes its own
    // reference, so the local one can be dropped straight after.
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(font.data), static_cast<unsigned>(font.size),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    face->hb_face = hb_face_create(blob, 0);
    hb_blob_destroy(blob);
    face->hb_font = hb_font_create(face->hb_face);
    const int upem = static_cast<int>(ft->units_per_EM);
    // A scale equal to the units per em makes HarfBuzz answer in font units.
    hb_font_set_scale(face->hb_font, upem, upem);
    // From here threads share the font, so its settings are frozen.
    hb_font_make_immutable(face->hb_font);
    face->kerned_firsts = kerned_first_glyphs(face->hb_face);
    read_glyph_boxes(*face, static_cast<uint32_t>(ft->num_glyphs));
    faces_.push_back(std::move(face));
  }
  const auto missing = static_cast<uint8_t>(faces_.size());
  // Settles the first 256 code points ahead of time. Faces are tried in order and the first with
  // the character wins, as in `lookup`.
  for (char32_t cp = 0; cp < 256; ++cp) {
    direct_[cp] = GlyphRef{missing, 0};
    for (size_t f = 0; f < faces_.size(); ++f) {
      hb_codepoint_t glyph = 0;
      // Glyph 0 is the font's "missing" glyph, and an id above 0xFFFF wouldn't fit in a GlyphRef.
      if (hb_font_get_nominal_glyph(faces_[f]->hb_font, cp, &glyph) && glyph != 0 && glyph <= 0xFFFF) {
        direct_[cp] = GlyphRef{static_cast<uint8_t>(f), static_cast<uint16_t>(glyph)};
        break;
      }
    }
  }
  // 95 covers the characters 32 to 126. 'A' (65) before 'V' (86) sits at 33 * 95 + 54 = 3189. The
  // table is filled through `pair_kerning`, since `kerning` would read the table itself.
  ascii_kerning_.assign(95 * 95, 0.0F);
  for (char32_t a = 32; a <= 126; ++a)
    for (char32_t b = 32; b <= 126; ++b)
      if (direct_[a].face == 0 && direct_[b].face == 0 && !faces_.empty())
        ascii_kerning_[(a - 32) * 95 + (b - 32)] = pair_kerning(0, a, direct_[a].glyph, b);
}

// Defined here because destroying the faces needs the complete `Face`, which the header only
// declares.
FontSet::~FontSet() = default;

// `face` is not checked: here and in the methods below it must be less than `face_count()`.
float FontSet::units_per_em(uint8_t face) const { return faces_[face]->units_per_em; }

GlyphRef FontSet::lookup(char32_t code_point) const {
  if (code_point < 256) return direct_[code_point];
  for (size_t f = 0; f < faces_.size(); ++f) {
    hb_codepoint_t glyph = 0;
    if (hb_font_get_nominal_glyph(faces_[f]->hb_font, code_point, &glyph) && glyph != 0 && glyph <= 0xFFFF)
      return GlyphRef{static_cast<uint8_t>(f), static_cast<uint16_t>(glyph)};
  }
  return GlyphRef{static_cast<uint8_t>(faces_.size()), 0};
}

float FontSet::advance(uint8_t face, uint16_t glyph) const {
  return static_cast<float>(hb_font_get_glyph_h_advance(faces_[face]->hb_font, glyph));
}

std::optional<GlyphBox> FontSet::box(uint8_t face, uint16_t glyph) const {
  const Face& f = *faces_[face];
  if (glyph >= f.boxes.size() || !f.has_box[glyph]) return std::nullopt;
  return f.boxes[glyph];
}

// The table is indexed by characters alone, so `first_glyph` must be the glyph `lookup` gives for
// `first`. Pairs with a character from another face hold 0.
float FontSet::kerning(uint8_t face, char32_t first, uint16_t first_glyph, char32_t second) const {
  if (face == 0 && first >= 32 && first <= 126 && second >= 32 && second <= 126)
    return ascii_kerning_[(first - 32) * 95 + (second - 32)];
  return pair_kerning(face, first, first_glyph, second);
}

// Shapes the two characters and compares the first glyph's advance with its unkerned one.
float FontSet::pair_kerning(uint8_t face, char32_t first, uint16_t first_glyph, char32_t second) const {
  const Face& f = *faces_[face];
  if (!hb_set_has(f.kerned_firsts, first_glyph)) return 0.0F;
  // Shape the pair with kerning alone: no substitutions, no other
  // positioning, so the glyphs stay the character map's.
  static const hb_feature_t features[] = {
      {HB_TAG('k', 'e', 'r', 'n'), 1, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
      {HB_TAG('c', 'c', 'm', 'p'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
      {HB_TAG('l', 'o', 'c', 'l'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
      {HB_TAG('l', 'i', 'g', 'a'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
      {HB_TAG('c', 'l', 'i', 'g'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
      {HB_TAG('c', 'a', 'l', 't'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
      {HB_TAG('r', 'l', 'i', 'g'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
      {HB_TAG('r', 'c', 'l', 't'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
      {HB_TAG('m', 'a', 'r', 'k'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
      {HB_TAG('m', 'k', 'm', 'k'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
      {HB_TAG('c', 'u', 'r', 's'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
      {HB_TAG('d', 'i', 's', 't'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
  };
  hb_buffer_t* buffer = shaping_buffer();
  // Drops the previous pair's text and segment properties, which would otherwise be shaped along
  // with this one.
  hb_buffer_clear_contents(buffer);
  const uint32_t text[2] = {static_cast<uint32_t>(first), static_cast<uint32_t>(second)};
  hb_buffer_add_utf32(buffer, text, 2, 0, 2);
  // Set before the guess, which fills in only what is still unset, so right-to-left scripts are
  // also measured left to right.
  hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(f.hb_font, buffer, features, static_cast<unsigned>(std::size(features)));
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, nullptr);
  // If shaping merged or replaced a glyph, the difference below would not be kerning.
  if (count != 2 || info[0].codepoint != first_glyph) return 0.0F;
  const hb_position_t nominal = hb_font_get_glyph_h_advance(f.hb_font, first_glyph);
  // With a nominal advance of 600 and a shaped one of 560 the answer is -40. The second glyph's
  // offset is added because a font may move that glyph instead.
  return static_cast<float>(pos[0].x_advance - nominal + pos[1].x_offset);
}

std::optional<GlyphOutline> FontSet::outline(uint8_t face, uint16_t glyph) const {
  Face& f = *faces_[face];
  // Each load overwrites the face's single glyph slot, so the lock is held until the outline has
  // been copied out.
  std::lock_guard lock(f.outline_lock);
  if (FT_Load_Glyph(f.ft, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return std::nullopt;
  if (f.ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE || f.ft->glyph->outline.n_points == 0) return std::nullopt;
  static const FT_Outline_Funcs funcs{on_move, on_line, on_conic, on_cubic, 0, 0};
  Decomposed d;
  if (FT_Outline_Decompose(&f.ft->glyph->outline, &funcs, &d) != 0) return std::nullopt;
  if (d.open) d.out.verbs.push_back(PathVerb::Close);
  return std::move(d.out);
}

// The language makes other threads wait while the first caller builds the set.
const FontSet& font_set() {
  static const FontSet set;
  return set;
}

}  // namespace vesk
