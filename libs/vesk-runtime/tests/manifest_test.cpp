// The manifest: strict reading (both forms, defaults, skipped keys, types,
// repeats, depth, trailing text), capability words and every validation
// rule with its exact text.
#include "vesk/manifest.hpp"

#include <gtest/gtest.h>

#include "abi.hpp"

namespace vesk {
namespace {

// A failed read is recorded but does not stop the test: the caller goes on with a default
// Manifest, so later checks compare against defaults instead of dereferencing a failed result.
Manifest read_ok(std::string_view text) {
  auto m = read_manifest(text);
  EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().message);
  return m ? *m : Manifest{};
}

// The mirror of read_ok. If the text is read after all, the result is an empty string, so a caller
// that searches it for a message part fails as well.
std::string read_error(std::string_view text) {
  auto m = read_manifest(text);
  EXPECT_FALSE(m) << text;
  return m ? "" : m.error().message;
}

TEST(ManifestRead, EmptyMapAndEmptyArrayGiveTheDefaultRecord) {
  // The third text has blanks and a line break around and inside the brackets; whitespace after
  // the value does not count as trailing text.
  for (std::string_view text : {"{}", "[]", " [ ] \n "}) {
    Manifest m = read_ok(text);
    EXPECT_EQ(m.slug, "");
    EXPECT_EQ(m.abi_version, "vesk-abi/1");
    EXPECT_TRUE(m.capabilities.empty());
    // An absent block stays unset instead of becoming an empty one. The chain is true as soon as
    // one of the seven is set, so a single expectation covers them all.
    EXPECT_FALSE(m.description || m.storage || m.canvas || m.limits || m.mounts || m.server_module || m.host_calls);
  }
}

TEST(ManifestRead, TheTimerManifestReadsInBothForms) {
  // The map names its values, so order is free and optional keys may be left out. It also holds
  // `agent`, which the record does not know, with mixed and nested content that the reader has to
  // step over.
  const std::string_view map = R"({"slug":"timer","version":"0.1.1","title":"Timer","description":"A shared countdown.",
    "author":"dravik","abiVersion":"vesk-abi/1","runtimeKind":"core-wasm",
    "capabilities":["CANVAS","INPUT_POINTER","STORAGE_KV"],"storage":{"kv":"room"},
    "canvas":{"width":720,"height":420,"aspect":"12:7"},"brand":{"icon":"data:image/svg+xml;base64,AA=="},
    "limits":{"maxMemoryMb":16,"maxFuel":2000000},"mounts":[{"kind":"pin","label":"Timer","desc":"A countdown"}],
    "agent":{"live":true,"guide":[1,{"deep":[[[]]]}]}})";
  // The array goes by position, so nulls hold the places of unset fields: a mount's desc is its
  // seventh value, behind four nulls. Nested records may use this form too. The list has 15 values
  // where the record takes up to 16 (see Refusals), so the tail may be left out.
  const std::string_view array = R"(["timer","0.1.1","Timer","A shared countdown.","dravik","vesk-abi/1","core-wasm",
    ["CANVAS","INPUT_POINTER","STORAGE_KV"],null,null,["room"],[720,420,"12:7"],["data:image/svg+xml;base64,AA=="],
    [16,2000000],[["pin","Timer",null,null,null,null,"A countdown"]]])";
  for (std::string_view text : {map, array}) {
    Manifest m = read_ok(text);
    EXPECT_EQ(m.slug, "timer");
    EXPECT_EQ(m.author, "dravik");
    EXPECT_EQ(m.capabilities.size(), 3u);
    // ASSERT rather than EXPECT, because the lines below dereference these blocks and the test
    // must stop here if one is unset.
    ASSERT_TRUE(m.storage && m.canvas && m.limits && m.mounts && m.brand);
    EXPECT_EQ(m.storage->kv, "room");
    EXPECT_EQ(m.canvas->width, 720);
    EXPECT_EQ(m.canvas->aspect, "12:7");
    EXPECT_EQ(m.limits->max_fuel, 2000000);
    EXPECT_EQ((*m.mounts)[0].kind, "pin");
    EXPECT_EQ((*m.mounts)[0].desc, "A countdown");
    EXPECT_FALSE(m.host_calls || m.server_module);
    EXPECT_TRUE(validate_manifest(m).empty());
  }
}

TEST(ManifestRead, ValuesAndTheirTypes) {
  // Null and an empty block differ: `description` and `brand` given as null stay unset, while
  // `canvas` given as {} is set, with defaults inside. The mounts list mixes a map and an array.
  // The last verb is 2^64-1, which must pass as free JSON although it would not fit a signed
  // 64-bit field.
  Manifest m = read_ok(R"({"description":null,"canvas":{},"limits":{"maxFuel":null},"mounts":[{},["pin"]],
                          "canvas2":5,"serverModule":{"verbs":["go",1.5,18446744073709551615]},"brand":null})");
  EXPECT_FALSE(m.description);
  ASSERT_TRUE(m.canvas);
  EXPECT_EQ(m.canvas->width, 0);
  EXPECT_FALSE(m.canvas->aspect);
  ASSERT_TRUE(m.limits);
  EXPECT_FALSE(m.limits->max_fuel || m.limits->max_memory_mb);
  ASSERT_TRUE(m.mounts);
  EXPECT_EQ((*m.mounts)[0].kind, "");
  EXPECT_EQ((*m.mounts)[1].kind, "pin");
  EXPECT_FALSE((*m.mounts)[1].label);
  ASSERT_TRUE(m.server_module);
  // serverModule is kept as plain JSON, so a verb that is no string survives reading; judging the
  // content is left to validate_manifest.
  EXPECT_EQ((*m.server_module)["verbs"][1], 1.5);
  EXPECT_FALSE(m.brand);
  // Reading checks the type and not the range, so a negative width arrives unchanged.
  EXPECT_EQ(read_ok(R"({"canvas":{"width":-1}})").canvas->width, -1);
  // Null leaves the block unset; it is not stored as a JSON null, which would make the optional
  // count as set.
  EXPECT_FALSE(read_ok(R"({"serverModule":null})").server_module);
}

TEST(ManifestRead, Refusals) {
  // The part is searched for inside the message, so the position text around it need not be
  // spelled out. The numeric cases sit on the edges: 9223372036854775808 is 2^63, one above the
  // signed 64-bit maximum, and -9223372036854775809 is one below the minimum. 7.2e2 equals 720 but
  // is written as a floating point number, so it is refused. A repeated key is refused even when
  // its first value was null, so having seen the key is what counts, not having a value.
  struct Case {
    std::string_view text;
    std::string_view message_part;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"", "end of input"},
      {"5", "expected struct Manifest"},
      {"null", "invalid type: null, expected struct Manifest"},
      {R"({"slug":null})", "invalid type: null, expected a string"},
      {R"({"capabilities":null})", "expected a list"},
      {R"({"capabilities":"CANVAS"})", "invalid type: string \"CANVAS\", expected a list"},
      {R"({"slug":"a","slug":"a"})", "duplicate field `slug`"},
      {R"({"description":null,"description":"x"})", "duplicate field `description`"},
      {R"({"canvas":{"width":720.0}})", "invalid type: floating point `720.0`, expected a 64-bit signed integer"},
      {R"({"canvas":{"width":7.2e2}})", "expected a 64-bit signed integer"},
      {R"({"canvas":{"width":9223372036854775808}})", "integer `9223372036854775808` out of range"},
      {R"({"limits":{"maxFuel":-9223372036854775809}})", "out of range"},
      {R"({"canvas":5})", "expected struct CanvasSpec"},
      {R"({"mounts":[5]})", "expected struct Mount"},
      {R"({"storage":"room"})", "expected struct Storage"},
      {R"({"canvas":[1,2,"a",4]})", "invalid length 4, expected struct CanvasSpec with 3 elements"},
      {R"(["a","1","t",null,null,"v",null,[],null,null,null,null,null,null,null,null,17])", "with 16 elements"},
      {"{} {}", "end of input"},
      {"{},", "end of input"},
      {R"({"slug":"a",})", "syntax error"},
  };
  for (const auto& c : cases) {
    std::string message = read_error(c.text);
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.text << " → " << message;
    EXPECT_NE(message.find("line "), std::string::npos) << message;
  }
  // The error names where: the repeated key is on line 3.
  auto repeated = read_manifest("{\n\"slug\": \"a\",\n \"slug\": \"b\"}");
  // The error is read below, so the test has to stop here if the text was accepted.
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().line, 3u);
  EXPECT_EQ(repeated.error().column, 2u);
  // A second unknown key is no error.
  read_ok(R"({"agent":1,"agent":2})");
}

TEST(ManifestRead, DepthCountsOnlyTheRecordsValues) {
  // Builds n nested empty arrays: deep(3) gives [[[]]].
  auto deep = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // 500 arrays under an unknown key are skipped whatever their depth.
  read_ok("{\"agent\":" + deep(500) + "}");
  // The manifest object is level 1: serverModule may open 126 more, not 127.
  read_ok("{\"serverModule\":" + deep(126) + "}");
  // With the manifest object as level 1, 127 arrays make 128 levels, one more than the 127 that
  // were just accepted.
  EXPECT_NE(read_error("{\"serverModule\":" + deep(127) + "}").find("recursion limit"), std::string::npos);
}

TEST(Capabilities, WordsAndSets) {
  // Words are trimmed and upper-cased by Unicode rules before they are compared, so one letter may
  // become two: the sharp s turns into SS and completes POST_MESSAGE. An accented letter keeps its
  // accent and does not match. Some literals are split in two because a hex escape takes in every
  // hex digit after it: without the break, the C of Canvas would join the escape.
  struct Case {
    std::string_view word;
    VeskCapability want;
  } cases[] = {
      {" canvas\t", VeskCapability::Canvas},
      {"\xE2\x80\x83" "Canvas\xC2\xA0", VeskCapability::Canvas},  // em space, no-break space
      {"CANVAS", VeskCapability::Canvas},
      {"set_embed", VeskCapability::SetEmbed},
      {"wallclock", VeskCapability::Wallclock},
      {"\xC4\xB1mage", VeskCapability::Image},                   // dotless i upper-cases to I
      {"po\xC5\xBFt_me\xC3\x9F" "age", VeskCapability::PostMessage},  // long s and sharp s
      {"\xEF\xAC\x86orage_kv", VeskCapability::StorageKv},         // the st ligature
      {"CANVAS_2", VeskCapability::Unknown},
      {"", VeskCapability::Unknown},
      {"canvas,", VeskCapability::Unknown},
      {"c\xC3\xA1nvas", VeskCapability::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(capability_from_name(c.word), c.want) << c.word;

  Manifest m;
  // Two spellings of one word collapse into a single value, the unknown word is dropped without an
  // error, and the result does not follow the declared order: Canvas comes before Wallclock.
  m.capabilities = {"WALLCLOCK", "CANVAS", "wallclock", "LASERS"};
  auto values = manifest_capabilities(m).values();
  EXPECT_EQ(values, (std::vector{VeskCapability::Canvas, VeskCapability::Wallclock}));

  Manifest plain;
  EXPECT_FALSE(declares_server_logic(plain));
  // Either sign is enough here, the block (even an empty one) or the word. Demanding both together
  // is the job of validate_manifest.
  plain.server_module = nlohmann::json::object();
  EXPECT_TRUE(declares_server_logic(plain));
  Manifest with_word;
  with_word.capabilities = {"SERVER_LOGIC"};
  EXPECT_TRUE(declares_server_logic(with_word));
}

// The smallest record without problems; the ABI version already has a supported default. Each case
// below changes a fresh copy, so the problems it lists come from its own change.
Manifest valid() {
  Manifest m;
  m.slug = "a";
  m.version = "0.0.0";
  m.title = "A";
  return m;
}

TEST(ManifestValidation, EachRuleWithItsText) {
  using Problems = std::vector<std::string>;
  // `want` is the complete list in order, so an extra problem fails a case just as a missing one
  // does. Lengths are tested on both sides of the limit: one letter plus 63 more is the longest
  // slug, and 64 more is refused. A version may carry a pre-release or a build part, but not both.
  // Repeated unknown capabilities are listed as often as they occur.
  struct Case {
    // Mostly a label for failure output, but the loop below also picks out the "imageHosts" case
    // by this text, so renaming that case means changing the loop too.
    const char* what;
    std::function<void(Manifest&)> change;
    Problems want;
  } cases[] = {
      {"valid", [](Manifest&) {}, {}},
      {"64-byte slug", [](Manifest& m) { m.slug = "a" + std::string(63, 'b'); }, {}},
      {"65-byte slug", [](Manifest& m) { m.slug = "a" + std::string(64, 'b'); },
       {"slug 'a" + std::string(64, 'b') + "' must match ^[a-z][a-z0-9-]{0,63}$"}},
      {"slug A1", [](Manifest& m) { m.slug = "A1"; }, {"slug 'A1' must match ^[a-z][a-z0-9-]{0,63}$"}},
      {"slug 1a", [](Manifest& m) { m.slug = "1a"; }, {"slug '1a' must match ^[a-z][a-z0-9-]{0,63}$"}},
      {"empty slug", [](Manifest& m) { m.slug = ""; }, {"slug '' must match ^[a-z][a-z0-9-]{0,63}$"}},
      {"semver pre-release", [](Manifest& m) { m.version = "1.2.3-rc.1"; }, {}},
      {"semver build", [](Manifest& m) { m.version = "1.2.3+build.7"; }, {}},
      {"version 1.2", [](Manifest& m) { m.version = "1.2"; }, {"version '1.2' is not semver"}},
      {"version r1.2.3", [](Manifest& m) { m.version = "r1.2.3"; }, {"version 'r1.2.3' is not semver"}},
      {"version blank first", [](Manifest& m) { m.version = " 1.2.3"; }, {"version ' 1.2.3' is not semver"}},
      {"version dash only", [](Manifest& m) { m.version = "1.2.3-"; }, {"version '1.2.3-' is not semver"}},
      {"version both", [](Manifest& m) { m.version = "1.2.3-beta+7"; }, {"version '1.2.3-beta+7' is not semver"}},
      {"blank title", [](Manifest& m) { m.title = " \xE3\x80\x80 "; }, {"title is required"}},
      {"abi 2", [](Manifest& m) { m.abi_version = "vesk-abi/2"; },
       {"abiVersion 'vesk-abi/2' is not supported (host is vesk-abi/1)"}},
      {"capability case", [](Manifest& m) { m.capabilities = {"canvas", " Canvas "}; m.canvas = CanvasSpec{1, 1, {}}; }, {}},
      {"unknown capabilities", [](Manifest& m) { m.capabilities = {"CANVAS", "LASERS", "LASERS"}; m.canvas = CanvasSpec{1, 1, {}}; },
       {"unknown capabilities: [LASERS, LASERS]"}},
      {"canvas width 0", [](Manifest& m) { m.capabilities = {"CANVAS"}; m.canvas = CanvasSpec{0, 5, {}}; },
       {"CANVAS capability requires canvas.width and canvas.height"}},
      {"canvas block without CANVAS", [](Manifest& m) { m.canvas = CanvasSpec{0, 0, {}}; }, {}},
      {"hostCalls without HOST_CALL", [](Manifest& m) { m.host_calls = {{"tolvane:agents.list"}}; },
       {"hostCalls declared but HOST_CALL capability missing"}},
      {"empty hostCalls", [](Manifest& m) { m.host_calls = std::vector<std::string>{}; }, {}},
      {"bad hostCalls", [](Manifest& m) { m.capabilities = {"HOST_CALL"}; m.host_calls = {{"Shell:x", ":x", "a:", "a:b:c", "a-1:b._-"}}; },
       {"hostCalls entry 'Shell:x' must be '<surface>:<verb>'", "hostCalls entry ':x' must be '<surface>:<verb>'",
        "hostCalls entry 'a:' must be '<surface>:<verb>'", "hostCalls entry 'a:b:c' must be '<surface>:<verb>'"}},
      {"imageHosts", [](Manifest& m) {
         m.capabilities = {"IMAGE"};
         // The refused entries each break the rule in their own way, among them an upper-case
         // letter, a trailing dot, a name without a dot, a leading dash and a numeric address.
         m.image_hosts = {{"cdn.example.com", "a-1.b2.io", "https://x.com", "x.com/a", "x.com:443", "*.x.com", "X.com",
                           "x.com.", "localhost", "-a.com", "1.2.3.4"}};
       },
       {}},
      {"storage scopes", [](Manifest& m) { m.capabilities = {"STORAGE_KV"}; m.storage = Storage{"ROOM", {}}; }, {}},
      {"storage shared", [](Manifest& m) { m.storage = Storage{"shared", "user"}; },
       {"storage.kv scope 'shared' invalid", "storage.kv set but STORAGE_KV capability missing",
        "storage.fs set but STORAGE_FS capability missing"}},
      {"runtimeKind", [](Manifest& m) { m.runtime_kind = "Core-wasm"; }, {"runtimeKind 'Core-wasm' is not a known value"}},
      {"SERVER_LOGIC alone", [](Manifest& m) { m.capabilities = {"SERVER_LOGIC"}; },
       {"SERVER_LOGIC capability requires a serverModule block",
        "SERVER_LOGIC requires runtimeKind 'core-wasm+malvet-authority'"}},
      {"serverModule {}", [](Manifest& m) {
         // The word, the runtime kind and the block are all in place, so the missing verbs are the
         // one thing left to report.
         m.capabilities = {"SERVER_LOGIC"};
         m.runtime_kind = "core-wasm+malvet-authority";
         m.server_module = nlohmann::json::object();
       },
       {"serverModule.verbs must be non-empty"}},
      {"verbs not a list", [](Manifest& m) {
         m.capabilities = {"SERVER_LOGIC"};
         m.runtime_kind = "core-wasm+malvet-authority";
         // A string is reported as the wrong type and not as empty. The blank `entry` adds no
         // problem of its own.
         m.server_module = nlohmann::json{{"verbs", "go"}, {"entry", ""}};
       },
       {"serverModule.verbs must be a list"}},
      {"serverModule []", [](Manifest& m) {
         m.capabilities = {"SERVER_LOGIC"};
         m.runtime_kind = "core-wasm+malvet-authority";
         // A block of the wrong type gives this one problem; the missing verbs are not reported on
         // top of it.
         m.server_module = nlohmann::json::array();
       },
       {"serverModule must be an object"}},
      {"state scope Room", [](Manifest& m) {
         m.capabilities = {"SERVER_LOGIC"};
         m.runtime_kind = "core-wasm+malvet-authority";
         // 'ok' passes and '9x' fails because it starts with a digit. The state scope is compared
         // exactly, so 'Room' is refused, whereas the storage scope 'ROOM' above is accepted.
         m.server_module = nlohmann::json{{"verbs", {"ok", "9x"}}, {"stateScope", "Room"}};
       },
       {"serverModule verb '9x' must match ^[a-zA-Z][a-zA-Z0-9._-]{0,63}$",
        "serverModule.stateScope 'Room' must be 'install' or 'room'"}},
      {"serverModule without SERVER_LOGIC", [](Manifest& m) { m.server_module = nlohmann::json{{"verbs", {"ok"}}}; },
       {"serverModule declared but SERVER_LOGIC capability missing"}},
      {"mounts", [](Manifest& m) {
         // The index in a message is the position in the list, counted from 0, and entries that
         // pass still count. Entry 1 has a blank command, which is treated as missing; entry 2
         // passes because its kind is trimmed and compared without case; entry 4 is one letter
         // over the limit of 32; entry 5 passes.
         m.mounts = std::vector<Mount>{{.kind = "slash"}, {.kind = "slash", .command = "  "}, {.kind = " PIN "},
                                       {.kind = "dock"}, {.kind = "slash", .command = std::string(33, 'a')},
                                       {.kind = "slash", .command = "go-2"}};
       },
       {"mounts[0] (slash) requires 'command'", "mounts[1] (slash) requires 'command'",
        "mounts[3] kind 'dock' is not a known mount kind",
        "mounts[4] slash command '" + std::string(33, 'a') + "' must match ^[a-z][a-z0-9-]{0,31}$"}},
  };
  for (const auto& c : cases) {
    Manifest m = valid();
    c.change(m);
    auto problems = validate_manifest(m);
    // The string_view makes this a comparison of the text; two const char pointers would be
    // compared by address.
    if (std::string_view(c.what) == "imageHosts") {
      // The first two pass; each of the other nine fails with the one text.
      ASSERT_EQ(problems.size(), 9u);
      EXPECT_EQ(problems[0],
                "imageHosts entry 'https://x.com' must be a bare exact hostname (no scheme, no path, no port, no "
                "wildcard) \u2014 e.g. 'images.unsplash.com'");
      // Skips the comparison below, since the `want` of this case is left empty and would not
      // match the nine problems.
      continue;
    }
    EXPECT_EQ(problems, c.want) << c.what;
  }
}

TEST(ManifestValidation, RulesRunInOrderAndAllReport) {
  Manifest m;
  // STORAGE_KV is declared so that the bad scope is the only storage problem. The slug, version
  // and title are left empty on purpose, and the default ABI version adds nothing between the
  // title and the capabilities.
  m.capabilities = {"LASERS", "STORAGE_KV"};
  m.storage = Storage{"nowhere", {}};
  m.mounts = std::vector<Mount>{{.kind = "x"}};
  auto problems = validate_manifest(m);
  std::vector<std::string> want = {"slug '' must match ^[a-z][a-z0-9-]{0,63}$", "version '' is not semver",
                                   "title is required", "unknown capabilities: [LASERS]",
                                   "storage.kv scope 'nowhere' invalid", "mounts[0] kind 'x' is not a known mount kind"};
  // Comparing whole lists fixes both the order and the fact that an early problem does not stop
  // the later rules.
  EXPECT_EQ(problems, want);
}

TEST(ManifestValidation, AbiVersionsAndCanvasSize) {
  // The number is what follows the last slash, or the whole text if there is none, with blanks
  // trimmed: "a/b/-7" gives -7. Anything besides a sign and digits gives no value, as does a lone
  // sign. 2147483648 is one above the 32-bit maximum, while -2147483648 still fits. Parsing does
  // not judge support: "vesk-abi/2" gives 2, though validation refuses it.
  struct Case {
    std::string_view text;
    std::optional<int32_t> want;
  } cases[] = {{"vesk-abi/1", 1}, {"1", 1},         {"other/1", 1},          {"vesk-abi/ 01 ", 1}, {"a/b/-7", -7},
               {"vesk-abi/2", 2}, {"vesk-abi/1.0", {}}, {"vesk-abi/", {}},   {"vesk-abi/1x", {}},  {"+", {}},
               {"2147483648", {}}, {"-2147483648", INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(parse_abi_version(c.text), c.want) << c.text;

  Manifest m;
  // Without a canvas block both sides fall back to 480.
  EXPECT_EQ(manifest_canvas_size(m), (CanvasSize{480, 480}));
  m.canvas = CanvasSpec{-5, 9000, {}};
  // Each side is settled by itself: -5 is replaced by the default 480, not raised to the nearest
  // allowed size, while 9000 is cut down to 4096.
  EXPECT_EQ(manifest_canvas_size(m), (CanvasSize{480, 4096}));
}

}  // namespace
}  // namespace vesk
