// The grant check: what an earlier yes covers, and what the card shows.
#include "vesk/review.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Checks what review_vesk_grant answers for a manifest and an origin: Covered by an earlier grant,
// Refused, or Review with a card. The first helpers build a manifest, take the grant out of a
// first review's card as if the user had said yes, and ask again with that grant in the list. The
// later tests read the card's own fields, then pass a card through build_review_of and compare the
// wording made from it.
vesk::Manifest manifest(std::vector<std::string> caps, std::string title = "Notes") {
  vesk::Manifest m;
  m.slug = "notes";
  m.title = std::move(title);
  m.version = "1.0.0";
  m.capabilities = std::move(caps);
  return m;
}

const std::filesystem::path vesks = "/d/vesks";
// Lies outside the vesks folder but under /home/u, so the card calls it a folder on this computer
// and shortens its path to ~/dev/notes.
const VeskOrigin here{VeskOrigin::Folder{"/home/u/dev/notes"}};

// Asks with no earlier grants. std::get throws if the answer isn't Review, so the manifest must be
// one that isn't refused. The grant is returned by value and outlives the decision.
GrantRecord yes_to(const vesk::Manifest& m, const VeskOrigin& origin = here) {
  auto decision = review_vesk_grant({}, origin, m, vesks, "/home/u");
  return std::get<ReviewDecision::Review>(decision.value).card->grant;
}

// False stands for Review and Refused alike, so a failed cover doesn't tell which of the two came
// back.
bool covered(const std::vector<GrantRecord>& grants, const vesk::Manifest& m, const VeskOrigin& origin = here) {
  return std::holds_alternative<ReviewDecision::Covered>(review_vesk_grant(grants, origin, m, vesks, "/home/u").value);
}

TEST(VeskReview, Coverage) {
  const auto granted = yes_to(manifest({"CANVAS", "STORAGE_KV"}));
  EXPECT_TRUE(covered({granted}, manifest({"CANVAS", "STORAGE_KV"})));
  // Case doesn't matter in capability names, and asking for less than was granted needs no new
  // yes.
  EXPECT_TRUE(covered({granted}, manifest({"canvas"})));
  EXPECT_FALSE(covered({granted}, manifest({"CANVAS", "AUDIO"})));
  // The capabilities are within the grant here; the changed title alone is enough to ask again.
  EXPECT_FALSE(covered({granted}, manifest({"CANVAS"}, "My notes")));
  // The last path part is still "notes", so the grant must be tied to the whole origin.
  EXPECT_FALSE(covered({granted}, manifest({"CANVAS"}), VeskOrigin{VeskOrigin::Folder{"/elsewhere/notes"}}));
  auto empty_granted = granted;
  empty_granted.granted.clear();
  EXPECT_FALSE(covered({empty_granted}, manifest({"CANVAS"})));

  auto with_call = manifest({"CANVAS", "HOST_CALL"});
  with_call.host_calls = std::vector<std::string>{"tolvane:shell.type"};
  EXPECT_FALSE(covered({granted}, with_call));
  // A yes taken from the same manifest covers the host call as well as the capabilities, so the
  // verbs must be in the grant too.
  EXPECT_TRUE(covered({yes_to(with_call)}, with_call));
}

TEST(VeskReview, RefusedWithRulesOnAServer) {
  auto m = manifest({"CANVAS", "server_logic"});
  auto d = review_vesk_grant({}, here, m, vesks, std::nullopt);
  EXPECT_EQ(std::get<ReviewDecision::Refused>(d.value).reason,
            "this vesk keeps its rules on a server and only runs inside a workspace");
  auto m2 = manifest({"CANVAS"});
  // Having a server_module is enough for a refusal, even an empty object and without the
  // server_logic capability.
  m2.server_module = nlohmann::json::object();
  EXPECT_TRUE(std::holds_alternative<ReviewDecision::Refused>(review_vesk_grant({}, here, m2, vesks, {}).value));
}

TEST(VeskReview, Card) {
  // Given out of order and in mixed case: the card puts CANVAS first, AUDIO second and STORAGE_KV
  // third.
  auto m = manifest({"STORAGE_KV", "host_call", "CANVAS", "AUDIO"});
  m.author = "\xe2\x80\xae\xe2\x80\x8f";
  m.host_calls = std::vector<std::string>{"other:thing", "tolvane:tiles.list"};
  auto d = review_vesk_grant({}, here, m, vesks, "/home/u");
  const auto& card = *std::get<ReviewDecision::Review>(d.value).card;
  EXPECT_EQ(card.from_label, "from a folder on this computer");
  EXPECT_EQ(card.where, "~/dev/notes");
  // The manifest does set an author, but the card drops one made up of nothing but those bytes.
  EXPECT_FALSE(card.author);
  ASSERT_EQ(card.capabilities.size(), 4u);
  EXPECT_EQ(card.capabilities[0].description, "draws on a canvas");
  EXPECT_EQ(card.capabilities[1].description, "plays sound");
  EXPECT_FALSE(card.capabilities[1].served);
  EXPECT_EQ(card.capabilities[2].note, "kept on this computer");
  ASSERT_EQ(card.host_calls.size(), 2u);
  EXPECT_FALSE(card.host_calls[0].known);
  EXPECT_EQ(card.host_calls[0].description, "asks other to thing — not available in tolvane yet");
  EXPECT_TRUE(card.host_calls[1].known);
  // A yes grants only the verbs that are known. other:thing is shown on the card but stays out of
  // the record.
  EXPECT_EQ(card.grant.granted_verbs, std::vector<std::string>{"tolvane:tiles.list"});
  // The record keeps the full path with its kind in front, unlike the shortened path on the card.
  EXPECT_EQ(card.grant.source, "folder:/home/u/dev/notes");

  struct Where {
    VeskOrigin origin;
    std::string label;
  };
  for (const auto& w : std::vector<Where>{
           {{VeskOrigin::Folder{"/d/vesks/installed/public-notes-1"}}, "installed from the public vesks"},
           {{VeskOrigin::Folder{"/d/vesks/installed/workspace-notes-1"}}, "installed from your Morvale"},
           {{VeskOrigin::Folder{"/d/vesks/bundled/notes"}}, "included with tolvane"},
           {{VeskOrigin::Host{"acme/notes"}}, "from your workspace"}}) {
    auto decision = review_vesk_grant({}, w.origin, manifest({"CANVAS"}), vesks, "/home/u");
    const auto& c = *std::get<ReviewDecision::Review>(decision.value).card;
    EXPECT_EQ(c.from_label, w.label);
    // The folders inside vesks leave the place empty, since their label already tells it; the
    // workspace origin must fill it in.
    EXPECT_EQ(c.where.empty(), !std::holds_alternative<VeskOrigin::Host>(w.origin.value)) << w.label;
  }
}

TEST(VeskReview, BuildReviewWording) {
  auto m = manifest({"IMAGE", "STORAGE_KV", "HOST_CALL", "AUDIO", "POST_MESSAGE"});
  m.description = "keeps notes";
  m.author = "Ann";
  m.host_calls = std::vector<std::string>{"tolvane:shell.type", "tolvane:tiles.list", "other:thing"};
  // Seven hosts, so the line names the first five and sums up the rest as "2 more".
  m.image_hosts = std::vector<std::string>{"a.example", "b.example", "c.example", "d.example", "e.example",
                                           "f.example", "g.example"};
  auto d = review_vesk_grant({}, here, m, vesks, "/home/u");
  const auto& card = *std::get<ReviewDecision::Review>(d.value).card;

  const BuildReview first = build_review_of(card, false);
  EXPECT_EQ(build_review_title(first), "Notes wants to run here");
  EXPECT_EQ(build_review_version_line(first), "version 1.0.0 · from a folder on this computer (~/dev/notes)");
  EXPECT_EQ(first.description, "keeps notes");
  EXPECT_EQ(first.author, "Ann");
  // The flag changes the title from a first run to a new build of something already known.
  EXPECT_EQ(build_review_title(build_review_of(card, true)), "Notes's new build asks for more");

  std::vector<std::string> supported, other;
  // Splits the items but keeps their order. Supported ones are compared as full lines, with the
  // picture hosts worked in; for the others the text alone already carries the reason.
  for (const ReviewItem& item : first.items)
    (item.supported ? supported : other).push_back(item.supported ? build_review_item_line(item, first.picture_hosts)
                                                                  : item.text);
  EXPECT_EQ(supported, (std::vector<std::string>{
                           "shows pictures, including from the web: a.example, b.example, c.example, d.example, "
                           "e.example, 2 more",
                           "remembers small data — kept on this computer",
                           "acts in other apps on your behalf — only the requests listed below"}));
  EXPECT_EQ(other, (std::vector<std::string>{"plays sound", "posts a message — a terminal has nowhere to post",
                                             "asks other to thing — not available in tolvane yet"}));
  // The verbs it may ask tolvane for: the acting ones stand out.
  ASSERT_EQ(first.lines.size(), 2u);
  EXPECT_TRUE(first.lines[0].emphasised);   // shell.type, after a yes
  EXPECT_FALSE(first.lines[1].emphasised);  // tiles.list only reads

  // Without hosts, and without a version, the lines stay plain.
  ReviewItem pictures{std::nullopt, "shows pictures", true, true};
  EXPECT_EQ(build_review_item_line(pictures, {}), "shows pictures");
  EXPECT_EQ(build_review_item_line(pictures, {"x.example"}), "shows pictures, including from the web: x.example");
  BuildReview bare;
  bare.source = "included with tolvane";
  EXPECT_EQ(build_review_version_line(bare), "included with tolvane");
}

}  // namespace
}  // namespace tolvane
