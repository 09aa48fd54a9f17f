// Rasterising terminal cells with FreeType and HarfBuzz into a shelf-packed
// RGBA atlas, and keeping its OpenGL texture up to date.
#include "app/window/glyph_atlas.hpp"

#include "app/window/assets.hpp"
#include "app/window/damage.hpp"
#include "base/log.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <SDL_opengl.h>
#include <hb-ft.h>
#include <hb.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app::glyphs"};

// Faces looked up on the computer, not built in: they are large, and a
// terminal without them still works (their characters show the
// missing-glyph box). Each is opened the first time a character needs it,
// so start-up and memory pay nothing for scripts never shown. The first
// path that exists is used.
constexpr const char* emoji_face_paths[] = {"/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"};
// Han, kana and hangul: the small face first.
constexpr const char* cjk_face_paths[] = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
};

// The atlas is this wide; it grows in height by doubling up to the limit,
// and is emptied when even that is full (the next frames add back only
// what is on screen).
constexpr int atlas_width = 1024;
constexpr int atlas_max_height = 4096;
constexpr int atlas_start_rows = 8;

// Sizes outside this range are clamped: below it nothing is readable, above
// it one glyph would not fit the atlas.
constexpr float min_points = 4.0f;
constexpr float max_points = 160.0f;

constexpr char32_t variation_text = 0xFE0E;
constexpr char32_t variation_emoji = 0xFE0F;

struct Face {
  FT_Face ft = nullptr;
  hb_font_t* hb = nullptr;
  bool color = false;  // a bitmap colour face with fixed sizes
  bool tried = false;  // a face found at run time: whether it was looked for
};

}  // namespace

struct GlyphAtlas::Faces {
  FT_Library library = nullptr;
  Face regular;
  Face symbols;
  Face cjk;
  Face emoji;
  int px = 16;  // the size the faces are set to

  // The run-time faces, opened on first call; null when absent.
  Face* emoji_face();
  Face* cjk_face();

  ~Faces() {
    for (Face* face : {&regular, &symbols, &cjk, &emoji}) {
      if (face->hb) hb_font_destroy(face->hb);
      if (face->ft) FT_Done_Face(face->ft);
    }
    if (library) FT_Done_FreeType(library);
  }
};

namespace {

bool open_memory_face(FT_Library library, Asset asset, Face& face) {
  auto bytes = asset_bytes(asset);
  if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face.ft) != 0) {
    face.ft = nullptr;
    return false;
  }
  return true;
}

// Sets a face to `px` pixels: scalable faces exactly, bitmap faces to their
// strike (the glyphs are scaled when they are copied into a slot).
void size_face(Face& face, int px) {
  if (!face.ft) return;
  if (face.color || !FT_IS_SCALABLE(face.ft)) {
    if (face.ft->num_fixed_sizes > 0) FT_Select_Size(face.ft, 0);
  } else {
    FT_Set_Pixel_Sizes(face.ft, 0, static_cast<FT_UInt>(px));
  }
  if (face.hb) hb_ft_font_changed(face.hb);
  else face.hb = hb_ft_font_create_referenced(face.ft);
}

// Copies a rendered glyph bitmap into the slot at pen (x, baseline),
// clipped to the slot. Grey coverage becomes white with that alpha; colour
// bitmaps (premultiplied BGRA) are scaled by `scale` and turned straight.
void blit(const FT_Bitmap& bitmap, int left, int top, float scale, int slot_x, int slot_y, int slot_w,
          int slot_h, int pen_x, int baseline, std::vector<std::uint8_t>& pixels, int stride_px, bool& inked) {
  if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
    int x0 = pen_x + left;
    int y0 = baseline - top;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      int y = y0 + static_cast<int>(row);
      if (y < 0 || y >= slot_h) continue;
      const unsigned char* src = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
      for (unsigned col = 0; col < bitmap.width; ++col) {
        int x = x0 + static_cast<int>(col);
        if (x < 0 || x >= slot_w || src[col] == 0) continue;
        std::uint8_t* dst = &pixels[(static_cast<size_t>(slot_y + y) * stride_px + slot_x + x) * 4];
        dst[0] = dst[1] = dst[2] = 255;
        dst[3] = std::max(dst[3], src[col]);
        inked = true;
      }
    }
    return;
  }
  if (bitmap.pixel_mode != FT_PIXEL_MODE_BGRA) return;
  // Colour: scale the strike to the slot, centred horizontally, with each
  // target pixel the average of the source pixels it covers.
  int out_w = std::max(1, static_cast<int>(std::lround(bitmap.width * scale)));
  int out_h = std::max(1, static_cast<int>(std::lround(bitmap.rows * scale)));
  int x0 = pen_x + (slot_w - pen_x - out_w) / 2;
  int y0 = std::max(0, (slot_h - out_h) / 2);
  (void)top;
  (void)baseline;
  for (int oy = 0; oy < out_h; ++oy) {
    int y = y0 + oy;
    if (y < 0 || y >= slot_h) continue;
    unsigned sy0 = static_cast<unsigned>(oy / scale);
    unsigned sy1 = std::min(bitmap.rows, std::max(sy0 + 1, static_cast<unsigned>((oy + 1) / scale)));
    for (int ox = 0; ox < out_w; ++ox) {
      int x = x0 + ox;
      if (x < 0 || x >= slot_w) continue;
      unsigned sx0 = static_cast<unsigned>(ox / scale);
      unsigned sx1 = std::min(bitmap.width, std::max(sx0 + 1, static_cast<unsigned>((ox + 1) / scale)));
      unsigned sum[4] = {0, 0, 0, 0};
      unsigned count = 0;
      for (unsigned sy = sy0; sy < sy1; ++sy) {
        const unsigned char* src = bitmap.buffer + static_cast<std::ptrdiff_t>(sy) * bitmap.pitch;
        for (unsigned sx = sx0; sx < sx1; ++sx) {
          for (int c = 0; c < 4; ++c) sum[c] += src[sx * 4 + c];
          ++count;
        }
      }
      if (count == 0) continue;
      unsigned alpha = sum[3] / count;
      if (alpha == 0) continue;
      std::uint8_t* dst = &pixels[(static_cast<size_t>(slot_y + y) * stride_px + slot_x + x) * 4];
      // BGRA premultiplied to RGBA straight.
      dst[0] = static_cast<std::uint8_t>(std::min(255u, (sum[2] / count) * 255 / alpha));
      dst[1] = static_cast<std::uint8_t>(std::min(255u, (sum[1] / count) * 255 / alpha));
      dst[2] = static_cast<std::uint8_t>(std::min(255u, (sum[0] / count) * 255 / alpha));
      dst[3] = static_cast<std::uint8_t>(alpha);
      inked = true;
    }
  }
}

}  // namespace

GlyphAtlas::GlyphAtlas() : faces_(std::make_unique<Faces>()) {
  if (FT_Init_FreeType(&faces_->library) != 0) {
    faces_->library = nullptr;
    logger.error("glyphs :: could not start FreeType; the terminal draws no text");
  } else {
    if (!open_memory_face(faces_->library, Asset::FontRegular, faces_->regular))
      logger.error("glyphs :: the built-in regular face does not load");
    if (!open_memory_face(faces_->library, Asset::FontSymbols, faces_->symbols))
      logger.warn("glyphs :: the built-in symbols face does not load");
  }
  set_size(16.0f, 1.0f);
}

GlyphAtlas::~GlyphAtlas() = default;

namespace {

// Opens the first of `paths` that exists into `face`, once, sized to `px`.
// Later calls return what the first found. Null when there is none.
Face* found_face(FT_Library library, Face& face, std::span<const char* const> paths, int px, const char* what) {
  if (face.tried) return face.ft ? &face : nullptr;
  face.tried = true;
  if (!library) return nullptr;
  for (const char* path : paths) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) continue;
    if (FT_New_Face(library, path, 0, &face.ft) != 0) {
      face.ft = nullptr;
      logger.warn("glyphs :: could not load {}; {} show as boxes", path, what);
      continue;
    }
    face.color = FT_HAS_COLOR(face.ft);
    size_face(face, px);
    logger.debug("glyphs :: {} from {}", what, path);
    return &face;
  }
  return nullptr;
}

}  // namespace

Face* GlyphAtlas::Faces::emoji_face() { return found_face(library, emoji, emoji_face_paths, px, "emoji"); }

Face* GlyphAtlas::Faces::cjk_face() { return found_face(library, cjk, cjk_face_paths, px, "CJK characters"); }

bool GlyphAtlas::has_emoji_face() { return faces_->emoji_face() != nullptr; }

bool GlyphAtlas::has_cjk_face() { return faces_->cjk_face() != nullptr; }

void GlyphAtlas::set_size(float points, float pixels_per_point) {
  if (!std::isfinite(points)) points = 16.0f;
  if (!std::isfinite(pixels_per_point) || pixels_per_point <= 0.0f) pixels_per_point = 1.0f;
  points = std::clamp(points, min_points, max_points);
  if (points == points_ && pixels_per_point == pixels_per_point_ && !pixels_.empty()) return;
  points_ = points;
  pixels_per_point_ = pixels_per_point;
  int px = std::max(1, static_cast<int>(std::lround(points * pixels_per_point)));
  faces_->px = px;
  for (Face* face : {&faces_->regular, &faces_->symbols, &faces_->cjk, &faces_->emoji}) size_face(*face, px);

  cell_w_px_ = std::max(1, px * 6 / 10);
  cell_h_px_ = std::max(1, px * 13 / 10);
  baseline_px_ = px;
  if (FT_Face regular = faces_->regular.ft) {
    if (FT_Load_Char(regular, 'M', FT_LOAD_DEFAULT) == 0)
      cell_w_px_ = std::max(1, static_cast<int>(std::lround(regular->glyph->advance.x / 64.0)));
    int ascender = static_cast<int>(std::ceil(regular->size->metrics.ascender / 64.0));
    int descender = static_cast<int>(std::floor(regular->size->metrics.descender / 64.0));
    cell_h_px_ = std::max(1, ascender - descender);
    baseline_px_ = ascender;
  }
  reset(cell_h_px_ * atlas_start_rows);
}

float GlyphAtlas::cell_width() const { return static_cast<float>(cell_w_px_) / pixels_per_point_; }
float GlyphAtlas::cell_height() const { return static_cast<float>(cell_h_px_) / pixels_per_point_; }

namespace {
std::uint64_t atlas_resets = 0;
}  // namespace

std::uint64_t glyph_atlas_resets() { return atlas_resets; }

void GlyphAtlas::reset(int height) {
  ++atlas_resets;
  width_ = std::max(atlas_width, 2 * cell_w_px_);
  height_ = std::min(std::max(height, cell_h_px_), std::max(atlas_max_height, cell_h_px_));
  pixels_.assign(static_cast<size_t>(width_) * height_ * 4, 0);
  shelf_x_ = 0;
  shelf_y_ = 0;
  dirty_first_ = 0;
  dirty_end_ = height_;
  ++generation_;
  for (auto& row : ascii_known_) std::fill(std::begin(row), std::end(row), false);
  singles_.clear();
  clusters_.clear();
}

bool GlyphAtlas::allocate(int w, Slot& slot) {
  if (shelf_x_ + w > width_) {
    shelf_x_ = 0;
    shelf_y_ += cell_h_px_;
  }
  if (shelf_y_ + cell_h_px_ > height_) {
    if (height_ >= atlas_max_height) return false;
    // Grow: same width, twice the height; what is there keeps its place,
    // but texture coordinates change, so the glyph tables are rebuilt.
    int new_height = std::min(height_ * 2, atlas_max_height);
    pixels_.resize(static_cast<size_t>(width_) * new_height * 4, 0);
    float ratio = static_cast<float>(height_) / static_cast<float>(new_height);
    auto rescale = [ratio](AtlasGlyph& g) {
      g.v0 *= ratio;
      g.v1 *= ratio;
    };
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < 128; ++i)
        if (ascii_known_[c][i]) rescale(ascii_[c][i]);
    for (auto& [key, g] : singles_) rescale(g);
    for (auto& [key, g] : clusters_) rescale(g);
    height_ = new_height;
    dirty_first_ = 0;
    dirty_end_ = height_;
  }
  slot = Slot{shelf_x_, shelf_y_, w, cell_h_px_};
  shelf_x_ += w;
  return true;
}

void GlyphAtlas::mark_dirty(int y0, int y1) {
  if (dirty_first_ >= dirty_end_) {
    dirty_first_ = y0;
    dirty_end_ = y1;
  } else {
    dirty_first_ = std::min(dirty_first_, y0);
    dirty_end_ = std::max(dirty_end_, y1);
  }
}

std::pair<int, int> GlyphAtlas::take_dirty_rows() {
  std::pair<int, int> rows{dirty_first_, dirty_end_};
  dirty_first_ = dirty_end_ = 0;
  return rows;
}

AtlasGlyph GlyphAtlas::glyph(char32_t base, std::span<const char32_t> marks, int columns) {
  columns = columns >= 2 ? 2 : 1;
  int wide = columns - 1;
  if (marks.empty()) {
    if (base < 128) {
      if (!ascii_known_[wide][base]) {
        AtlasGlyph made = rasterize(base, marks, columns);
        ascii_[wide][base] = made;
        ascii_known_[wide][base] = true;
      }
      return ascii_[wide][base];
    }
    std::uint64_t key = static_cast<std::uint64_t>(base) | (static_cast<std::uint64_t>(columns) << 32);
    if (auto found = singles_.find(key); found != singles_.end()) return found->second;
    AtlasGlyph made = rasterize(base, marks, columns);
    return singles_[key] = made;
  }
  std::u32string key;
  key.reserve(marks.size() + 2);
  key.push_back(static_cast<char32_t>(columns));
  key.push_back(base);
  key.append(marks.begin(), marks.end());
  if (auto found = clusters_.find(key); found != clusters_.end()) return found->second;
  AtlasGlyph made = rasterize(base, marks, columns);
  return clusters_[key] = made;
}

AtlasGlyph GlyphAtlas::rasterize(char32_t base, std::span<const char32_t> marks, int columns) {
  AtlasGlyph result;
  if ((base == 0 || base == U' ') && marks.empty()) return result;
  if (!faces_->regular.ft) return result;

  // Emoji presentation: characters from the pictographic planes, or any
  // character asking for it with VS16, come from the colour face first;
  // VS15 asks for the text form.
  bool wants_emoji = base >= 0x1F000;
  for (char32_t mark : marks) {
    if (mark == variation_emoji) wants_emoji = true;
    if (mark == variation_text) wants_emoji = false;
  }
  // The faces in the order they are asked; a face found at run time is
  // opened only when the faces before it lack the character.
  enum class Pick { Regular, Symbols, Cjk, Emoji };
  constexpr Pick order_text[] = {Pick::Regular, Pick::Symbols, Pick::Cjk, Pick::Emoji};
  constexpr Pick order_emoji[] = {Pick::Emoji, Pick::Regular, Pick::Symbols, Pick::Cjk};
  Face* chosen = nullptr;
  for (Pick pick : wants_emoji ? std::span<const Pick>(order_emoji) : std::span<const Pick>(order_text)) {
    Face* face = pick == Pick::Regular ? &faces_->regular
                 : pick == Pick::Symbols ? &faces_->symbols
                 : pick == Pick::Cjk     ? faces_->cjk_face()
                                         : faces_->emoji_face();
    if (face && face->ft && FT_Get_Char_Index(face->ft, base) != 0) {
      chosen = face;
      break;
    }
  }
  bool missing = chosen == nullptr;
  if (missing) chosen = &faces_->regular;

  // The glyphs to draw with their pen offsets in pixels: a lone character
  // maps directly, a cluster is shaped so that marks sit on their base.
  struct Placed {
    unsigned index;
    int x;
    int y;
  };
  std::vector<Placed> placed;
  if (missing) {
    placed.push_back({0, 0, 0});
  } else if (marks.empty()) {
    placed.push_back({FT_Get_Char_Index(chosen->ft, base), 0, 0});
  } else {
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(&base), 1, 0, 1);
    hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(marks.data()),
                        static_cast<int>(marks.size()), 0, static_cast<int>(marks.size()));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(chosen->hb, buffer, nullptr, 0);
    unsigned count = 0;
    hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    int pen = 0;
    for (unsigned i = 0; i < count; ++i) {
      // A colour face draws one picture per cell: a sequence it does not
      // join into one glyph shows its first.
      if (chosen->color && i > 0) break;
      if (infos[i].codepoint == 0 && i > 0) continue;  // a mark the face lacks
      placed.push_back({infos[i].codepoint, (pen + positions[i].x_offset) / 64, positions[i].y_offset / 64});
      pen += positions[i].x_advance;
    }
    hb_buffer_destroy(buffer);
  }

  Slot slot;
  int slot_w = cell_w_px_ * columns;
  if (!allocate(slot_w, slot)) {
    // Full at its largest size: start again empty. Glyphs handed out
    // before are stale; callers watch `generation`.
    logger.debug("glyphs :: atlas full, emptied");
    reset(height_);
    if (!allocate(slot_w, slot)) return result;
  }

  bool inked = false;
  for (const Placed& glyph : placed) {
    FT_Int32 flags = chosen->color ? FT_LOAD_COLOR : FT_LOAD_DEFAULT;
    if (FT_Load_Glyph(chosen->ft, glyph.index, flags) != 0) continue;
    FT_GlyphSlot ft_slot = chosen->ft->glyph;
    if (ft_slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(ft_slot, FT_RENDER_MODE_NORMAL) != 0)
      continue;
    float scale = 1.0f;
    if (ft_slot->bitmap.pixel_mode == FT_PIXEL_MODE_BGRA && ft_slot->bitmap.width > 0 && ft_slot->bitmap.rows > 0) {
      scale = std::min(static_cast<float>(slot_w) / static_cast<float>(ft_slot->bitmap.width),
                       static_cast<float>(cell_h_px_) / static_cast<float>(ft_slot->bitmap.rows));
    }
    blit(ft_slot->bitmap, ft_slot->bitmap_left, ft_slot->bitmap_top, scale, slot.x, slot.y, slot.w, slot.h,
         glyph.x, baseline_px_ - glyph.y, pixels_, width_, inked);
  }
  mark_dirty(slot.y, slot.y + slot.h);
  result.empty = !inked;
  result.color = chosen->color && !missing;
  result.u0 = static_cast<float>(slot.x) / static_cast<float>(width_);
  result.v0 = static_cast<float>(slot.y) / static_cast<float>(height_);
  result.u1 = static_cast<float>(slot.x + slot.w) / static_cast<float>(width_);
  result.v1 = static_cast<float>(slot.y + slot.h) / static_cast<float>(height_);
  return result;
}

namespace {

// Atlases at the sizes in use, with the frame each was last asked for. UI
// thread only, like the toolkit context whose textures they feed.
constexpr size_t kept_sizes = 4;
struct SizedAtlas {
  std::unique_ptr<GlyphAtlas> atlas;
  float points = 0.0f;
  float pixels_per_point = 0.0f;
  int last_frame = 0;
};
std::vector<SizedAtlas> atlases;

// Textures replaced this frame, deleted in the next: draw commands already
// recorded this frame still name them.
std::vector<GLuint> retired_textures;
int retired_frame = -1;

int current_frame() { return ImGui::GetCurrentContext() ? ImGui::GetFrameCount() : 0; }

}  // namespace

GlyphAtlas& terminal_glyph_atlas(float points, float pixels_per_point) {
  int frame = current_frame();
  for (SizedAtlas& sized : atlases) {
    if (sized.points == points && sized.pixels_per_point == pixels_per_point) {
      sized.last_frame = frame;
      return *sized.atlas;
    }
  }
  SizedAtlas* slot = nullptr;
  if (atlases.size() < kept_sizes) {
    atlases.push_back(SizedAtlas{std::make_unique<GlyphAtlas>()});
    slot = &atlases.back();
  } else {
    slot = &*std::min_element(atlases.begin(), atlases.end(),
                              [](const SizedAtlas& a, const SizedAtlas& b) { return a.last_frame < b.last_frame; });
  }
  slot->points = points;
  slot->pixels_per_point = pixels_per_point;
  slot->last_frame = frame;
  slot->atlas->set_size(points, pixels_per_point);
  return *slot->atlas;
}

void* glyph_texture(GlyphAtlas& atlas) {
  int frame = current_frame();
  if (!retired_textures.empty() && frame != retired_frame) {
    glDeleteTextures(static_cast<GLsizei>(retired_textures.size()), retired_textures.data());
    retired_textures.clear();
  }
  auto [first, end] = atlas.take_dirty_rows();
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Slots taken by new glyphs were blank, so nothing on screen showed them;
  // a new texture, or slots handed out again after the atlas was emptied,
  // can change pixels already on screen.
  bool reused = atlas.texture_generation_ != atlas.generation() && first < end;
  if (atlas.texture_ == 0 || atlas.texture_width_ != atlas.width() || atlas.texture_height_ != atlas.height() ||
      reused)
    note_texture_change();
  atlas.texture_generation_ = atlas.generation();
  if (atlas.texture_ == 0 || atlas.texture_width_ != atlas.width() || atlas.texture_height_ != atlas.height()) {
    if (atlas.texture_ != 0) {
      retired_textures.push_back(atlas.texture_);
      retired_frame = frame;
    }
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // Slots are drawn at exactly their pixel size: nearest sampling keeps
    // the glyphs sharp and no slot bleeds into its neighbour.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, atlas.width(), atlas.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 atlas.pixels().data());
    atlas.texture_ = id;
    atlas.texture_width_ = atlas.width();
    atlas.texture_height_ = atlas.height();
  } else if (first < end) {
    glBindTexture(GL_TEXTURE_2D, atlas.texture_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, atlas.width(), end - first, GL_RGBA, GL_UNSIGNED_BYTE,
                    atlas.pixels().data() + static_cast<size_t>(first) * atlas.width() * 4);
  }
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(atlas.texture_));
}

}  // namespace tolvane::app
