// The session's window record, updated from the window system each frame.
#include "app/window/window_record.hpp"

namespace tolvane::app {

// Carries the window's last normal size and place across frames, so that a session saved while
// maximized still has a size to return to. The record is seeded once from the restored geometry,
// folded with each frame's viewport, and passed through sanitize_window on its way out. Updates
// move known only forward, from Nothing through SizeOnly to Position, and seeding must come first
// because it builds a whole new record.
WindowRecord window_record_from(const std::optional<WindowGeometry>& restored) {
  WindowRecord record;
  if (!restored) return record;
  record.known = restored->pos ? WindowRecord::Known::Position : WindowRecord::Known::SizeOnly;
  record.size_known = true;
  if (restored->pos) record.position = *restored->pos;
  record.size = restored->size;
  record.pixels_per_point = restored->pixels_per_point.value_or(1.0f);
  record.maximized = restored->maximized;
  record.fullscreen = restored->fullscreen;
  return record;
}

void record_window(WindowRecord& record, const ViewportInfo& viewport) {
  if (viewport.minimized.value_or(false)) return;
  std::optional<std::array<float, 2>> size;
  // A collapsed rect such as 0 × 0 counts as no size, so it cannot replace a good one.
  if (viewport.inner_rect && viewport.inner_rect->width >= 1.0f &&
      viewport.inner_rect->height >= 1.0f)
    size = std::array{viewport.inner_rect->width, viewport.inner_rect->height};

  if (record.known == WindowRecord::Known::Nothing) {
    if (!size) {
      record.maximized = viewport.maximized.value_or(false);
      record.fullscreen = viewport.fullscreen.value_or(false);
      return;
    }
    record.known = WindowRecord::Known::SizeOnly;
    // This first size may be that of a maximized window, so it stays unconfirmed until the
    // normal-state path below is reached.
    record.size_known = false;
    record.size = *size;
  }

  bool maximized = viewport.maximized.value_or(false);
  bool fullscreen = viewport.fullscreen.value_or(false);
  // Only the flags change here: a 1100 × 720 window keeps that size while it fills a 1920 × 1080
  // screen.
  if (maximized || fullscreen) {
    record.maximized = maximized;
    record.fullscreen = fullscreen;
    return;
  }
  if (size) record.size = *size;
  record.size_known = true;
  record.pixels_per_point = viewport.pixels_per_point;
  // Without an outer rect, the last position and the current known state are kept.
  if (viewport.outer_rect) {
    record.known = WindowRecord::Known::Position;
    record.position = {viewport.outer_rect->x, viewport.outer_rect->y};
  }
  record.maximized = false;
  record.fullscreen = false;
}

std::optional<WindowGeometry> window_geometry_of(const WindowRecord& record) {
  if (record.known == WindowRecord::Known::Nothing) return std::nullopt;
  WindowSnapshot snapshot;
  snapshot.size = record.size;
  if (record.known == WindowRecord::Known::Position) snapshot.pos = record.position;
  snapshot.maximized = record.maximized;
  snapshot.fullscreen = record.fullscreen;
  snapshot.pixels_per_point = record.pixels_per_point;
  return sanitize_window(snapshot);
}

}  // namespace tolvane::app
