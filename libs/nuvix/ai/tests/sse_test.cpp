// The server-sent-events reader: its line rules, its caps, and the same
// events for every way the network may split a recorded stream.
#include "nuvix_ai/sse.hpp"

#include <gtest/gtest.h>

namespace {

using nuvix_ai::AiErrorKind;
using nuvix_ai::SseEvent;
using nuvix_ai::SseReader;
using nuvix_ai::sse_parse_all;

// Drives the reader with short bodies and compares the full list of events, so a missing, extra or
// changed field fails. Single rules run through sse_parse_all, which feeds a body in one piece and
// then finishes it. The cap tests use a reader with tiny limits, and the split test feeds one body
// in three pieces at every pair of cuts. This helper lets an expected event name only the fields
// it sets.
SseEvent ev(std::string data, std::optional<std::string> event = std::nullopt,
            std::optional<std::string> id = std::nullopt, std::optional<std::uint32_t> retry = std::nullopt) {
  return SseEvent{std::move(data), std::move(event), std::move(id), retry};
}

TEST(NuvixSseReader, LineRules) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<SseEvent> events;
  };
  // The empty data lines turn on when a line feed is added: only when data is already pending.
  // "data:" then "data: y" gives "y", and "data: x" then "data:" gives "x" plus a line feed that
  // dispatch strips. Two empty lines leave nothing pending, so no event comes out.
  const Case cases[] = {
      {"name and data", "event: message_start\ndata: {}\n\n", {ev("{}", "message_start")}},
      {"one blank after the colon is removed", "data: a\ndata:b\n\n", {ev("a\nb")}},
      {"only one blank is removed", "data:  x\n\n", {ev(" x")}},
      {"trailing empty data line adds nothing", "data: x\ndata:\n\n", {ev("x")}},
      {"first empty data line adds nothing", "data:\ndata: y\n\n", {ev("y")}},
      {"two empty data lines give nothing", "data:\ndata:\n\n", {}},
      {"crlf line ends", "data: a\r\n\r\n", {ev("a")}},
      {"carriage return inside a line stays", "data: a\rb\n\n", {ev("a\rb")}},
      {"event name is trimmed", "event:   ping  \ndata: 1\n\n", {ev("1", "ping")}},
      {"unicode white space is trimmed", "event:\xC2\xA0ping\xE2\x80\x83\ndata: 1\n\n", {ev("1", "ping")}},
      {"other case and missing colon are ignored", "Event: x\ndata\ndata: 1\n\n", {ev("1")}},
      {"comments are ignored", ": keep-alive\ndata: 1\n\n", {ev("1")}},
      {"id is trimmed", "id: 7 \ndata: 1\n\n", {ev("1", std::nullopt, "7")}},
      {"retry", "retry: 3000\ndata: 1\n\n", {ev("1", std::nullopt, std::nullopt, 3000)}},
      {"retry with plus", "retry: +1500\ndata: 1\n\n", {ev("1", std::nullopt, std::nullopt, 1500)}},
      {"negative retry", "retry: -1\ndata: 1\n\n", {ev("1")}},
      {"retry above 32 bits", "retry: 4294967296\ndata: 1\n\n", {ev("1")}},
      {"retry at the 32-bit limit", "retry: 4294967295\ndata: 1\n\n", {ev("1", std::nullopt, std::nullopt, 4294967295u)}},
      {"dispatch at the end of the body", "data: last", {ev("last")}},
      {"empty line forgets a pending name", "event: a\n\ndata: 1\n\n", {ev("1")}},
      {"names do not carry over", "event: a\nid: 1\ndata: x\n\ndata: y\n\n", {ev("x", "a", "1"), ev("y")}},
      {"unfinished line without data", "event: a", {}},
  };
  for (const Case& c : cases) {
    const auto result = sse_parse_all(c.body);
    // Unusable fields, such as a negative retry, are dropped without an error, so no case here may
    // report one.
    EXPECT_FALSE(result.error.has_value()) << c.name;
    EXPECT_EQ(result.events, c.events) << c.name;
  }
}

TEST(NuvixSseReader, InvalidUtf8EndsTheReadAfterTheEventsBeforeIt) {
  // All three blocks arrive in one feed. The splitter stops at the bad line, the lines before it
  // still yield "ok", and "later" is never reached.
  const auto result = sse_parse_all("data: ok\n\ndata: \xff\n\ndata: later\n\n");
  ASSERT_EQ(result.events.size(), 1u);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->kind, AiErrorKind::Transport);
  EXPECT_EQ(result.error->message, "sse read: stream did not contain valid UTF-8");
}

TEST(NuvixSseReader, OverlongLineAndDataAreCapped) {
  {
    // The line has 22 bytes plus its line feed, 23 in all, over the 17 that a cap of 16 allows.
    SseReader reader(16, 64);
    std::vector<SseEvent> out;
    auto err = reader.feed("data: 0123456789abcdef\n", out);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "sse read: line longer than 16 bytes");
  }
  {
    // Each line is 14 bytes with its line feed and passes the line cap, so only the data cap can
    // fail.
    SseReader reader(16, 20);
    std::vector<SseEvent> out;
    std::optional<nuvix_ai::AiError> err;
    // With no empty line the data keeps growing. The check sees 0 + 7 + 1 = 8, then 7 + 7 + 1 =
    // 15, then 15 + 7 + 1 = 23, so the third feed fails.
    for (int i = 0; i < 10 && !err; ++i) err = reader.feed("data: 0123456\n", out);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "sse read: event data longer than 20 bytes");
  }
}

// A recorded stream, cut at every possible pair of places, gives the same
// events as when it arrives whole. Multi-byte characters and CRLF ends are
// cut in the middle too.
TEST(NuvixSseReader, EverySplitOfARecordedStreamGivesTheSameEvents) {
  // The last line has no line feed, so its event appears only through finish.
  const std::string body =
      "event: message_start\r\ndata: {\"type\":\"message_start\"}\r\n\r\n"
      ": ping\n"
      "event: content_block_delta\ndata: {\"text\":\"h\xC3\xA9llo \xE2\x82\xAC\"}\n\n"
      "id: 3\nretry: 10\ndata: a\ndata:b\n\n"
      "data: [DONE]";
  const auto whole = sse_parse_all(body);
  ASSERT_FALSE(whole.error.has_value());
  // Four events, as the ping comment gives none; this also keeps the comparison below from passing
  // on empty lists.
  ASSERT_EQ(whole.events.size(), 4u);
  for (std::size_t i = 0; i <= body.size(); ++i)
    for (std::size_t j = i; j <= body.size(); ++j) {
      // A new reader is needed for each pair of cuts, because finish closes a reader and later
      // feeds would add nothing.
      SseReader reader;
      std::vector<SseEvent> out;
      // The first piece is empty when i is 0, as is the second when i equals j, so empty feeds are
      // covered too.
      ASSERT_FALSE(reader.feed(std::string_view(body).substr(0, i), out));
      ASSERT_FALSE(reader.feed(std::string_view(body).substr(i, j - i), out));
      ASSERT_FALSE(reader.feed(std::string_view(body).substr(j), out));
      ASSERT_FALSE(reader.finish(out));
      ASSERT_EQ(out, whole.events) << "split at " << i << " and " << j;
    }
}

}  // namespace
