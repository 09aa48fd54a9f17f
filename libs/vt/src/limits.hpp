// Every quantity that program output controls has a bound here, so no input
// can make the model allocate or loop without limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt {

// Grid size. 1000 x 4096 cells is far beyond any window yet keeps one screen
// below 64 MiB even for a hostile resize request.
inline constexpr int kMaxRows = 1000;
inline constexpr int kMaxCols = 4096;

// History lines kept at most, whatever the caller asks for: 100,000 rows of
// 200 columns is already 320 MiB.
inline constexpr std::size_t kMaxScrollbackLines = 100'000;

// CSI parameters kept per sequence. The longest legitimate sequences are SGR
// lists with a few direct colours (~20 values); further ones are dropped.
inline constexpr std::size_t kMaxParams = 32;

// A parameter's value saturates here; no operation needs more (counts and
// positions are clamped to the grid anyway) and it keeps arithmetic small.
inline constexpr std::uint32_t kMaxParamValue = 65'535;

// Intermediate bytes kept per sequence; every sequence we handle has at most
// one, two leaves room to tell unknown ones apart.
inline constexpr std::size_t kMaxIntermediates = 2;

// OSC and DCS payloads are buffered across writes up to this size; a longer
// one is dropped whole at its terminator. Titles are far shorter, and the
// cap bounds what a stream without terminator can make us hold.
inline constexpr std::size_t kMaxOscBytes = 64 * 1024;
inline constexpr std::size_t kMaxDcsBytes = 64 * 1024;

// A title longer than this is cut (at a character boundary): no tab strip
// shows more, and the title is copied into events.
inline constexpr std::size_t kMaxTitleBytes = 1024;

// Combining marks kept on one cell; further marks are dropped. Real text
// stacks at most three or four; without a cap one cell could grow forever.
inline constexpr std::size_t kMaxCombiningPerCell = 6;

// Replies not yet drained by the caller. A program flooding status queries
// while nobody drains must not grow memory; further replies are dropped.
inline constexpr std::size_t kMaxPendingReplyBytes = 64 * 1024;

// Events not yet drained; later ones are dropped (the current title stays
// readable through Terminal::title()).
inline constexpr std::size_t kMaxPendingEvents = 1024;

// History rows kept expanded into cells after being read, per generation
// (two generations are kept): bounds what reading the whole history costs
// in memory, while a reader may hold this many rows at once.
inline constexpr std::size_t kHistoryCacheRows = 1024;

}  // namespace vt
