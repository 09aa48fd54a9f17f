// Utility operations over the chat records.
#include "nuvix_ai/records.hpp"

#include <gtest/gtest.h>


namespace {

using namespace nuvix_ai;

// Exercises the message readers, the cache marker, base64 and the schema writers with small values
// built in place. The marker is tested both through its writer and with hand-made JSON that the
// writer would not produce. Schemas are compared as dumped text, which pins down the keys left out
// as well as those written.
TEST(NuvixRecords, MessageTextAndParts) {
  const AiMessage user = AiMessage::user_parts({TextPart{"a"}, ImagePart{"x", "image/png"}, TextPart{"b"}});
  EXPECT_EQ(message_text(user), "ab");
  const AiMessage tool = AiMessage::tool("t1", "result", true);
  // The tool message does hold "result", but not as message text.
  EXPECT_EQ(message_text(tool), "");
  const auto parts = message_parts(tool);
  ASSERT_EQ(parts.size(), 1u);
  const auto& r = std::get<ToolResultPart>(parts[0]);
  EXPECT_EQ(r.tool_use_id, "t1");
  EXPECT_TRUE(r.is_error);

  AiResponse response;
  response.content = {TextPart{"x"}, ThinkingPart{"t1"}, ToolUsePart{"i", "n", "{}"}, ThinkingPart{"t2"}};
  // The order of the thinking parts is kept although a tool call lies between them.
  EXPECT_EQ(response_thinking_parts(response), (std::vector<std::string_view>{"t1", "t2"}));
  const auto tools = tool_use_parts(response.content);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "n");
}

TEST(NuvixRecords, CacheControlMarkers) {
  AiMessage m = with_cache_control(AiMessage::user("x"), CacheControl::OneHour);
  EXPECT_EQ(message_cache_control(m), CacheControl::OneHour);
  // The second call must replace the OneHour marker set above.
  m = with_cache_control(std::move(m), CacheControl::Ephemeral);
  EXPECT_EQ(message_cache_control(m), CacheControl::Ephemeral);
  // A bare string is refused while a one-element array is accepted, and unknown keys beside type
  // do no harm.
  const std::pair<Json, std::optional<CacheControl>> cases[] = {
      {Json{{"type", "ephemeral"}, {"extra", 1}}, CacheControl::Ephemeral},
      {Json{{"type", "other"}}, std::nullopt},
      {Json("ephemeral"), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array({"one_hour"}), CacheControl::OneHour},
  };
  for (const auto& [value, expected] : cases) {
    AiMessage msg = AiMessage::user("x");
    msg.options["cacheControl"] = value;
    EXPECT_EQ(message_cache_control(msg), expected) << value.dump();
  }
}

TEST(NuvixRecords, Base64) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  // The length is given because the last byte is zero and would otherwise end the string.
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(NuvixRecords, SchemaJson) {
  ToolInputSchema empty;
  // Empty properties and required leave no keys behind.
  EXPECT_EQ(schema_to_json(empty).dump(), R"({"type":"object"})");
  ToolInputSchema s;
  s.description = "d";
  s.additional_properties = false;
  PropertySchema item{"string"};
  PropertySchema list{"array"};
  list.items.push_back(item);
  // Set but empty, so the output must show "enum":[]; the same goes for properties and required of
  // nested.
  list.enum_values = std::vector<std::string>{};
  PropertySchema nested{"object"};
  nested.properties = std::map<std::string, PropertySchema>{};
  nested.required = std::vector<std::string>{};
  nested.default_value = Json{{"k", 1}};
  s.properties = {{"list", list}, {"nested", nested}};
  s.required = {"list"};
  // Keys come out in alphabetical order, not in the order the writer sets them.
  EXPECT_EQ(schema_to_json(s).dump(),
            R"({"additionalProperties":false,"description":"d","properties":{"list":{"enum":[],"items":{"type":"string"},)"
            R"("type":"array"},"nested":{"default":{"k":1},"properties":{},"required":[],"type":"object"}},)"
            R"("required":["list"],"type":"object"})");
}

}  // namespace
