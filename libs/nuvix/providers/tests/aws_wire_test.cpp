// The AWS wire layer of the Bedrock provider: request signatures held to
// AWS's published examples, and the event-stream frame reader over whole,
// split, damaged and cut bodies.
#include <zlib.h>

#include <gtest/gtest.h>

#include "nuvix_providers/event_stream.hpp"
#include "nuvix_providers/sigv4.hpp"

namespace {

using namespace nuvix_providers;

// Checks the signer by its exact output strings and the frame reader by what it returns for built
// frames. The signing test walks a table of PublishedExample rows, each a request and scope with
// the signing key and signature expected for them. The frame tests feed bodies to a fresh
// EventStreamReader in one or more pieces and look at the returned error, the messages collected,
// and whether a frame is still unfinished.
struct PublishedExample {
  const char* name;
  SigV4Request request;
  SigV4Scope scope;
  const char* signing_key;
  const char* signature;
};

TEST(SigV4, ReproducesAwsPublishedExamples) {
  const std::vector<std::pair<std::string, std::string>> iam_headers_2011 = {
      {"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
      {"host", "iam.amazonaws.com"},
      {"x-amz-date", "20110909T233600Z"}};
  // Listed in the reverse of the signed order, so the example passes only if sigv4_sign sorts to
  // content-type, host, x-amz-date.
  const std::vector<std::pair<std::string, std::string>> iam_headers_2015 = {
      {"x-amz-date", "20150830T123600Z"},
      {"host", "iam.amazonaws.com"},
      {"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
  const PublishedExample examples[] = {
      {"iam POST, 2011",
       {"POST", "/", "", iam_headers_2011, "Action=ListUsers&Version=2010-05-08"},
       {"20110909T233600Z", "us-east-1", "iam"},
       "98f1d889fec4f4421adc522bab0ce1f82e6929c262ed15e5a94c90efd1e3b0e7",
       "ced6826de92d2bdeed8f846f0bf508e8559e98e4b0199114b84c54174deb456c"},
      {"iam GET, 2015 (headers given unsorted)",
       {"GET", "/", "Action=ListUsers&Version=2010-05-08", iam_headers_2015, ""},
       {"20150830T123600Z", "us-east-1", "iam"},
       "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  const SigV4Key key{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  for (const auto& e : examples) {
    SCOPED_TRACE(e.name);
    const SigV4Signature s = sigv4_sign(e.request, e.scope, key);
    // The derived key is compared on its own, so a failure shows whether key derivation or the
    // text being signed went wrong.
    EXPECT_EQ(s.signing_key_hex, e.signing_key);
    EXPECT_EQ(s.signature, e.signature);
    EXPECT_EQ(s.authorization, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + e.scope.amz_date.substr(0, 8) +
                                   "/us-east-1/iam/aws4_request, SignedHeaders=content-type;host;x-amz-date, "
                                   "Signature=" + e.signature);
  }
}

TEST(SigV4, ModelIdsWithAColonAreEncodedOnceOnTheWireAndTwiceWhenSigned) {
  const SigV4Path path = sigv4_path({"model", "us.anthropic.claude-v2:1", "converse-stream"});
  EXPECT_EQ(path.wire, "/model/us.anthropic.claude-v2%3A1/converse-stream");
  EXPECT_EQ(path.canonical, "/model/us.anthropic.claude-v2%253A1/converse-stream");
  // The ü is the two UTF-8 bytes C3 BC, each escaped on its own; the tilde stays as it is and the
  // slash does not.
  EXPECT_EQ(sigv4_uri_encode("a b/~ü"), "a%20b%2F~%C3%BC");
}

// The second frame is an exception, which the reader must deliver as an ordinary message rather
// than as an error of its own.
std::string two_frames() {
  return event_stream_frame({{":message-type", "event"}, {":event-type", "contentBlockDelta"}},
                            R"({"delta":{"text":"Hel"}})") +
         event_stream_frame({{":message-type", "exception"}, {":exception-type", "throttlingException"}},
                            R"({"message":"slow"})");
}

TEST(EventStream, FramesSplitAtEveryByteGiveTheSameMessages) {
  const std::string body = two_frames();
  // Both ends are included: at 0 and at body.size() one of the two pieces is empty, and feeding
  // nothing must change nothing.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    EventStreamReader reader;
    std::vector<EventStreamMessage> out;
    ASSERT_FALSE(reader.feed(std::string_view(body).substr(0, cut), out));
    ASSERT_FALSE(reader.feed(std::string_view(body).substr(cut), out));
    ASSERT_EQ(out.size(), 2u) << "cut at " << cut;
    EXPECT_FALSE(reader.mid_frame());
    EXPECT_EQ(*out[0].header(":event-type"), "contentBlockDelta");
    EXPECT_EQ(out[0].payload, R"({"delta":{"text":"Hel"}})");
    EXPECT_EQ(*out[1].header(":message-type"), "exception");
    EXPECT_EQ(*out[1].header(":exception-type"), "throttlingException");
  }
  // One byte at a time.
  EventStreamReader reader;
  std::vector<EventStreamMessage> out;
  for (char c : body) ASSERT_FALSE(reader.feed(std::string_view(&c, 1), out));
  EXPECT_EQ(out.size(), 2u);
}

TEST(EventStream, DamagedFramesAreRefused) {
  const std::string good = event_stream_frame({{":message-type", "event"}}, "{}");
  // Flips the lowest bit of one byte. A frame is a 4-byte total length, a 4-byte headers length, a
  // 4-byte prelude CRC, headers, payload and a 4-byte message CRC, so 3 hits the total length, 9
  // the prelude CRC, size - 6 the opening brace of the payload and size - 1 the message CRC.
  auto flip = [&](std::size_t at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    return bad;
  };
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"prelude CRC", flip(9), "event-stream prelude checksum mismatch"},
      {"total length changed", flip(3), "event-stream prelude checksum mismatch"},
      {"payload byte", flip(good.size() - 6), "event-stream message checksum mismatch"},
      {"message CRC", flip(good.size() - 1), "event-stream message checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamReader reader;
    std::vector<EventStreamMessage> out;
    auto error = reader.feed(c.body, out);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error);
    EXPECT_TRUE(out.empty());
  }
}

TEST(EventStream, AFrameClaimingMoreThanTheCapIsRefusedBeforeItIsRead) {
  // A prelude with a correct CRC that announces 2 GiB: refused at once,
  // without waiting for (or holding) the bytes it claims.
  std::string prelude = {char(0x80), 0, 0, 0, 0, 0, 0, 0};
  // The length bytes 80 00 00 00 are 2147483648. The CRC has to be right, or the reader would
  // report a checksum mismatch instead of the range error; it is appended high byte first.
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(prelude.data()), 8);
  for (int shift : {24, 16, 8, 0}) prelude += static_cast<char>((crc >> shift) & 0xff);
  EventStreamReader reader;
  std::vector<EventStreamMessage> out;
  auto error = reader.feed(prelude, out);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "event-stream frame length 2147483648 out of range");
}

TEST(EventStream, ACutBodyLeavesTheReaderMidFrame) {
  const std::string body = two_frames();
  EventStreamReader reader;
  std::vector<EventStreamMessage> out;
  // Dropping 5 bytes removes the second frame's 4-byte CRC and its last payload byte. The reader
  // returns no error for that, so a caller has to ask mid_frame() once the body ends.
  ASSERT_FALSE(reader.feed(std::string_view(body).substr(0, body.size() - 5), out));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(reader.mid_frame());
}

}  // namespace
