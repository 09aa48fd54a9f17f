// Stream decoders fed recorded bodies: the provider's events mapped to
// stream items, the same items however the body is split, and a body that
// ends without its end marker reported as a dropped connection.
#include <gtest/gtest.h>

#include "nuvix_providers/stream_decoders.hpp"

namespace {

using namespace nuvix_ai;
using namespace nuvix_providers;

// Runs hand-written reply bodies through the Anthropic, OpenAI and Ollama decoders and compares
// the resulting items as short strings. A body goes through run to decode_body, which feeds it in
// pieces, and each item is then rendered here. "error(...)" stands for an item that holds a
// transport error, "stream_error(...)" for an error event the provider sent. Decoders keep state
// such as open tool calls, usage and whether they are done, so each run gets a new one. Tests of a
// failed read call feed and fail themselves.
std::string describe(const StreamItem& item) {
  if (!item) return "error(" + item.error().message + ")";
  // Usage prints input, output, total and cache-read tokens in that order. Done prints the stop
  // reason as its enum number, so reordering StopReason changes the expected strings, then the
  // output tokens or "-" when it carries no usage.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // Each branch is compiled for its own event type alone. The last else takes what remains
        // and needs message and kind, so a new event type without them fails to compile until it
        // gets a branch.
        if constexpr (std::is_same_v<T, TextDelta>) return "text(" + e.text + ")";
        else if constexpr (std::is_same_v<T, ToolUseStart>) return "tool_start(" + e.id + "," + e.name + ")";
        else if constexpr (std::is_same_v<T, ToolInputDelta>) return "tool_input(" + e.id + "," + e.partial_json + ")";
        else if constexpr (std::is_same_v<T, ToolUseEnd>) return "tool_end(" + e.id + ")";
        else if constexpr (std::is_same_v<T, ThinkingStart>) return "thinking_start(" + std::to_string(e.index) + ")";
        else if constexpr (std::is_same_v<T, ThinkingDelta>) return "thinking(" + e.text + ")";
        else if constexpr (std::is_same_v<T, ThinkingEnd>) return "thinking_end(" + std::to_string(e.index) + ")";
        else if constexpr (std::is_same_v<T, Usage>)
          return "usage(" + std::to_string(e.usage.input_tokens) + "," + std::to_string(e.usage.output_tokens) + "," +
                 std::to_string(e.usage.total_tokens) + "," + std::to_string(e.usage.cache_read_tokens) + ")";
        else if constexpr (std::is_same_v<T, Done>)
          return "done(" + std::to_string(static_cast<int>(e.response.stop_reason)) + "," +
                 (e.response.usage ? std::to_string(e.response.usage->output_tokens) : std::string("-")) + ")";
        else return "stream_error(" + e.message + "|" + e.kind.value_or("") + ")";
      },
      *item);
}

std::vector<std::string> run(BodyDecoder& d, std::string_view body, std::size_t piece = 0) {
  std::vector<std::string> out;
  for (const auto& item : decode_body(d, body, piece)) out.push_back(describe(item));
  return out;
}

using Lines = std::vector<std::string>;

// The test of cut bodies uses the first 200 bytes of this text, so a change to the first events
// moves its cut. The delta with index 9 belongs to no open block on purpose.
const std::string anthropic_body =
    "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":10,\"output_tokens\":1,\"cache_read_input_tokens\":2}}}\n\n"
    "event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"thinking\"}}\n\n"
    "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"hm\"}}\n\n"
    "event: content_block_stop\ndata: {\"index\":0}\n\n"
    "event: content_block_start\ndata: {\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"a\",\"name\":\"f\"}}\n\n"
    "event: content_block_delta\ndata: {\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"x\\\":\"}}\n\n"
    "event: content_block_delta\ndata: {\"index\":9,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"1}\"}}\n\n"
    "event: content_block_stop\ndata: {\"index\":1}\n\n"
    "event: ping\ndata: {}\n\n"
    "event: error\ndata: {\"error\":\"overloaded\"}\n\n"
    "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"max_tokens\"},\"usage\":{\"output_tokens\":7}}\n\n"
    "event: message_stop\ndata: {}\n\n";

TEST(NuvixAnthropicStream, MapsEventsTheSameForEverySplit) {
  // The total is 10 + 1 = 11, with the 2 cached tokens left out. The delta for index 9 is kept
  // with an empty id, and the ping yields nothing. An error event does not end this stream:
  // message_delta still sets the stop reason and replaces the output count 1 with 7, which shows
  // in done without a second usage item.
  const Lines expected = {"usage(10,1,11,2)", "thinking_start(0)", "thinking(hm)", "thinking_end(0)", "tool_start(a,f)",
                          "tool_input(a,{\"x\":)", "tool_input(,1})", "tool_end(a)",
                          "stream_error(unknown_error: Unknown error|unknown_error)", "done(1,7)"};
  // A piece of one byte cuts inside names, escapes and line ends, so the decoder has to hold
  // unfinished lines between feeds.
  for (std::size_t piece : {0, 1, 2, 3, 7, 64}) {
    auto d = anthropic_stream_decoder();
    EXPECT_EQ(run(*d, anthropic_body, piece), expected) << piece;
  }
}

TEST(NuvixAnthropicStream, EndsAndMarkers) {
  auto only_stop = anthropic_stream_decoder();
  // An event needs a data line to be dispatched at all: a bare name is dropped.
  EXPECT_EQ(run(*only_stop, "event: message_stop\ndata: {}\n\n"), (Lines{"done(0,-)"}));
  // A count of zero with no message_start before it leaves done without usage.
  auto zero = anthropic_stream_decoder();
  EXPECT_EQ(run(*zero, "event: message_delta\ndata: {\"usage\":{\"output_tokens\":0}}\n\nevent: message_stop\ndata: {}\n\n"),
            (Lines{"done(0,-)"}));
  // The first two events take 198 bytes, so the cut falls two bytes into the third. The thinking
  // block stays open: no thinking_end is made up before the error.
  auto cut = anthropic_stream_decoder();
  EXPECT_EQ(run(*cut, anthropic_body.substr(0, 200)),
            (Lines{"usage(10,1,11,2)", "thinking_start(0)",
                   "error(anthropic: connection closed before the end of the reply)"}));
  auto read_fail = anthropic_stream_decoder();
  std::deque<StreamItem> out;
  // A message_start without usage yields no item, so the one item counted below comes from fail.
  read_fail->feed("event: message_start\ndata: {}\n\n", out);
  read_fail->fail("connection reset", out);
  // Has to stop the test here, because back() on an empty deque is undefined.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(describe(out.back()), "error(sse read: connection reset)");
  EXPECT_TRUE(read_fail->done());
}

TEST(NuvixOpenAiStream, MapsChunks) {
  // Empty content gives text(), null content gives nothing. The call at index 1 has no function
  // name and is not started, and the one at index 3 was never opened, so its input has an empty
  // id. The chunk that is not JSON is skipped.
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":null,\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"function\":{\"name\":\"f\",\"arguments\":\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{}\"}},{\"index\":1,\"id\":\"x\"}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":3,\"function\":{\"arguments\":\"z\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":null}]}\n\n"
      "data: {not json}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":20,\"total_tokens\":120,"
      "\"prompt_tokens_details\":{\"cached_tokens\":30}}}\n\n"
      "data:  [DONE] \n\n"
      "data: [done]\n\n"
      "data: [DONE]\n\n";
  auto d = openai_stream_decoder();
  // Input tokens are the prompt without its cached part: 100 - 30 = 70. The stop reason is held
  // until an end marker, and the later null does not clear it. Three marker lines give two done
  // items, the second with neither stop reason nor usage, so both are reset once delivered.
  EXPECT_EQ(run(*d, body, 5), (Lines{"text()", "tool_start(call_1,f)", "tool_input(call_1,{})", "tool_input(,z)",
                                     "usage(70,20,120,30)", "done(2,20)", "done(0,-)"}));
  auto unmarked = openai_stream_decoder();
  EXPECT_EQ(run(*unmarked, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"),
            (Lines{"text(a)", "error(openai: connection closed before the end of the reply)"}));
}

// The forms in which OpenAI-compatible services report a failure inside the
// stream; each ends the stream with the error event and nothing after it.
TEST(NuvixOpenAiStream, ServerErrorInTheStreamEndsIt) {
  const std::string before = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  // Text and an end marker after the failure: if decoding went on, "text(b)" or a done item would
  // show up in the list.
  const std::string after = "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\ndata: [DONE]\n\n";
  struct Case {
    std::string chunk;
    std::string item;
  };
  // The kind is the code, as text even when it is the number 502, or the type when the code is
  // null, and otherwise "unknown_error". A plain string serves as the message. In the second case
  // the error wins over the choices beside it, so their empty content gives no text().
  const Case cases[] = {
      {R"({"error":{"message":"boom","type":"server_error","param":null,"code":null}})",
       "stream_error(server_error: boom|server_error)"},
      {R"({"id":"x","error":{"code":502,"message":"Provider returned error"},)"
       R"("choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}]})",
       "stream_error(502: Provider returned error|502)"},
      {R"({"error":{"code":"rate_limit_exceeded","message":"slow down"}})",
       "stream_error(rate_limit_exceeded: slow down|rate_limit_exceeded)"},
      {R"({"error":"plain text"})", "stream_error(unknown_error: plain text|unknown_error)"},
      {R"({"error":{}})", "stream_error(unknown_error: Unknown error|unknown_error)"},
  };
  for (const Case& c : cases) {
    auto d = openai_stream_decoder();
    EXPECT_EQ(run(*d, before + "data: " + c.chunk + "\n\n" + after, 7), (Lines{"text(a)", c.item})) << c.chunk;
    EXPECT_TRUE(d->done());
  }
  auto null_error = openai_stream_decoder();  // "error": null is no error
  EXPECT_EQ(run(*null_error, "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DONE]\n\n"),
            (Lines{"text(a)", "done(0,-)"}));
  // After the reply's end marker a failed read of the rest of the body is
  // no second outcome; before it, it is the outcome.
  auto after_done = openai_stream_decoder();
  std::deque<StreamItem> out;
  after_done->feed(before + "data: [DONE]\n\n", out);
  after_done->fail("connection reset", out);
  // The text and the done item; fail added nothing.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(after_done->done());
  auto before_done = openai_stream_decoder();
  // The deque still holds the two items of the decoder before, which would upset the count below.
  out.clear();
  before_done->feed(before, out);
  before_done->fail("connection reset", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(describe(out.back()), "error(sse read: connection reset)");
}

TEST(NuvixOllamaStream, MapsLinesAndStopsAtDone) {
  // One JSON object per line. The blank line and "keep-alive" are skipped, and so is the line
  // after "done": true.
  const std::string body =
      "{\"model\":\"llama\",\"message\":{\"thinking\":\"t\",\"content\":\"He\"},\"done\":false}\n"
      "\n"
      "keep-alive\n"
      "{\"message\":{\"content\":\"llo\"},\"done\":false}\n"
      "{\"message\":{\"content\":\"\",\"tool_calls\":[{\"id\":\"k\",\"function\":{\"name\":\"f\",\"arguments\":{\"city\":\"Oslo\"}}},"
      "{\"id\":\"j\",\"function\":{\"name\":\"g\"}}]},\"done\":false}\n"
      "{\"message\":{\"content\":\"\"},\"done\":true,\"prompt_eval_count\":12,\"eval_count\":5}\n"
      "{\"message\":{\"content\":\"after\"}}\n";
  auto d = ollama_stream_decoder("default");
  // Empty content gives no text item here. A tool call arrives whole and is spread over start,
  // input and end, with {} for the missing arguments. No done_reason is sent, yet the stop reason
  // is 2, as for OpenAI's "tool_calls", because calls were seen. The total is 12 + 5 = 17.
  EXPECT_EQ(run(*d, body, 3),
            (Lines{"thinking(t)", "text(He)", "text(llo)", "tool_start(k,f)", "tool_input(k,{\"city\":\"Oslo\"})",
                   "tool_end(k)", "tool_start(j,g)", "tool_input(j,{})", "tool_end(j)", "usage(12,5,17,0)", "done(2,5)"}));
  auto cut = ollama_stream_decoder("default");
  // The last line has no line end and is not complete JSON, so it yields no item before the error.
  EXPECT_EQ(run(*cut, "{\"message\":{\"content\":\"He\"}}\n{\"message\""),
            (Lines{"text(He)", "error(ollama: connection closed before the end of the reply)"}));
  auto failed = ollama_stream_decoder("default");
  // An error line ends the stream, so the done line after it is ignored. The kind prints as empty.
  EXPECT_EQ(run(*failed, "{\"message\":{\"content\":\"He\"}}\n{\"error\":\"out of memory\"}\n{\"done\":true}\n", 4),
            (Lines{"text(He)", "stream_error(out of memory|)"}));
  auto length = ollama_stream_decoder("default");
  // Decoded without run, because describe does not show the model.
  auto items = decode_body(*length, "{\"done\":true,\"done_reason\":\"length\"}\n");
  ASSERT_EQ(items.size(), 2u);
  const auto& done = std::get<Done>(*items.back());
  EXPECT_EQ(done.response.stop_reason, StopReason::MaxTokens);
  // The line names no model, so the name given to the decoder is used.
  EXPECT_EQ(done.response.model, "default");
  // Unlike the Anthropic decoder, this one reports usage even when the counts are missing, as
  // zeros.
  EXPECT_EQ(describe(items.front()), "usage(0,0,0,0)");
}

}  // namespace
