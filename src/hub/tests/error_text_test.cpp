// The failure sentences of labelled service requests.
#include "hub/error_text.hpp"

#include <gtest/gtest.h>

namespace tolvane::hub {
namespace {

// Compares the sentences built from a HubError for labelled requests, and the one-line clipping,
// with the exact text a user would read. The tests make errors with the HubError factories, hand
// them to a text function and match nearly every result whole, so a change of wording or
// punctuation fails here. The second test reuses one ServiceConnection and changes its timeout
// partway, so the order of its checks matters.
TEST(ErrorText, LabelledRequests) {
  HubError forbidden = HubError::http(403, "nope");
  HubError missing = HubError::http(404, "gone");
  HubError slow = HubError::timed_out("Timeout was reached");
  struct Case {
    std::string text;
    std::string_view expected;
  };
  // Among these cases only 403 and 404 bring in the label; 401, 500 and network failures keep
  // their general text. A JSON body is reduced to its message or error, with a code in brackets:
  // message "no calendar" and code "E12" give "no calendar (E12)".
  const Case cases[] = {
      {parent_page_error_text("abc", forbidden), "you have no access to parent page abc (HTTP 403: nope)"},
      {parent_page_error_text("abc", missing),
       "parent page abc was not found, or you have no access to it (HTTP 404: gone)"},
      {parent_page_error_text("abc", slow),
       "network: timed out (Timeout was reached) — the server may still have done it; check before trying again"},
      {parent_page_error_text("abc", HubError::http(401, "who")), "HTTP 401: who"},
      {page_write_error_text("docs", std::nullopt, forbidden),
       "talvery will not let you write in space `docs` — that takes MEMBER or above there (HTTP 403: nope)"},
      {page_write_error_text("docs", "p1", missing),
       "space `docs` or parent page p1 was not found, or you have no access to it (HTTP 404: gone)"},
      {page_write_error_text("docs", std::nullopt, missing),
       "space `docs` was not found, or you have no access to it (HTTP 404: gone)"},
      {page_write_error_text("a\nb\tc", std::nullopt, forbidden),
       "talvery will not let you write in space `a b c` — that takes MEMBER or above there (HTTP 403: nope)"},
      {chat_threads_error_text(missing), "pellor's threads was not found, or you have no access to it (HTTP 404: gone)"},
      {agenda_error_text(HubError::http(404, R"({"message":"no calendar","code":"E12"})")),
       "the dovrin agenda was not found, or you have no access to it (HTTP 404: no calendar (E12))"},
      {agenda_error_text(HubError::http(500, R"({"error":"boom"})")), "HTTP 500: boom"},
      {agenda_error_text(HubError::network("refused")), "network: refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);

  // A space name of 100 characters keeps its first 60 and gains an ellipsis inside the backticks.
  // Only that part is searched for, so the rest of the sentence is not pinned here.
  std::string long_space(100, 's');
  std::string clipped = page_write_error_text(long_space, std::nullopt, forbidden);
  EXPECT_NE(clipped.find("`" + std::string(60, 's') + "…`"), std::string::npos) << clipped;
}

TEST(ErrorText, AgentPlatform) {
  ServiceConnection conn{"https://x.example/brammock", std::chrono::milliseconds(500), std::nullopt,
                         Credential::MorvalePat};
  EXPECT_EQ(knowledge_search_error_text(conn, HubError::http(403, R"({"message":"no"})")),
            "HTTP 403: no — brammock refused the Morvale-scoped PAT for the knowledge search (no access to it, or the "
            "token lacks a scope)");
  // An empty body leaves the bare status in the brackets, with no colon after it.
  EXPECT_EQ(knowledge_search_error_text(conn, HubError::http(404, "")),
            "the knowledge search was not found, or you have no access to it (HTTP 404)");
  EXPECT_EQ(knowledge_search_error_text(conn, HubError::timed_out("t")),
            "network: timed out — brammock did not answer the knowledge search within 500ms");
  // From here the timeout is printed as 25s, where the 500 ms one above was printed as 500ms.
  conn.timeout = std::chrono::seconds(25);
  EXPECT_EQ(agent_platform_error_text(conn, HubError::timed_out("t"), "the run", true),
            "network: timed out — brammock did not answer the run within 25s; it may still have happened — check "
            "before trying again");
  EXPECT_EQ(agent_platform_error_text(conn, HubError::decode("bad"), "the run", true),
            "brammock answered the run with a reply this tolvane cannot read (bad) — it may have happened; check "
            "before trying again");
  EXPECT_EQ(agent_platform_error_text(conn, HubError::network("refused"), "the run", false),
            "network: could not reach brammock at https://x.example/brammock (refused)");
}

TEST(ErrorText, OneLineClip) {
  // The escape byte goes but its printable tail "[31m" stays, and the no-break space (C2 A0) folds
  // into the space beside it.
  EXPECT_EQ(one_line_clip("  a \n\x1b[31m b\xC2\xA0 c ", 100), "a [31m b c");
  // The limit counts the characters kept; the ellipsis comes on top, so 3 gives three letters and
  // the mark.
  EXPECT_EQ(one_line_clip("abcdef", 3), "abc…");
}

}  // namespace
}  // namespace tolvane::hub
