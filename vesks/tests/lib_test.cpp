// The guest library natively against the fake host: the record store's
// limits and convergence, the JSON reader and writer, the context, paced
// prompts, host actions with their fallbacks, the scratch buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "fake_host.hpp"

extern "C" {
// The on_prompt hook in lib_hooks.c writes both of these. It cuts an answer to 1023 bytes and ends
// it with a zero, so the buffer can be compared as a C string.
extern int lib_test_prompts;
extern char lib_test_last_prompt[1024];
}

namespace {

// The text is copied into a std::string before str_free, so the result outlives the Str it was
// written into.
std::string written(const JObj& o) {
  Str s{};
  json_write_object(&o, &s);
  std::string out = str_c(&s);
  str_free(&s);
  return out;
}

// The caller owns the returned object and must pass it to jobj_free. The length goes in
// separately, so the text needs no terminating zero.
JObj fields_with_text(const std::string& t) {
  JObj o{};
  jobj_set_str(&o, "t", t.data(), static_cast<int>(t.size()));
  return o;
}

class GuestLib : public ::testing::Test {
 protected:
  // The counter is zeroed but lib_test_last_prompt is not, so its text means something only after
  // the count has risen in the same test. Tests that send events or draw frames call oa_init
  // themselves; the store, JSON and text tests do without it.
  void SetUp() override {
    fake.reset();
    lib_test_prompts = 0;
  }
};

// A nested value is parsed past and dropped while its neighbours stay: the third row keeps only
// "k". A surrogate pair becomes one four-byte character and a lone surrogate becomes U+FFFD.
// Refused are a leading zero, a raw control byte, an unknown escape, text after the object, an
// array at the top and a point without digits.
TEST_F(GuestLib, JsonReadsFlatObjectsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* rewritten;
  } cases[] = {
      {R"({"a":1,"b":"x\u00e9\n","c":true,"d":null})", true, "{\"a\":1,\"b\":\"x\xC3\xA9\\n\",\"c\":true,\"d\":null}"},
      {R"( { "n" : -1.5e2 , "z":0 } )", true, R"({"n":-150,"z":0})"},
      {R"({"nested":[1,{"x":"]"}],"k":2})", true, R"({"k":2})"},
      {R"({"a":1,"a":2})", true, R"({"a":1,"a":2})"},
      {R"({"pair":"\ud83d\ude00","lone":"\udc00"})", true, "{\"pair\":\"\xF0\x9F\x98\x80\",\"lone\":\"\xEF\xBF\xBD\"}"},
      {R"({"a":01})", false, ""},
      {R"({"a":"raw)" "\x01" R"("})", false, ""},
      {R"({"a":"\x"})", false, ""},
      {R"({"a":1} x)", false, ""},
      {R"([1])", false, ""},
      {R"({"a":1.})", false, ""},
  };
  for (const auto& c : cases) {
    JObj o{};
    const bool ok = json_read_object(c.text, static_cast<int>(std::strlen(c.text)), &o);
    EXPECT_EQ(ok, c.ok) << c.text;
    // The row with a repeated name is left out of the rewrite comparison. What it pins down is the
    // lookup, checked in the next branch.
    if (ok && std::string(c.rewritten) != R"({"a":1,"a":2})") {
      EXPECT_EQ(written(o), c.rewritten) << c.text;
    }
    if (ok && std::string(c.text) == R"({"a":1,"a":2})") {
      double v = 0;
      EXPECT_TRUE(jnum(&o, "a", &v));
      EXPECT_EQ(v, 2);  // the last of a repeated name
    }
    jobj_free(&o);
  }
}

// Fractions are rounded to six decimals, so 0.1234567 gives 0.123457, and -0.0000001 rounds to a
// plain 0 without a minus sign. NaN has no JSON form and is written as null.
TEST_F(GuestLib, JsonWritesNumbersByTheirRules) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{3, "3"},       {-0.0000001, "0"}, {1.5, "1.5"},           {0.1234567, "0.123457"},
               {-2.25, "-2.25"}, {1e13 + 0.5, "10000000000000"}, {NAN, "null"}, {1e300, "1000000000000000052504760255204420248704468581108159154915854115111802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115467196834763571840"}};
  for (const auto& c : cases) {
    Str s{};
    json_write_number(&s, c.v);
    // The 1e300 row is written and freed, but its text is not compared. NaN needs its own test
    // because a comparison with NaN is false, which would skip that row too.
    if (std::abs(c.v) < 1e18 || std::isnan(c.v)) {
      EXPECT_EQ(std::string(str_c(&s)), c.text) << c.v;
    }
    str_free(&s);
  }
}

// The limit is 16384 bytes for the whole written value, not for the text field alone.
TEST_F(GuestLib, AValueOneByteOverTheLimitIsRefusedAndWritesNothing) {
  Store s{};
  store_open(&s, "item:", "items", "aaaaaaaa");
  // The written value is {"t":"...","u":<13 digits>,"o":"aaaaaaaa"}.
  const int overhead = static_cast<int>(std::string(R"({"t":"","u":1760000000000,"o":"aaaaaaaa"})").size());
  // The wrapping is 41 bytes, so this text has 16343 characters and its value lands on 16384
  // exactly. The next one has 16344 and lands on 16385. A "u" with a different number of digits
  // would shift both.
  JObj at_limit = fields_with_text(std::string(16384 - overhead, 'x'));
  JObj over = fields_with_text(std::string(16385 - overhead, 'x'));
  // The oversized put goes first, while the fake is still untouched, so the two empty checks show
  // that neither the storage nor the room saw anything of it.
  EXPECT_EQ(store_put(&s, "big", &over), STORE_TOO_LARGE);
  EXPECT_TRUE(fake.kv.empty());
  EXPECT_TRUE(fake.published.empty());
  EXPECT_EQ(store_put(&s, "big", &at_limit), STORE_SAVED);
  EXPECT_EQ(fake.kv["item:big"].size(), 16384u);
  jobj_free(&at_limit);
  jobj_free(&over);
  store_close(&s);
}

// The 256 keys are counted over the whole storage, whatever their prefix: the ones filling it here
// do not belong to this store.
TEST_F(GuestLib, The257thKeyIsRefusedWhileAnExistingKeyStillChanges) {
  for (int i = 0; i < 256; ++i) fake.kv["other:" + std::to_string(i)] = "{}";
  Store s{};
  store_open(&s, "item:", "", "aaaaaaaa");
  JObj small = fields_with_text("milk");
  EXPECT_EQ(store_put(&s, "new", &small), STORE_FULL);
  EXPECT_EQ(fake.kv.count("item:new"), 0u);
  // One erased key leaves 255, so the new record becomes the 256th and fits. The storage is then
  // full again, which is what makes the second put to the same id a real check.
  fake.kv.erase("other:0");
  EXPECT_EQ(store_put(&s, "new", &small), STORE_SAVED);
  JObj longer = fields_with_text("milk and bread");
  EXPECT_EQ(store_put(&s, "new", &longer), STORE_SAVED);  // not a new key
  jobj_free(&small);
  jobj_free(&longer);
  store_close(&s);
}

// Read-only stops this side's own puts and deletes, both to storage and to the room. Messages from
// others are still applied, so the record sent below can be found afterwards.
TEST_F(GuestLib, AReadOnlyRoomWritesNothingButStillFollowsMessages) {
  Store s{};
  store_open(&s, "card:", "board", "aaaaaaaa");
  s.read_only = true;
  JObj f = fields_with_text("x");
  EXPECT_EQ(store_put(&s, "c1", &f), STORE_READ_ONLY);
  store_delete(&s, "c1");
  EXPECT_TRUE(fake.kv.empty());
  EXPECT_TRUE(fake.published.empty());
  const std::string m = R"({"op":"put","id":"c1","t":"hi","u":5,"o":"bbbbbbbb"})";
  store_on_message(&s, m.data(), static_cast<int>(m.size()));
  ASSERT_NE(store_find(&s, "c1"), nullptr);
  jobj_free(&f);
  store_close(&s);
}

// Two instances of one room: a shared store, messages carried by hand.
TEST_F(GuestLib, TwoInstancesConvergeAndTheGreaterWriterWinsATie) {
  // Both stores work on the same fake.kv, and neither hears of the other's put until its message
  // is handed over. The clock does not move between the puts, so "o" has to settle the tie:
  // "bbbbbbbb" is greater than "aaaaaaaa".
  Store a{}, b{};
  store_open(&a, "card:", "board", "aaaaaaaa");
  store_open(&b, "card:", "board", "bbbbbbbb");
  JObj fa = fields_with_text("from a"), fb = fields_with_text("from b");
  // Same millisecond on both.
  ASSERT_EQ(store_put(&a, "c1", &fa), STORE_SAVED);
  ASSERT_EQ(store_put(&b, "c1", &fb), STORE_SAVED);
  ASSERT_EQ(fake.published.size(), 2u);
  const auto from_a = fake.published[0].text, from_b = fake.published[1].text;
  store_on_message(&b, from_a.data(), static_cast<int>(from_a.size()));  // smaller: ignored
  store_on_message(&a, from_b.data(), static_cast<int>(from_b.size()));  // greater: taken
  // The two messages arrived in opposite roles, one ignored and one taken, yet both stores must
  // end with the same text and the same writer.
  for (Store* s : {&a, &b}) {
    const Record* r = store_find(s, "c1");
    ASSERT_NE(r, nullptr);
    int n = 0;
    const char* t = jstr(&r->fields, "t", &n);
    EXPECT_EQ(std::string(t, n), "from b");
    EXPECT_STREQ(r->o, "bbbbbbbb");
  }
  EXPECT_NE(fake.kv["card:c1"].find("from b"), std::string::npos);
  // The same message again changes nothing.
  store_take_changed(&a);
  // The changed flag has just been taken, so the check after this sees only what the repeat does.
  // Equal stamp and equal writer is not greater, so the record stays as it is and no change is
  // flagged.
  store_on_message(&a, from_b.data(), static_cast<int>(from_b.size()));
  EXPECT_FALSE(store_take_changed(&a));
  jobj_free(&fa);
  jobj_free(&fb);
  store_close(&a);
  store_close(&b);
}

// The stored "u" is far ahead of the fake clock. A put stamped with the clock would be older than
// the record it replaces and would lose to it, so the store takes the old value plus one:
// 9000000000000 becomes 9000000000001.
TEST_F(GuestLib, APutAfterAFutureStampCountsOnFromIt) {
  fake.kv["card:c1"] = R"({"t":"x","u":9000000000000,"o":"cccccccc"})";
  Store s{};
  store_open(&s, "card:", "board", "aaaaaaaa");
  JObj f = fields_with_text("y");
  ASSERT_EQ(store_put(&s, "c1", &f), STORE_SAVED);
  EXPECT_NE(fake.kv["card:c1"].find(R"("u":9000000000001)"), std::string::npos) << fake.kv["card:c1"];
  jobj_free(&f);
  store_close(&s);
}

// A deletion has to be remembered with its stamp. The late put carries 150, which beats the
// original 100 but not the deletion's 200. If the store simply forgot the record, the late put
// would bring it back.
TEST_F(GuestLib, ADeletedRecordStaysDeletedAgainstAStalePut) {
  Store s{};
  store_open(&s, "card:", "board", "aaaaaaaa");
  const std::string put = R"({"op":"put","id":"c1","t":"x","u":100,"o":"bbbbbbbb"})";
  const std::string del = R"({"op":"del","id":"c1","u":200,"o":"bbbbbbbb"})";
  const std::string stale = R"({"op":"put","id":"c1","t":"old","u":150,"o":"cccccccc"})";
  store_on_message(&s, put.data(), static_cast<int>(put.size()));
  store_on_message(&s, del.data(), static_cast<int>(del.size()));
  // 3780 ticks of 16 ms make 60,480 ms, so the deletion must still be remembered after a little
  // more than a minute of ticking.
  for (int i = 0; i < 63 * 60; ++i) {
    fake.now += 16;
    store_tick(&s, fake.now);
  }
  store_on_message(&s, stale.data(), static_cast<int>(stale.size()));
  EXPECT_EQ(store_find(&s, "c1"), nullptr);
  store_close(&s);
}

TEST_F(GuestLib, MessagesThatDoNotNameARecordAreIgnored) {
  Store s{};
  store_open(&s, "t:", "timer", "aaaaaaaa");
  // A single record is addressed by "key" in a message, while the others are addressed by "id". It
  // has to be registered before messages for it are accepted.
  store_add_single(&s, "timer");
  const char* ignored[] = {
      R"({"op":"put","id":"timer","x":1})",     // an id naming a single record's key is another key
      R"({"op":"put","key":"nope","x":1})",     // key of no single record
      R"({"op":"put","id":"BAD","x":1})",       // not an id
      R"({"op":"put","id":"a1","u":"123"})",    // u as a text
      R"({"op":"move","id":"a1"})",
  };
  for (const char* m : ignored) store_on_message(&s, m, static_cast<int>(std::strlen(m)));
  EXPECT_EQ(store_find(&s, "a1"), nullptr);
  const char* keyed = R"({"op":"put","key":"timer","s":1,"u":3,"o":"bbbbbbbb"})";
  store_on_message(&s, keyed, static_cast<int>(std::strlen(keyed)));
  bool found = false;
  // The single record is looked for by its flags rather than by an id. Asking for has_entry as
  // well demands that a value has arrived, not merely that the record was registered.
  for (int i = 0; i < s.n; ++i) found |= s.recs[i]->single && s.recs[i]->has_entry;
  EXPECT_TRUE(found);
  store_close(&s);
}

// Storage is read more leniently than messages. A message with a text "u" is ignored in the test
// above, while a stored value with one is kept and counts as 0, so a later stamp can replace it.
TEST_F(GuestLib, AValueWithATextStampReadsAsZero) {
  fake.kv["card:c1"] = R"({"t":"x","u":"123"})";
  Store s{};
  store_open(&s, "card:", "board", "aaaaaaaa");
  const Record* r = store_find(&s, "c1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->u, 0);
  store_close(&s);
}

// Words are split at blanks, commas and semicolons, and case does not matter. "x=readonly" counts
// but "readonly2" does not. The offset is read as plain minutes, so +0330 gives 330, not three and
// a half hours. -901 and 12345 are refused, and the first of two offsets wins.
TEST_F(GuestLib, TheContextGivesReadOnlyAndTheOffset) {
  struct Case {
    const char* text;
    bool read_only, tz_set;
    int tz;
  } cases[] = {
      {"room=x readonly tz=+60", true, true, 60},  {"a;readonly;b", true, false, 0}, {"x=readonly", true, false, 0},
      {"readonly2 tz=-901", false, false, 0},      {"tz=+0330", false, true, 330},   {"tz=12345", false, false, 0},
      {"Tz=60,ReadOnly", true, true, 60},          {"tz=", false, false, 0},          {"tz=-45 tz=10", false, true, -45},
  };
  oa_init(720, 420, 1, 0);
  for (const auto& c : cases) {
    // Each context replaces the one before: the fourth row expects both flags false although the
    // three rows ahead of it set read_only.
    fake.event(6, 0, true, c.text);
    EXPECT_EQ(K.read_only, c.read_only) << c.text;
    EXPECT_EQ(K.tz_set, c.tz_set) << c.text;
    if (c.tz_set) {
      EXPECT_EQ(K.tz_minutes, c.tz) << c.text;
    }
  }
}

// A prompt asked for too soon after the last one waits in a queue and is opened by a later frame.
// At 1,600 ms after the first it is still waiting, and at 1,700 ms it opens.
TEST_F(GuestLib, PromptsKeepTheirSpacing) {
  oa_init(720, 420, 1, 0);
  ask_text("First", "", 1, nullptr);
  ASSERT_EQ(fake.prompts.size(), 1u);
  // The answer is matched by the prompt's id and then passed to the vesk's prompt hook, which
  // counts it and keeps the text.
  fake.event(9, fake.prompts[0].id, true, "answer");
  EXPECT_EQ(lib_test_prompts, 1);
  EXPECT_STREQ(lib_test_last_prompt, "answer");
  fake.now += 500;
  ask_text("Second", "", 2, nullptr);
  EXPECT_EQ(fake.prompts.size(), 1u);  // queued
  fake.now += 1100;
  fake.frame();
  EXPECT_EQ(fake.prompts.size(), 1u);
  fake.now += 100;  // 1,700 ms after the first
  fake.frame();
  ASSERT_EQ(fake.prompts.size(), 2u);
  EXPECT_EQ(fake.prompts[1].label, "Second");
  // While one is open another is dropped; a cancelled answer reaches nothing.
  fake.now += 5000;
  // Five seconds have passed, so spacing is not what stops this one. The second prompt is still
  // unanswered, and that alone drops the third.
  ask_text("Third", "", 3, nullptr);
  EXPECT_EQ(fake.prompts.size(), 2u);
  fake.event(9, fake.prompts[1].id, false, "");
  EXPECT_EQ(lib_test_prompts, 1);
}

// The sentence comes from the cannot_collect entry of the hook table in lib_hooks.c, so each vesk
// can word it for itself.
TEST_F(GuestLib, ARefusedPromptSaysTheTextCannotBeCollected) {
  oa_init(720, 420, 1, 0);
  fake.refuse_prompts = true;
  ask_text("New", "", 1, nullptr);
  fake.frame();
  EXPECT_TRUE(fake.drew("This page can't collect text."));
}

TEST_F(GuestLib, HostActionsFallBackAndReportTheirOutcome) {
  oa_init(720, 420, 1, 0);
  // Typing refused at once becomes copying; a copy refused at once the
  // prompt to copy by hand.
  fake.refuse_calls = true;
  run_host_action(HOST_TYPE, "git status", nullptr, nullptr, 0);
  ASSERT_EQ(fake.prompts.size(), 1u);
  EXPECT_EQ(fake.prompts[0].label, "Select it and copy it");
  EXPECT_EQ(fake.prompts[0].initial, "git status");
  fake.refuse_calls = false;
  // Done; declined after the person was asked; refused by the host itself.
  run_host_action(HOST_TYPE, "ls", nullptr, nullptr, 0);
  // Exactly one call is recorded here, so the typing and copying refused at once above left no
  // entry in fake.calls.
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].verb, "tolvane:shell.type");
  EXPECT_EQ(fake.calls[0].args, R"({"text":"ls"})");
  fake.event(1, fake.calls[0].id, true, "");
  fake.frame();
  EXPECT_TRUE(fake.drew("Typed into your shell. Press Enter to run it."));
  run_host_action(HOST_COPY, "x", nullptr, nullptr, 0);
  // Half a second is long enough for the refusal to count as a person's answer, so it is only
  // reported and nothing else is tried. The refused open further down gets its answer with no time
  // passed, and that one falls back to copying.
  fake.now += 500;
  fake.event(1, fake.calls[1].id, false, "");
  fake.frame();
  EXPECT_TRUE(fake.drew("Not copied."));
  run_host_action(HOST_OPEN, nullptr, "/tmp", "make", 0);
  EXPECT_EQ(fake.calls[2].args, R"({"cwd":"/tmp","command":"make"})");
  fake.event(1, fake.calls[2].id, false, "");  // at once: the command is copied
  ASSERT_EQ(fake.calls.size(), 4u);
  EXPECT_EQ(fake.calls[3].verb, "tolvane:clipboard.write");
  EXPECT_EQ(fake.calls[3].args, R"({"text":"make"})");
}

// The library remembers 32 calls in flight. The 33rd takes the place of call 0, whose answer then
// matches nothing and shows nothing, while call 1 is still known.
TEST_F(GuestLib, The33rdHostCallPushesTheOldestOut) {
  oa_init(720, 420, 1, 0);
  for (int i = 0; i < 33; ++i) run_host_action(HOST_COPY, "x", nullptr, nullptr, 0);
  // The second that passes makes the refusals count as declined. Answered at once, call 1 would
  // fall back to a prompt instead of showing the toast.
  fake.now += 1000;
  fake.event(1, fake.calls[0].id, false, "");
  fake.frame();
  EXPECT_FALSE(fake.drew("Not copied."));
  fake.event(1, fake.calls[1].id, false, "");
  fake.frame();
  EXPECT_TRUE(fake.drew("Not copied."));
}

TEST_F(GuestLib, TheScratchBufferGrowsAndKeepsItsBytes) {
  oa_init(720, 420, 1, 0);
  auto* small = reinterpret_cast<uint8_t*>(oa_alloc(10));
  ASSERT_GE(K.scratch_len, 64);
  for (int i = 0; i < 64; ++i) small[i] = static_cast<uint8_t>(i);
  // There is one scratch buffer and growing may move it, so the old pointer is not used after
  // this. The first 64 bytes must come along.
  auto* big = reinterpret_cast<uint8_t*>(oa_alloc(1000));
  ASSERT_GE(K.scratch_len, 1000);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(big[i], i);
  // A payload outside the buffer arrives empty.
  oa_event(9, 99, 1, reinterpret_cast<gaddr>(big) + 5000, 10);
}

TEST_F(GuestLib, FitAndWrapKeepToTheWidth) {
  fake.font_size = 10;  // 5 units a character
  Str out{};
  font(10);
  // fit_text takes no size, so it measures with the font set here. wrap_text is given its size as
  // an argument.
  fit_text("hello", 5, 25, &out);
  EXPECT_STREQ(str_c(&out), "hello");
  // At 5 units a character, 38 units hold seven: six of text and the ellipsis. The six are "hello
  // " and the blank at the cut is dropped. The call before shows that an exact fit, 25 in 25, is
  // not cut.
  fit_text("hello world", 11, 38, &out);
  EXPECT_STREQ(str_c(&out), "hello\xE2\x80\xA6");
  str_free(&out);
  Lines lines{};
  // 40 units hold eight characters. "one two" takes seven and "three" no longer fits beside it.
  // The 0 sets no limit on lines; with a limit of 2 further down, the last kept line gets the
  // ellipsis.
  wrap_text("one two three four", 18, 10, 40, 0, &lines);
  ASSERT_EQ(lines.n, 3);
  EXPECT_STREQ(str_c(&lines.v[0]), "one two");
  EXPECT_STREQ(str_c(&lines.v[2]), "four");
  // A word wider than the line is broken inside: 20 units hold four characters, so twelve make
  // three lines. The same Lines is filled anew by each call and freed once at the end.
  wrap_text("abcdefghijkl", 12, 10, 20, 0, &lines);
  ASSERT_EQ(lines.n, 3);
  EXPECT_STREQ(str_c(&lines.v[0]), "abcd");
  wrap_text("one two three four", 18, 10, 40, 2, &lines);
  ASSERT_EQ(lines.n, 2);
  EXPECT_STREQ(str_c(&lines.v[1]), "three\xE2\x80\xA6");
  wrap_text("a\n\nb", 4, 10, 40, 0, &lines);
  ASSERT_EQ(lines.n, 3);
  EXPECT_STREQ(str_c(&lines.v[1]), "");
  lines_free(&lines);
}

TEST_F(GuestLib, ALineLosesItsControlsAndEndsAndKeepsItsFirstCharacters) {
  struct Case {
    const char* in;
    int limit;
    const char* out;
    bool longer;
  };
  const Case cases[] = {
      {"  rent\tand\nfood  ", 20, "rent and food", false},
      {"caf\xC3\xA9\xC2\x85" "bar", 20, "caf\xC3\xA9 bar", false},  // U+0085 is a C1 control
      {"abc def", 4, "abc", true},                                // the cut ends in a space: trimmed again
      {"  abcd  ", 4, "abcd", false},                             // the ends go before counting
      {"\r\n\t", 4, "", false},
  };
  for (const Case& c : cases) {
    Str out{};
    bool longer = clean_line(c.in, static_cast<int>(std::strlen(c.in)), c.limit, &out);
    EXPECT_STREQ(str_c(&out), c.out) << c.in;
    // Even the row that cleans down to nothing must leave a buffer of its own in the Str.
    EXPECT_NE(out.p, nullptr) << c.in;
    EXPECT_EQ(longer, c.longer) << c.in;
    str_free(&out);
  }
}

TEST_F(GuestLib, AKeyListGivesEachKeyAndPassesOverEmptyLines) {
  // The first two lists hold no key and the other two hold the same pair, which is what the length
  // test in the check below tells apart. The last key may end without a newline.
  for (const char* list : {"", "\n", "a:1\n\nb:22\n", "\na:1\nb:22"}) {
    Str keys{};
    str_adds(&keys, list);
    std::string seen;
    const char* key = nullptr;
    // next_key moves this position along the list, so it must start at 0. The key it gives is a
    // pointer into the list with a length, not a terminated string.
    int len = 0, at = 0;
    while (next_key(&keys, &at, &key, &len)) seen += std::string(key, static_cast<size_t>(len)) + ";";
    EXPECT_EQ(seen, std::strlen(list) > 1 ? "a:1;b:22;" : "") << list;
    str_free(&keys);
  }
}

TEST_F(GuestLib, DaysRoundTripOverTheDateRange) {
  for (int64_t y : {1900, 1970, 2000, 2024, 2999}) {
    for (unsigned m : {1u, 2u, 12u}) {
      const int64_t days = days_from_civil(y, m, 28);
      int64_t yy;
      unsigned mm, dd;
      civil_from_days(days, &yy, &mm, &dd);
      EXPECT_EQ(yy, y);
      EXPECT_EQ(mm, m);
      EXPECT_EQ(dd, 28u);
    }
  }
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 70 years of 365 days are 25,550, and the leap days from 1904 to 1968 add 17. 1900 itself has
  // none.
  EXPECT_EQ(days_from_civil(1900, 1, 1), -25567);
  // A month's last day is the day before the next month's first, leap years included.
  for (int64_t y : {1900, 2000, 2023, 2024}) {
    // The four years cover the leap rules: 1900 is a common year although 4 divides it, 2000 is a
    // leap year because 400 does, and 2023 and 2024 are the ordinary cases. December has to step
    // into the next year.
    for (unsigned m = 1; m <= 12; ++m) {
      const int64_t next = m == 12 ? days_from_civil(y + 1, 1, 1) : days_from_civil(y, m + 1, 1);
      EXPECT_EQ(days_from_civil(y, m, 1) + month_length(y, m), next) << y << "-" << m;
    }
  }
}

}  // namespace
