// Links natively against the fake host: the address rules when adding,
// stored records read back, duplicates, read marks and colours.
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace {

class LinksVesk : public ::testing::Test {
 protected:
  void SetUp() override { fake.reset(); }
  // Tests put their records into fake.kv before calling this, so the vesk finds them when it
  // starts.
  void boot() {
    oa_init(720, 420, 1, 0);
    fake.frame();
  }
  // Enter asks for a link and event 9 answers the prompt. The clock moves two seconds first,
  // because a prompt asked for too soon after the last is queued, and back() would then be the old
  // one.
  void add(const std::string& text) {
    fake.now += 2000;
    fake.key(13);
    ASSERT_FALSE(fake.prompts.empty());
    fake.event(9, fake.prompts.back().id, true, text);
    fake.frame();
  }
  // Gives the address of the first record that has one, or an empty text, so it suits tests that
  // store a single link. The 7 is the length of the searched text, which puts the start on the
  // address itself.
  static std::string stored_url() {
    for (const auto& [key, value] : fake.kv) {
      const auto at = value.find(R"("url":")");
      if (at != std::string::npos) return value.substr(at + 7, value.find('"', at + 7) - at - 7);
    }
    return "";
  }
};

// Words before the address become the title. The host is put in lower case, port 443 is dropped
// while 8443 stays, a bare host gains its slash, and other bytes are percent-encoded. A null title
// marks a refusal, with the toast in the url column; an empty url means the stored result is not
// checked.
TEST_F(LinksVesk, AddingNormalisesOrRefuses) {
  const struct {
    const char* typed;
    const char* url;  // or the toast
    const char* title;
  } cases[] = {
      {"Read this later example.org/guide", "https://example.org/guide", "Read this later"},
      {"https://Example.ORG:443", "https://example.org/", ""},
      {"https://example.org:8443/a b", "", ""},  // the blank splits it into two words
      {"https://example.org:8443/x", "https://example.org:8443/x", ""},
      {"https://example.org/caf\xC3\xA9", "https://example.org/caf%C3%A9", ""},
      {"http://example.org", "Only https links can be kept here. That one is http.", nullptr},
      {"ftp://example.org", "That doesn't look like a web address.", nullptr},
      {"https://me@example.org", "That address has a sign-in name in it. Paste it without that part.", nullptr},
      {"intranet", "That doesn't look like a web address.", nullptr},
      {"https://example.o", "That doesn't look like a web address.", nullptr},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole test, so each row clears the fake itself and starts the vesk
    // again. Otherwise links from earlier rows would be found.
    fake.reset();
    boot();
    add(c.typed);
    if (c.title) {
      if (*c.url) {
        EXPECT_EQ(stored_url(), c.url) << c.typed;
        EXPECT_NE(fake.kv.begin()->second.find(std::string(R"("t":")") + c.title + "\""), std::string::npos)
            << fake.kv.begin()->second;
      }
    } else {
      EXPECT_TRUE(fake.kv.empty()) << c.typed;
      EXPECT_TRUE(fake.drew(c.url)) << c.typed;
    }
  }
  fake.reset();
  boot();
  // 20 characters of scheme and host plus 600 make 620.
  add("https://example.org/" + std::string(600, 'a'));
  EXPECT_TRUE(fake.drew("That address is too long to keep."));
}

TEST_F(LinksVesk, StoredRecordsAreShownByTheirRules) {
  fake.kv["link:a"] = R"({"url":"https://intranet/wiki","t":"","d":true,"k":-1,"c":5})";
  fake.kv["link:b"] = R"({"u":"https://www.example.org/docs/","t":"","c":9})";
  fake.kv["link:c"] = R"({"url":"http://old.example.org","t":"Old one","c":7})";
  boot();
  EXPECT_TRUE(fake.drew("intranet/wiki"));
  EXPECT_TRUE(fake.drew("example.org/docs"));
  EXPECT_TRUE(fake.drew("Can't be opened"));
  EXPECT_TRUE(fake.drew("All 3"));
  EXPECT_TRUE(fake.drew("To read 2"));
  EXPECT_TRUE(fake.drew("Read 1"));
  // The record read from "u" is stored under "url" at its next write.
  fake.click(20, 56 + 26);  // ticks the first row (the newest unread: b)
  EXPECT_NE(fake.kv["link:b"].find(R"("url":"https://www.example.org/docs/")"), std::string::npos) << fake.kv["link:b"];
  EXPECT_NE(fake.kv["link:b"].find(R"("d":1)"), std::string::npos);
}

// The address is compared after normalising, so a host typed in capitals still matches the stored
// one.
TEST_F(LinksVesk, AnAddressAlreadyThereWritesNothing) {
  fake.kv["link:a"] = R"({"url":"https://example.org/x","t":"x","d":0,"c":5})";
  boot();
  add("https://EXAMPLE.org/x");
  EXPECT_EQ(fake.kv.size(), 1u);
  EXPECT_TRUE(fake.drew("That link is already here."));
}

TEST_F(LinksVesk, AReadOnlyRoomOnlyOpens) {
  fake.kv["link:a"] = R"({"url":"https://example.org/x","t":"x","d":0,"c":5})";
  boot();
  fake.event(6, 0, true, "readonly");
  fake.frame();
  EXPECT_FALSE(fake.drew("+ Add"));
  fake.click(20, 56 + 26);
  fake.click(300, 56 + 26);
  fake.frame();
  EXPECT_FALSE(fake.drew("Mark read"));
  // The whole value is compared, so even a rewrite that changed nothing but the order of its
  // fields would fail.
  EXPECT_EQ(fake.kv["link:a"], R"({"url":"https://example.org/x","t":"x","d":0,"c":5})");
}

}  // namespace
