// The console picture filter: sequences come out of the stream across any
// split, everything else passes in order, and payload limits hold.
#include "shell/picture_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

const std::string kIntro = "\x1b]7777;";

std::string base64(const std::vector<std::uint8_t>& data) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t n = data[i] << 16;
    if (i + 1 < data.size()) n |= data[i + 1] << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? alphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < data.size() ? alphabet[n & 63] : '=');
  }
  return out;
}

std::string picture_sequence(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 7) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, fill);
  return kIntro + "fb;" + std::to_string(w) + ";" + std::to_string(h) + ";" + base64(rgba) + "\x07";
}

struct Result {
  std::string passed;
  std::vector<PictureEvent> events;
};

Result run(PictureChannel& channel, const std::vector<std::string>& chunks) {
  Result result;
  for (const std::string& chunk : chunks) filter_pictures(channel, chunk, result.passed, result.events);
  return result;
}

TEST(PictureFilter, IntroducerSplitOverReadsIsTakenOutWhole) {
  PictureChannel channel;
  std::string seq = picture_sequence(2, 1);
  // Every split point of "ab" + sequence + "cd" gives the same result.
  std::string stream = "ab" + seq + "cd";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    PictureChannel c;
    Result r = run(c, {stream.substr(0, cut), stream.substr(cut)});
    ASSERT_EQ(r.passed, "abcd") << "cut at " << cut;
    ASSERT_EQ(r.events.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(r.events[0].picture.width, 2u);
  }
}

TEST(PictureFilter, NearMissesPassUnchanged) {
  struct Case {
    std::vector<std::string> chunks;
    std::string passed;
  } cases[] = {
      {{"\x1b]777X"}, "\x1b]777X"},                        // held bytes and X, in order
      {{"\x1b]77", "7X"}, "\x1b]777X"},                     // the same across reads
      {{"\x1b\x1b]7777;fbclose\x07z"}, "\x1bz"},            // first ESC passes, second starts
      {{"\x1b[31mred"}, "\x1b[31mred"},                     // an ordinary sequence
      {{"\x1b]7;file:///tmp\x07"}, "\x1b]7;file:///tmp\x07"},  // folder reports stay
  };
  for (const Case& c : cases) {
    PictureChannel channel;
    EXPECT_EQ(run(channel, c.chunks).passed, c.passed);
  }
}

// The pump skips the filter for chunks said to pass untouched: that must
// never be said of one the filter would change or leave a sequence open in.
TEST(PictureFilter, UntouchedChunksAreExactlyThoseTheFilterKeepsWhole) {
  struct Case {
    std::string chunk;
    bool untouched;
  } cases[] = {
      {"plain text\r\n", true},
      {"\x1b[38;2;1;2;3mX\x1b[0m", true},
      {"\x1b]7;file:///tmp\x07", true},
      {"ab" + picture_sequence(1, 1) + "cd", false},
      {"ab\x1b", false},       // could start one in the next read
      {"ab\x1b]777", false},
      {"\x1b]7777;fbcl", false},
  };
  for (const Case& c : cases) {
    PictureChannel channel;
    EXPECT_EQ(passes_pictures_untouched(channel, c.chunk), c.untouched) << c.chunk;
  }
  // Every prefix of a stream with a sequence in it: when the check says
  // untouched, the filter agrees and stays in its ground state.
  std::string stream = "a\x1b[1mb" + picture_sequence(1, 1) + "c\x1b]77d";
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    PictureChannel channel;
    std::string head = stream.substr(0, cut);
    if (!passes_pictures_untouched(channel, head)) continue;
    Result r = run(channel, {head});
    EXPECT_EQ(r.passed, head) << "cut at " << cut;
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(channel.state, PictureFilterState::Ground) << "cut at " << cut;
  }
  // A sequence left open by an earlier read is never skipped.
  PictureChannel open;
  run(open, {kIntro + "fb;1;1;"});
  EXPECT_FALSE(passes_pictures_untouched(open, "AAAA"));
}

TEST(PictureFilter, PayloadHeaderRules) {
  std::string data = base64(std::vector<std::uint8_t>(4, 1));
  struct Case {
    std::string payload;
    bool accepted;
  } cases[] = {
      {"fb;1;1;" + data, true},
      {"fb;+1;1;" + data, true},
      {"fb;-1;1;" + data, false},
      {"fb;0;1;", false},
      {"fb;1;1", false},         // no data field
      {"fb;1;1;!!!!", false},    // not base64
      {"fb;1;1;" + base64(std::vector<std::uint8_t>(8, 1)), false},  // wrong size for the decoder
      {"fb;99999999999;1;" + data, false},  // overflow
      {"xx;1;1;" + data, false},
  };
  for (const Case& c : cases) {
    PictureChannel channel;
    Result r = run(channel, {kIntro + c.payload + "\x07"});
    EXPECT_EQ(r.passed, "");
    EXPECT_EQ(r.events.size(), c.accepted ? 1u : 0u) << c.payload;
  }
}

TEST(PictureFilter, SizeLimits) {
  struct Case {
    std::uint32_t w, h;
    bool accepted;
  } cases[] = {{640, 480, true}, {641, 1, false}, {1, 481, false}, {0, 1, false}};
  for (const Case& c : cases) {
    PictureChannel channel;
    std::string seq = c.w == 0 ? kIntro + "fb;0;1;\x07" : picture_sequence(c.w, c.h);
    Result r = run(channel, {seq});
    EXPECT_EQ(r.events.size(), c.accepted ? 1u : 0u) << c.w << "x" << c.h;
  }
}

TEST(PictureFilter, PayloadCapCountsTheEscOfItsTerminator) {
  // Raw RGBA cannot fill the limit exactly, so a decoder that takes any
  // data shows whether the payload reached the parser.
  auto accept_all = [](std::span<const std::uint8_t>, std::uint32_t w, std::uint32_t h,
                       const std::vector<std::uint8_t>*) {
    return std::optional(std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0));
  };
  std::string data(kPicturePayloadLimit - 8, 'A');  // a multiple of four: valid base64
  ASSERT_EQ(data.size() % 4, 0u);
  struct Case {
    std::string head;  // 8 bytes: the exact limit; 9: one byte over
    std::string terminator;
    bool parsed;
  } cases[] = {
      {"fb;01;1;", "\x07", true},
      {"fb;01;1;", "\x1b\\", false},  // the ESC arrives when the payload is full
      {"fb;001;1;", "\x07", false},
  };
  for (const Case& c : cases) {
    PictureChannel channel;
    channel.decoder = accept_all;
    Result r = run(channel, {kIntro + c.head + data + c.terminator + "after"});
    EXPECT_EQ(r.passed, "after");
    EXPECT_EQ(r.events.size(), c.parsed ? 1u : 0u) << c.head << " " << c.terminator.size();
    EXPECT_EQ(channel.state, PictureFilterState::Ground);
    EXPECT_FALSE(channel.overflow);
  }
}

TEST(PictureFilter, CloseForgetsThePreviousFrame) {
  PictureChannel channel;
  std::vector<const std::vector<std::uint8_t>*> previous_seen;
  channel.decoder = [&](std::span<const std::uint8_t> data, std::uint32_t w, std::uint32_t h,
                        const std::vector<std::uint8_t>* previous) {
    previous_seen.push_back(previous);
    return decode_raw_picture(data, w, h, previous);
  };
  Result r = run(channel, {picture_sequence(2, 2), picture_sequence(2, 2), kIntro + "fbclose\x07",
                           picture_sequence(2, 2)});
  ASSERT_EQ(previous_seen.size(), 3u);
  EXPECT_EQ(previous_seen[0], nullptr);
  EXPECT_NE(previous_seen[1], nullptr);
  EXPECT_EQ(previous_seen[2], nullptr);
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[2].kind, PictureEvent::Kind::Close);

  channel.texture = std::make_shared<int>(1);
  apply_picture_events(channel, r.events);
  ASSERT_TRUE(channel.picture);
  EXPECT_EQ(channel.picture->width, 2u);
  EXPECT_FALSE(channel.texture);
}

}  // namespace
}  // namespace tolvane
