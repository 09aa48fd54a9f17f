// The picture side channel of machine consoles: the private sequence
// ESC ] 7777 ; payload BEL (or ESC \) carries a framebuffer picture. The
// filter takes these sequences out of the byte stream, across any split of
// reads, and turns their payloads into picture events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The largest payload kept; bytes past it are dropped and the sequence is
// discarded at its end. It fits a full 640×480 picture in base64 with room
// for the header.
inline constexpr std::size_t kPicturePayloadLimit = 1'641'636;
inline constexpr std::uint32_t kPictureMaxWidth = 640;
inline constexpr std::uint32_t kPictureMaxHeight = 480;

struct Picture {
  std::vector<std::uint8_t> pixels;  // RGBA, 4 bytes a pixel, not premultiplied
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Picture&, const Picture&) = default;
};

// Decoded payload, size and the previous frame's pixels when it had the
// same size; the new frame's pixels (width × height × 4) or none on failure.
using PictureDecoder = std::function<std::optional<std::vector<std::uint8_t>>(
    std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
    const std::vector<std::uint8_t>* previous)>;

// The decoder a console uses unless its machine gives another: the data
// is the raw RGBA frame, exactly width × height × 4 bytes.
std::optional<std::vector<std::uint8_t>> decode_raw_picture(std::span<const std::uint8_t> data,
                                                            std::uint32_t width, std::uint32_t height,
                                                            const std::vector<std::uint8_t>* previous);

enum class PictureFilterState : std::uint8_t { Ground, Prefix, Payload };

struct PictureChannel {
  // The view's upload of `picture`; an owning handle whose deleter frees
  // the texture. Dropped whenever `picture` changes.
  std::shared_ptr<void> texture;
  std::string payload;
  std::optional<Picture> last_frame;
  PictureFilterState state = PictureFilterState::Ground;
  std::string held;  // the introducer bytes held in Prefix
  bool overflow = false;
  std::optional<Picture> picture;
  PictureDecoder decoder = decode_raw_picture;
};

struct PictureEvent {
  enum class Kind : std::uint8_t { Close, Picture };
  Kind kind = Kind::Close;
  Picture picture;  // for Kind::Picture
};

// True when the chunk would pass the filter whole and change nothing: no
// sequence is open and the chunk neither holds nor ends in a start of one.
// Lets the caller skip copying plain output.
bool passes_pictures_untouched(const PictureChannel& channel, std::string_view chunk);

// Runs one chunk through the filter: appends the bytes that pass to `out`
// and the events of completed sequences to `events`, in order.
void filter_pictures(PictureChannel& channel, std::string_view chunk, std::string& out,
                     std::vector<PictureEvent>& events);

// Applies the events to the channel: Close clears the picture, Picture
// replaces it; either drops the texture.
void apply_picture_events(PictureChannel& channel, std::vector<PictureEvent>& events);

}  // namespace tolvane
