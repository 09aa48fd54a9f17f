// The picture side channel filter: a byte-at-a-time state machine kept in
// the console's PictureChannel, so an introducer or payload may be split
// over any number of reads.
#include "shell/picture_filter.hpp"

#include <charconv>

namespace tolvane {
namespace {

// Takes picture sequences out of a console's byte stream and turns their payloads into frames.
// filter_pictures steps the channel through Ground, Prefix and Payload; a finished payload goes to
// parse_payload, which runs the channel's decoder and appends an event, and apply_picture_events
// later moves the events into the channel's picture. The state between chunks lives in
// PictureChannel, so chunks must be filtered in stream order. last_frame changes during filtering
// and picture when events are applied, so the two may differ in between.
constexpr std::string_view kIntroducer = "\x1b]7777;";
constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;

// Unsigned decimal: digits only after one optional "+", not empty, no
// overflow.
std::optional<std::uint32_t> parse_size(std::string_view text) {
  // from_chars takes no leading "+", so one is cut off first: "+640" gives 640, while "+" alone
  // and "++640" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with "=" padding; the length must be a multiple of four.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // "=" counts as padding just in the last two places of the last group; elsewhere base64_value
    // returns -1 for it and the whole text is refused.
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46, so n is 0x4D616E and yields "Man".
    // "TQ==" has pad 2 and keeps the top byte, "M".
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

void parse_payload(PictureChannel& channel, std::string_view payload, std::vector<PictureEvent>& events) {
  if (payload == "fbclose") {
    channel.last_frame.reset();
    events.push_back(PictureEvent{PictureEvent::Kind::Close, {}});
    return;
  }
  if (!payload.starts_with("fb;")) return;
  payload.remove_prefix(3);
  // For "640;480;data" the semicolons are at 3 and 7, so the height is the three characters from 4
  // on.
  auto first = payload.find(';');
  if (first == std::string_view::npos) return;
  auto second = payload.find(';', first + 1);
  if (second == std::string_view::npos) return;
  auto width = parse_size(payload.substr(0, first));
  auto height = parse_size(payload.substr(first + 1, second - first - 1));
  if (!width || !height) return;
  if (*width < 1 || *width > kPictureMaxWidth || *height < 1 || *height > kPictureMaxHeight) return;
  auto data = decode_base64(payload.substr(second + 1));
  if (!data) return;
  // Points into last_frame, so it holds only until last_frame is assigned below. A frame of
  // another size is not offered to the decoder.
  const std::vector<std::uint8_t>* previous = nullptr;
  if (channel.last_frame && channel.last_frame->width == *width && channel.last_frame->height == *height)
    previous = &channel.last_frame->pixels;
  if (!channel.decoder) return;
  auto pixels = channel.decoder(*data, *width, *height, previous);
  if (!pixels || pixels->size() != static_cast<std::size_t>(*width) * *height * 4) return;
  channel.last_frame = Picture{std::move(*pixels), *width, *height};
  // The event gets its own copy: last_frame must stay for the next payload, while
  // apply_picture_events moves the event's pixels away.
  events.push_back(PictureEvent{PictureEvent::Kind::Picture, *channel.last_frame});
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_raw_picture(std::span<const std::uint8_t> data,
                                                            std::uint32_t width, std::uint32_t height,
                                                            const std::vector<std::uint8_t>*) {
  if (data.size() != static_cast<std::size_t>(width) * height * 4) return std::nullopt;
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

bool passes_pictures_untouched(const PictureChannel& channel, std::string_view chunk) {
  if (channel.state != PictureFilterState::Ground) return false;
  if (chunk.find(kIntroducer) != std::string_view::npos) return false;
  // A chunk ending in ESC ] 7 7 matches at keep 4 and has to go through the filter, which holds
  // those bytes until the next chunk decides.
  for (std::size_t keep = kIntroducer.size() - 1; keep > 0; --keep)
    if (chunk.ends_with(kIntroducer.substr(0, keep))) return false;
  return true;
}

void filter_pictures(PictureChannel& channel, std::string_view chunk, std::string& out,
                     std::vector<PictureEvent>& events) {
  out.reserve(out.size() + chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    char byte = chunk[i];
    switch (channel.state) {
      case PictureFilterState::Ground: {
        // Pass the run up to the next ESC in one step.
        std::size_t esc = chunk.find(kEsc, i);
        if (esc == std::string_view::npos) esc = chunk.size();
        out.append(chunk.substr(i, esc - i));
        // Leaves i on the ESC, already in held, for the loop's ++i to step past; without an ESC
        // the loop ends.
        i = esc;
        if (esc < chunk.size()) {
          channel.held.assign(1, kEsc);
          channel.state = PictureFilterState::Prefix;
        }
        break;
      }
      case PictureFilterState::Prefix:
        channel.held.push_back(byte);
        if (kIntroducer.starts_with(channel.held)) {
          if (channel.held.size() == kIntroducer.size()) {
            channel.held.clear();
            channel.payload.clear();
            channel.overflow = false;
            channel.state = PictureFilterState::Payload;
          }
        } else if (byte == kEsc) {
          // The introducer's one ESC is its first byte, so a new ESC can only start a fresh match:
          // with ESC ] 7 held, those three bytes go out and the new ESC is kept.
          out.append(channel.held, 0, channel.held.size() - 1);
          channel.held.assign(1, kEsc);
        } else {
          out.append(channel.held);
          channel.held.clear();
          channel.state = PictureFilterState::Ground;
        }
        break;
      case PictureFilterState::Payload:
        if (byte == kBel || byte == '\\') {
          while (!channel.payload.empty() && channel.payload.back() == kEsc) channel.payload.pop_back();
          // parse_payload reads a view of channel.payload, so the string must not be cleared
          // before it returns.
          if (!channel.overflow) parse_payload(channel, channel.payload, events);
          channel.payload.clear();
          channel.payload.shrink_to_fit();
          channel.overflow = false;
          channel.state = PictureFilterState::Ground;
        } else if (channel.payload.size() >= kPicturePayloadLimit) {
          channel.overflow = true;
        } else {
          channel.payload.push_back(byte);
        }
        break;
    }
  }
}

void apply_picture_events(PictureChannel& channel, std::vector<PictureEvent>& events) {
  // When one batch holds several events, the last one decides what the channel shows.
  for (PictureEvent& event : events) {
    if (event.kind == PictureEvent::Kind::Close) channel.picture.reset();
    else channel.picture = std::move(event.picture);
    channel.texture.reset();
  }
  events.clear();
}

}  // namespace tolvane
