// Floats kept as 32-bit values are written in their own shortest form, so a
// record's 0.8 reads 0.8 in its file and reads back as the same float.
#include "records/json_record.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace tolvane::records {
namespace {

TEST(Float32Json, WritesTheShortestFormOfTheFloat) {
  const std::pair<float, std::string_view> cases[] = {
      {0.8f, "0.8"},
      {0.15f, "0.15"},
      {-0.08f, "-0.08"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::write(float32_json(value), json::Layout::Compact), text);
}

TEST(Float32Json, EveryFiniteFloatReadsBackTheSame) {
  std::mt19937 bits(7);
  for (int i = 0; i < 100000; ++i) {
    std::uint32_t word = bits();
    float value = 0;
    std::memcpy(&value, &word, sizeof value);
    if (!std::isfinite(value)) continue;
    auto back = json::read(json::write(float32_json(value), json::Layout::Compact));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<float>(), value) << word;
  }
}

}  // namespace
}  // namespace tolvane::records
