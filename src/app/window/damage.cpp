// Damage between frames: each draw list as a sequence of triangles, each
// triangle known by a hash of what it draws (vertices, clip rectangle,
// texture). Two frames' sequences share a prefix and a suffix; only the
// triangles between them, old and new, can change a pixel.
#include "app/window/damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolvane::app {
namespace {

std::uint64_t texture_change_count = 0;

// The result depends on the order of the values mixed in. Multiplication carries only upwards, so
// the shift folds high bits back into the low ones.
inline std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
  hash ^= value;
  hash *= 0x9E3779B97F4A7C15ull;
  return hash ^ (hash >> 29);
}

// Copies the bit pattern, so 0.0 and -0.0 count as different, which costs at most a needless
// redraw. The 64-bit result lets callers shift by 32.
inline std::uint64_t bits(float value) {
  std::uint32_t out = 0;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

inline std::uint64_t vertex_hash(std::uint64_t hash, const ImDrawVert& v) {
  hash = mix(hash, bits(v.pos.x) | bits(v.pos.y) << 32);
  hash = mix(hash, bits(v.uv.x) | bits(v.uv.y) << 32);
  return mix(hash, v.col);
}

}  // namespace

PixelRect unite(const PixelRect& a, const PixelRect& b) {
  // An empty side must not take part: {0,0,0,0} with {50,60,70,80} would otherwise stretch to
  // {0,0,70,80}.
  if (a.empty()) return b;
  if (b.empty()) return a;
  return PixelRect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

void note_texture_change() { ++texture_change_count; }
std::uint64_t texture_changes() { return texture_change_count; }

bool FrameDamage::read_list(const ImDrawList& list, const ImDrawData& data, List& out) {
  out.clear();
  const ImVec2 origin = data.DisplayPos;
  const ImVec2 scale = data.FramebufferScale;
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    // Leaves `out` partly filled; `update` then records the frame as not known, so the following
    // one is drawn whole too.
    if (cmd.UserCallback != nullptr) return false;
    const float cx0 = (cmd.ClipRect.x - origin.x) * scale.x;
    const float cy0 = (cmd.ClipRect.y - origin.y) * scale.y;
    const float cx1 = (cmd.ClipRect.z - origin.x) * scale.x;
    const float cy1 = (cmd.ClipRect.w - origin.y) * scale.y;
    // Clip rectangle and texture seed every triangle of the command, so a change in either marks
    // them all as changed even when no vertex moved.
    std::uint64_t base = mix(0x243F6A8885A308D3ull, bits(cmd.ClipRect.x) | bits(cmd.ClipRect.y) << 32);
    base = mix(base, bits(cmd.ClipRect.z) | bits(cmd.ClipRect.w) << 32);
    // Only the texture's identity is hashed; new pixels under the same name show up through
    // `texture_changes`.
    base = mix(base, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(cmd.TextureId)));
    const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
    const ImDrawVert* vtx = list.VtxBuffer.Data + cmd.VtxOffset;
    for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
      const ImDrawVert& a = vtx[idx[i]];
      const ImDrawVert& b = vtx[idx[i + 1]];
      const ImDrawVert& c = vtx[idx[i + 2]];
      std::uint64_t hash = vertex_hash(vertex_hash(vertex_hash(base, a), b), c);
      float x0 = (std::min({a.pos.x, b.pos.x, c.pos.x}) - origin.x) * scale.x;
      float y0 = (std::min({a.pos.y, b.pos.y, c.pos.y}) - origin.y) * scale.y;
      float x1 = (std::max({a.pos.x, b.pos.x, c.pos.x}) - origin.x) * scale.x;
      float y1 = (std::max({a.pos.y, b.pos.y, c.pos.y}) - origin.y) * scale.y;
      // A triangle outside its clip rectangle gets an inverted box. It is still stored, to keep
      // its place in the sequence, and `cover` passes over it.
      out.push_back(Triangle{hash, std::max(x0, cx0), std::max(y0, cy0), std::min(x1, cx1), std::min(y1, cy1)});
    }
  }
  return true;
}

std::optional<PixelRect> FrameDamage::update(const ImDrawData& data, int fb_width, int fb_height) {
  // Read the new frame into spare lists, then swap them in: the vectors'
  // memory is reused from frame to frame.
  spare_.resize(static_cast<size_t>(std::max(0, data.CmdListsCount)));
  bool readable = true;
  for (int n = 0; n < data.CmdListsCount && readable; ++n)
    readable = read_list(*data.CmdLists[n], data, spare_[static_cast<size_t>(n)]);

  // Must be worked out before the members below are overwritten with this frame's values.
  bool comparable = readable && known_ && width_ == fb_width && height_ == fb_height &&
                    textures_ == texture_changes();
  // Inverted bounds: the first covered box replaces them, and if none is covered they fail the x0
  // < x1 test below, giving an empty rectangle.
  float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  auto cover = [&](const Triangle& t) {
    if (t.x1 <= t.x0 || t.y1 <= t.y0) return;  // clipped away
    x0 = std::min(x0, t.x0);
    y0 = std::min(y0, t.y0);
    x1 = std::max(x1, t.x1);
    y1 = std::max(y1, t.y1);
  };
  if (comparable) {
    // Stands in for a list that exists in only one of the frames, so all its triangles count as
    // changed.
    static const List none;
    size_t count = std::max(lists_.size(), spare_.size());
    for (size_t k = 0; k < count; ++k) {
      const List& before = k < lists_.size() ? lists_[k] : none;
      const List& now = k < spare_.size() ? spare_[k] : none;
      size_t shorter = std::min(before.size(), now.size());
      size_t prefix = 0;
      while (prefix < shorter && before[prefix].hash == now[prefix].hash) ++prefix;
      size_t suffix = 0;
      // The limit keeps prefix and suffix from overlapping. With A A before and A A A now, the
      // prefix is 2 and the suffix must stay 0, leaving now[2] as changed; a suffix of 2 would
      // hide it.
      while (suffix < shorter - prefix &&
             before[before.size() - 1 - suffix].hash == now[now.size() - 1 - suffix].hash)
        ++suffix;
      // The old boxes count as well, since pixels a triangle has left must be redrawn.
      for (size_t i = prefix; i < before.size() - suffix; ++i) cover(before[i]);
      for (size_t i = prefix; i < now.size() - suffix; ++i) cover(now[i]);
    }
  }

  // Done even when the frames could not be compared, so this frame becomes the baseline for the
  // next.
  std::swap(lists_, spare_);
  width_ = fb_width;
  height_ = fb_height;
  textures_ = texture_changes();
  known_ = readable;
  if (!comparable) return std::nullopt;
  if (!(x0 < x1 && y0 < y1)) return PixelRect{};
  // A pixel is touched when its centre is covered; one pixel more on every
  // side leaves room for rounding.
  PixelRect area{static_cast<int>(std::floor(x0)) - 1, static_cast<int>(std::floor(y0)) - 1,
                 static_cast<int>(std::ceil(x1)) + 1, static_cast<int>(std::ceil(y1)) + 1};
  // The margin can step outside the framebuffer: an x0 of 0.4 floors to 0, becomes -1 and is
  // brought back to 0.
  area.x0 = std::clamp(area.x0, 0, fb_width);
  area.y0 = std::clamp(area.y0, 0, fb_height);
  area.x1 = std::clamp(area.x1, 0, fb_width);
  area.y1 = std::clamp(area.y1, 0, fb_height);
  return area;
}

// Changes the clip rectangles in place, and `read_list` hashes those, so `update` has to see the
// data first.
void limit_drawing(ImDrawData& data, const PixelRect& area) {
  const ImVec2 origin = data.DisplayPos;
  const ImVec2 scale = data.FramebufferScale;
  // The inverse of the mapping in `read_list`: with origin 0 and scale 2, pixel 31 becomes 15.5 in
  // the toolkit's coordinates.
  const float ax0 = origin.x + static_cast<float>(area.x0) / scale.x;
  const float ay0 = origin.y + static_cast<float>(area.y0) / scale.y;
  const float ax1 = origin.x + static_cast<float>(area.x1) / scale.x;
  const float ay1 = origin.y + static_cast<float>(area.y1) / scale.y;
  for (int n = 0; n < data.CmdListsCount; ++n) {
    for (ImDrawCmd& cmd : data.CmdLists[n]->CmdBuffer) {
      ImVec4& clip = cmd.ClipRect;
      clip.x = std::max(clip.x, ax0);
      clip.y = std::max(clip.y, ay0);
      clip.z = std::min(clip.z, ax1);
      clip.w = std::min(clip.w, ay1);
      // An empty rectangle is skipped by the renderer.
      if (clip.z < clip.x) clip.z = clip.x;
      if (clip.w < clip.y) clip.w = clip.y;
    }
  }
}

}  // namespace tolvane::app
