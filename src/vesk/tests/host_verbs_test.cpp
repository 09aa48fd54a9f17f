// Host-call names and the details of the asking verbs: every refusal a
// vesk can meet, and above all that nothing reaching a shell can press
// Enter or hide what it says.
#include "vesk/host_verbs.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// The part before the colon decides which refusal applies. The exact lowercase prefix with an
// unknown verb gives one wording, any other prefix is named back to the reader, and a name with no
// colon counts as unnamed. A capital letter is enough to fall out of a match on either side of the
// colon.
TEST(HostVerbs, NamesAreCheckedByteForByte) {
  struct Case {
    std::string name;
    bool accepted;
    std::string text;
  };
  const std::vector<Case> cases{
      {"tolvane:tiles.list", true, std::string(host_verb_row(HostVerb::TilesList).description)},
      {"tolvane:", false, "asks tolvane for something it doesn't have"},
      {"Tolvane:tiles.list", false, "asks Tolvane to tiles.list — not available in tolvane yet"},
      {"tiles.list", false, "an unnamed request tolvane can't answer"},
      {"tolvane:tiles.list:x", false, "asks tolvane for something it doesn't have"},
      {"tolvane:Shell.type", false, "asks tolvane for something it doesn't have"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_host_call(c.name);
    EXPECT_EQ(parsed.accepted, c.accepted) << c.name;
    EXPECT_EQ(parsed.text, c.text) << c.name;
  }
  // Walks the verb table itself, so a row added there is checked against the parser without a new
  // case here.
  for (size_t i = 0; i < host_verb_count; ++i)
    EXPECT_TRUE(parse_host_call("tolvane:" + std::string(host_verb_rows()[i].name)).accepted);
}

TEST(HostVerbs, ShellTextNeverCarriesAnEnterOrHiddenMarks) {
  // One wording covers tabs, escapes, DEL and C1 controls as well as line breaks, so all of these
  // cases expect the same string.
  const std::string line_break =
      "text typed into a shell can't hold a line break or a control character; you press Enter yourself";
  struct Case {
    std::string text;
    std::string refusal;  // empty: accepted unchanged
  };
  // ESC [ 201 ~ is the sequence that ends a bracketed paste, after which a terminal would take the
  // rest as typed keys. The last two cases pin the limit: 1000 characters pass and 1001 are
  // refused.
  const std::vector<Case> cases{
      {"echo hi", ""},
      {" ", ""},
      {"echo hi\n", line_break},
      {"echo hi\r", line_break},
      {"a\tb", line_break},
      {"\x1b[201~rm -rf ~", line_break},
      {"a\xc2\x85", line_break},              // NEL, a C1 control
      {"a\x7f", line_break},
      {"ls \xe2\x80\xae" "txt.exe", "that text holds characters that hide what it says"},  // U+202E
      {std::string(1000, 'x'), ""},
      {std::string(1001, 'x'), "that's more than 1000 characters to type"},
  };
  for (const auto& c : cases) {
    auto checked = check_shell_text(c.text);
    if (c.refusal.empty()) {
      EXPECT_EQ(checked.value_or("<refused>"), c.text);
    } else {
      // Calling error() on a result that holds a value is undefined, so an unexpected acceptance
      // is turned into a marker string that can't match.
      EXPECT_EQ(checked ? std::string("<accepted>") : checked.error(), c.refusal) << c.text;
    }
  }
}

// The clipboard is looser than the shell: tabs and line breaks are kept, though CR LF and a lone
// CR each become a single LF. Escapes and invisible direction marks are still refused.
TEST(HostVerbs, ClipboardTextLineEndsAndControls) {
  EXPECT_EQ(*check_clipboard_text("a\r\nb\rc"), "a\nb\nc");
  EXPECT_EQ(*check_clipboard_text("a\tb"), "a\tb");
  EXPECT_EQ(check_clipboard_text("").error(), "there's nothing to put on the clipboard");
  EXPECT_EQ(check_clipboard_text("a\x1b").error(), "that text holds control characters");
  EXPECT_EQ(check_clipboard_text("a\xe2\x81\xa6").error(), "that text holds characters that hide what it says");
  EXPECT_EQ(check_clipboard_text(std::string(16385, 'x')).error(), "that's more than 16384 characters");
}

TEST(HostVerbs, Details) {
  // The home folder is passed in, so the expected paths don't depend on who runs the test.
  const std::optional<std::string> home = "/home/u";
  using namespace verb_request;
  struct Case {
    HostVerb verb;
    std::string details;
    std::expected<VerbRequest, std::string> want;
  };
  // The raw strings hold JSON escapes, so the \n in "ls\n" becomes a real line break only after
  // parsing, and the text check has to run on the decoded value. When both cwd and command are
  // bad, the folder's refusal is the one given. Dots are judged by whole path part: /a/../b is
  // refused but /a/..b/c passes. A blank cwd counts as none given, and only ~ alone or ~/ expands,
  // so ~other is refused.
  const std::vector<Case> cases{
      {HostVerb::ShellType, "[]", std::unexpected("its details must be a JSON object")},
      {HostVerb::ShellType, "{", std::unexpected("its details aren't JSON")},
      {HostVerb::ShellType, R"({"text":"ls\n"})",
       std::unexpected("text typed into a shell can't hold a line break or a control character; you press Enter "
                       "yourself")},
      {HostVerb::ShellType, R"({"text":""})", std::unexpected("there's nothing to type")},
      {HostVerb::ShellType, R"({"text":null})", std::unexpected("say what to type, as text")},
      {HostVerb::ShellType, R"({"text":3})", std::unexpected("text must be text")},
      {HostVerb::ShellType, R"({"text":"echo hi"})", ShellType{"echo hi"}},
      {HostVerb::ShellOpen, "  ", ShellOpen{}},
      {HostVerb::ShellOpen, R"({"cwd":"~"})", ShellOpen{"/home/u", std::nullopt}},
      {HostVerb::ShellOpen, R"({"cwd":"~/src","command":"make"})", ShellOpen{"/home/u/src", "make"}},
      {HostVerb::ShellOpen, R"({"cwd":"~other"})", std::unexpected("the folder must be a full path, starting with / or ~")},
      {HostVerb::ShellOpen, R"({"cwd":"/a/../b"})", std::unexpected("the folder can't climb out with ..")},
      {HostVerb::ShellOpen, R"({"cwd":"\\\\server\\share"})", std::unexpected("that isn't a folder on this computer")},
      {HostVerb::ShellOpen, R"({"cwd":"   "})", ShellOpen{}},
      {HostVerb::ShellOpen, R"({"cwd":"/a/..b/c"})", ShellOpen{"/a/..b/c", std::nullopt}},
      {HostVerb::ShellOpen, R"({"cwd":"/x","command":"make\r"})",
       std::unexpected("text typed into a shell can't hold a line break or a control character; you press Enter "
                       "yourself")},
      {HostVerb::ShellOpen, R"({"cwd":"/bad\u0001","command":"x\n"})", std::unexpected("that isn't a folder tolvane can open")},
      {HostVerb::TileFocus, R"({"id":3})", TileFocus{3}},
      {HostVerb::TileFocus, R"({"id":3.0})", std::unexpected("say which tile, by the id the tile list gave")},
      {HostVerb::TileFocus, R"({"id":"3"})", std::unexpected("say which tile, by the id the tile list gave")},
      {HostVerb::TileFocus, R"({"id":-1})", std::unexpected("say which tile, by the id the tile list gave")},
      {HostVerb::ClipboardWrite, R"({"text":"a\r\nb"})", ClipboardWrite{"a\nb"}},
  };
  for (const auto& c : cases) {
    auto got = parse_verb_details(c.verb, c.details, home);
    // Compared first so that an unexpected refusal prints its own words; the next check compares
    // the whole result.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.details << (got ? "" : got.error());
    EXPECT_EQ(got, c.want) << c.details;
  }
  // The filler alone fills the cap and the JSON around it adds 11 bytes, so the request as a whole
  // is too long. The refusal speaks of the request, not of the text's own character limit.
  std::string big = R"({"text":")" + std::string(verb_details_cap, 'x') + R"("})";
  EXPECT_EQ(parse_verb_details(HostVerb::ClipboardWrite, big, home).error(), "that request is too big");
  // Without a home folder ~ is refused rather than expanded to something else.
  EXPECT_EQ(parse_verb_details(HostVerb::ShellOpen, R"({"cwd":"~"})", std::nullopt).error(),
            "there's no home folder to start from");
}

TEST(HostVerbs, ErrorAnswer) {
  EXPECT_EQ(host_error_json("the person said no"), R"({"error":"the person said no"})");
  // The expected side is a raw string, so its \" and \n are two characters each: quotes and line
  // breaks must leave escaped or the answer would not be valid JSON.
  EXPECT_EQ(host_error_json("a \"b\"\n"), R"({"error":"a \"b\"\n"})");
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// Each run of whitespace or controls becomes one space, the ends are trimmed, and direction marks
// vanish without leaving a gap.
TEST(SafeLabelText, OneLineThatCannotHideWhatItSays) {
  struct Case {
    std::string text;
    // Counted in characters with the ellipsis included, not in bytes: "abcd" plus the ellipsis
    // fits a limit of 5 although it takes seven bytes.
    size_t limit;
    std::string want;
  };
  // The literal is split before "cd" because a hex escape would otherwise swallow those letters as
  // digits. "abc def" at limit 5 leaves room for "abc " before the ellipsis, and the trailing
  // space is dropped too. Limit 0 still yields the ellipsis, so a cut is always visible.
  const std::vector<Case> cases{
      {"", 10, ""},
      {" \t\n ", 10, ""},
      {"a\tb\nc", 10, "a b c"},
      {"  two   words  ", 20, "two words"},
      {"ab\xe2\x80\xae" "cd", 10, "abcd"},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd\xe2\x80\xa6"},
      {"abc def", 5, "abc\xe2\x80\xa6"},
      {"x", 0, "\xe2\x80\xa6"},
      {"a\x1b[31mred", 20, "a [31mred"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_label_text(c.text, c.limit), c.want) << c.text;
}

// Unlike safe_label_text, this one collapses and drops nothing: spaces stay, and a control or
// hidden mark is spelled out by its code point.
TEST(ExactLabelText, EveryCharacterInPlaceWithControlsWrittenOut) {
  struct Case {
    std::string text;
    size_t limit;
    // Names the end that survives a cut; the ellipsis takes the place of the other one.
    LabelEnd keep;
    std::string want;
  };
  // An escape counts by its written length. "ab" plus ESC is 2 + 4 = 6 characters, over the limit
  // of 5; the ellipsis leaves room for 4, and after "ab" the four-character escape no longer fits,
  // so it goes entirely.
  const std::vector<Case> cases{
      {"", 10, LabelEnd::Head, ""},
      {"  two   words  ", 20, LabelEnd::Head, "  two   words  "},
      {"a\tb", 10, LabelEnd::Head, "a\\x09b"},
      {"a\x1b[31mred", 20, LabelEnd::Head, "a\\x1b[31mred"},
      {"ab\xe2\x80\xae" "cd", 20, LabelEnd::Head, "ab\\u{202e}cd"},
      {"nel\xc2\x85", 20, LabelEnd::Head, "nel\\x85"},
      {"back\\slash", 20, LabelEnd::Head, "back\\slash"},
      {"abcde", 5, LabelEnd::Tail, "abcde"},
      {"abcdef", 5, LabelEnd::Head, "abcd\u2026"},
      {"/a/b/name", 5, LabelEnd::Tail, "\u2026name"},
      {"caf\xc3\xa9s", 4, LabelEnd::Tail, "\u2026f\xc3\xa9s"},
      // An escape is never cut in two: it goes whole or not at all.
      {"ab\x1b", 5, LabelEnd::Head, "ab\u2026"},
      {"\x1b" "xyz", 5, LabelEnd::Tail, "\u2026xyz"},
      {"x", 0, LabelEnd::Tail, "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(exact_label_text(c.text, c.limit, c.keep), c.want) << c.text;
}

}  // namespace
}  // namespace tolvane
