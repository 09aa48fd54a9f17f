// The summary, forced-reply and memory readers: which object of a chatty
// reply counts, and how leniently its flag and score are read.
#include "daemon/gate_verdicts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::daemon {
namespace {

// The last object that has the key decides alone. When its value is no string, as with 3 after
// "good", the result is empty and the earlier text does not come back; an object without the key,
// such as {"other": 1}, displaces nothing. Text is trimmed and a blank one counts as none. The
// same key twice within one object also gives none, and a brace inside a string does not end the
// object.
TEST(GateVerdicts, SummaryTakesTheLastObjectWithTheKey) {
  struct Row {
    std::string reply;
    std::optional<std::string> summary;
  };
  for (const Row& row : std::vector<Row>{
           {R"(Sure. {"summary": "  we fixed the build  "} done)", "we fixed the build"},
           {R"({"summary": "old"} then {"summary": "new"})", "new"},
           {R"({"summary": "good"} {"summary": 3})", std::nullopt},
           {R"({"summary": " \n\t "})", std::nullopt},
           {R"({"summary": "kept"} {"other": 1})", "kept"},
           {R"({"summary": "a {brace} in \"text\""})", "a {brace} in \"text\""},
           {R"({"summary": "x", "summary": "y"})", std::nullopt},
           {"{ only an opening brace", std::nullopt},
           {R"({"summary": tru})", std::nullopt},
           {"no json at all", std::nullopt}}) {
    SCOPED_TRACE(row.reply);
    EXPECT_EQ(read_summary_verdict(row.reply), row.summary);
  }
}

// Strings are compared trimmed and without regard to case, so "Respond " and " FORCE" are true
// while "no" and "" are false. Any number but zero is true, and 0.5 shows that it is not cut to an
// integer first. An array, object or null gives no verdict at all, even after an earlier readable
// flag. A reason that is no string becomes empty; one that is a string keeps its blanks, as "
// later " does.
TEST(GateVerdicts, ForceReadsItsFlagLeniently) {
  struct Row {
    std::string reply;
    std::optional<bool> force;
    std::string reason;
  };
  for (const Row& row : std::vector<Row>{
           {R"(I think {"force": true, "reason": "a direct question"} yes)", true, "a direct question"},
           {R"({"force": "Respond "})", true, ""},
           {R"({"force": " FORCE"})", true, ""},
           {R"({"force": "no"})", false, ""},
           {R"({"force": ""})", false, ""},
           {R"({"force": 0.5, "reason": 7})", true, ""},
           {R"({"force": 0})", false, ""},
           {R"({"force": []})", std::nullopt, ""},
           {R"({"force": null})", std::nullopt, ""},
           {R"({"force": true} {"force": {}})", std::nullopt, ""},
           {R"({"force": false} {"force": true, "reason": " later "})", true, " later "},
           {R"({"speak": true})", std::nullopt, ""}}) {
    SCOPED_TRACE(row.reply);
    const auto verdict = read_force_verdict(row.reply);
    // Presence is compared first, so the dereferences below are reached only when both sides hold
    // a value.
    ASSERT_EQ(verdict.has_value(), row.force.has_value());
    if (!verdict) continue;
    EXPECT_EQ(verdict->force, *row.force);
    EXPECT_EQ(verdict->reason, row.reason);
  }
}

// A flag that is present but of an unreadable type, null or an array, means keep. A string is
// readable, so "maybe" means false, and a reply without the key gives no verdict.
TEST(GateVerdicts, MemoryFailsOpenOnAnUnreadableFlag) {
  struct Row {
    std::string reply;
    std::optional<bool> keep;
    // The salience expected when the reply gives none or one that can't be read. The last two rows
    // leave it at this default because it is not compared without a verdict.
    float salience = 0.4f;
  };
  // Numbers, also as padded strings, are clamped to 0 through 1: 7 gives 1 and -3 gives 0. "nan"
  // and "inf" give 0, so infinity is not clamped to 1, whereas "high", null and "1e999" fall back
  // to 0.4.
  for (const Row& row : std::vector<Row>{
           {R"({"keep": false} and {"keep": true, "salience": 0.9})", true, 0.9f},
           {R"({"keep": true, "salience": 0.9} and {"keep": false})", false, 0.4f},
           {R"({"keep": null})", true, 0.4f},
           {R"({"keep": ["yes"], "salience": "0.7"})", true, 0.7f},
           {R"({"keep": "maybe"})", false, 0.4f},
           {R"({"keep": " Keep ", "salience": " 0.25 "})", true, 0.25f},
           {R"({"keep": 1, "salience": 7})", true, 1.0f},
           {R"({"keep": 1, "salience": -3})", true, 0.0f},
           {R"({"keep": 1, "salience": "high"})", true, 0.4f},
           {R"({"keep": 1, "salience": "nan"})", true, 0.0f},
           {R"({"keep": 1, "salience": "inf"})", true, 0.0f},
           {R"({"keep": 1, "salience": null})", true, 0.4f},
           {R"({"keep": 1, "salience": "1e999"})", true, 0.4f},
           {R"({"salience": 0.9})", std::nullopt},
           {"{ only an opening brace", std::nullopt}}) {
    SCOPED_TRACE(row.reply);
    const auto verdict = read_memory_verdict(row.reply);
    ASSERT_EQ(verdict.has_value(), row.keep.has_value());
    if (!verdict) continue;
    EXPECT_EQ(verdict->keep, *row.keep);
    EXPECT_FLOAT_EQ(verdict->salience, row.salience);
  }
  EXPECT_EQ(read_memory_verdict(R"({"keep": true, "reason": "a name"})")->reason, "a name");
}

}  // namespace
}  // namespace tolvane::daemon
