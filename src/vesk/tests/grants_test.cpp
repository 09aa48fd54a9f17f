// Grants: the consent digest, the file both ways, and the life of
// `grants.json` on a real folder (set aside, trimmed, bounded).
#include "vesk/grants.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/testkit.hpp"

namespace tolvane {
namespace {
namespace fs = std::filesystem;

// Follows a person's consent from a manifest to the disk: the manifest becomes a set of
// requirements, the servable part of them is what can be granted, a digest stands for the whole
// set, and a record of it goes into grants.json. The file tests go through load_grants,
// record_grant and save_grants, which share one GrantsState holding the path, the records and the
// mark that an unusable file must be moved away before the next write. This helper leaves host
// calls and image hosts unset when their lists are empty.
vesk::Manifest manifest(std::vector<std::string> caps, std::vector<std::string> calls = {},
                        std::vector<std::string> hosts = {}) {
  vesk::Manifest m;
  m.slug = "demo";
  m.title = "Demo";
  m.version = "1.0.0";
  m.capabilities = std::move(caps);
  if (!calls.empty()) m.host_calls = std::move(calls);
  if (!hosts.empty()) m.image_hosts = std::move(hosts);
  return m;
}

// Directory order is unspecified, so the names are sorted; a later test picks one by its index.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Grants, RequirementsAndDigest) {
  // The list mixes a lower-case word that is accepted, a known capability that isn't served and a
  // word that isn't known at all.
  auto m = manifest({"HOST_CALL", "canvas", "AUDIO", "NOPE"}, {"tolvane:shell.type", "tolvane:agents.list", "x:y"},
                    {"Img.Example.com", "a.example"});
  auto req = manifest_requirements(m);
  EXPECT_EQ(req.image_hosts, (std::set<std::string>{"a.example", "img.example.com"}));
  auto servable = servable_requirements(req);
  EXPECT_TRUE(servable.capabilities.contains(vesk::VeskCapability::Canvas));
  EXPECT_FALSE(servable.capabilities.contains(vesk::VeskCapability::Audio));
  // All three calls stay here, "x:y" too; the choice of verbs to grant is made later, in the
  // record.
  EXPECT_EQ(servable.host_calls.size(), 3u);

  auto record = make_grant_record("folder:/v/demo", m);
  // The record keeps what was asked beside what was granted: AUDIO is in the first list and
  // missing from the second, and NOPE is in neither.
  EXPECT_EQ(record.capabilities, (std::vector<std::string>{"CANVAS", "AUDIO", "HOST_CALL"}));
  EXPECT_EQ(record.granted, (std::vector<std::string>{"CANVAS", "HOST_CALL"}));
  EXPECT_EQ(record.granted_verbs, (std::vector<std::string>{"tolvane:agents.list", "tolvane:shell.type"}));
  EXPECT_EQ(record.host_calls, (std::vector<std::string>{"tolvane:agents.list", "tolvane:shell.type", "x:y"}));

  // Without HOST_CALL nothing is granted to ask.
  EXPECT_TRUE(servable_requirements(manifest_requirements(manifest({"CANVAS"}, {"tolvane:shell.type"})))
                  .host_calls.empty());

  // Letter case of picture hosts makes no difference; anything else does.
  EXPECT_EQ(consent_digest(manifest_requirements(manifest({"CANVAS"}, {}, {"A.example"}))),
            consent_digest(manifest_requirements(manifest({"CANVAS"}, {}, {"a.example"}))));
  // One more capability gives another digest, so a yes to the smaller set doesn't cover the larger
  // one.
  EXPECT_NE(consent_digest(manifest_requirements(manifest({"CANVAS"}))),
            consent_digest(manifest_requirements(manifest({"CANVAS", "IMAGE"}))));
  // The four LF-ended lines, lists in capability and byte order.
  EXPECT_EQ(consent_digest(manifest_requirements(
                manifest({"HOST_CALL", "CANVAS"}, {"tolvane:x", "a:b"}, {"B.example", "a.example"}))),
            "sha256:49edc60ecce1d144ae1348ea52d00a2ff37a2e60efc9bd4b8c5ce43b8abdce71");
}

TEST(Grants, FileRoundTripAndOptionalFields) {
  // The first grant is an object with its keys out of order and one unknown key; the second is an
  // array whose values go by position: source, slug, digest, capabilities, host calls.
  const std::string text = R"({"version":7,"grants":[
    {"slug":"a","source":"folder:/x","digest":"sha256:00","capabilities":["CANVAS"],"extra":1},
    ["host:w","b","sha256:11",[],["tolvane:theme.read"]]]})";
  auto file = grants_file_read(text);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->version, 7u);
  ASSERT_EQ(file->grants.size(), 2u);
  EXPECT_EQ(file->grants[0].title, "");
  EXPECT_EQ(file->grants[1].host_calls, (std::vector<std::string>{"tolvane:theme.read"}));
  // The writer is given only the grants, so the version read above isn't carried over.
  const std::string written = grants_file_text(file->grants);
  // Unknown keys are lost when the file is written again.
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find("\n  \"grants\": [\n    {\n      \"source\": \"folder:/x\",\n      \"slug\": \"a\""),
            std::string::npos);
  // With no comma after it, the title is shown to be the last key.
  EXPECT_NE(written.find("\"grantedVerbs\": [],\n      \"title\": \"\"\n"), std::string::npos);
  auto again = grants_file_read(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->grants, file->grants);

  struct Bad {
    std::string text;
    std::string message;
  };
  for (const auto& bad : std::vector<Bad>{
           {R"({"grants":[]})", "missing field `version`"},
           {R"({"version":1,"grants":[{"source":"s","slug":"a","digest":"d"}]})", "missing field `capabilities`"},
           {R"({"version":1,"grants":[{"source":1,"slug":"a","digest":"d","capabilities":[]}]})", "`source` must be text"},
       }) {
    auto read = grants_file_read(bad.text);
    ASSERT_FALSE(read) << bad.text;
    EXPECT_EQ(read.error(), bad.message);
  }
  // A repeated key makes the whole file unusable, while a missing grants list just means none.
  EXPECT_FALSE(grants_file_read(R"({"version":1,"version":1})"));
  EXPECT_TRUE(grants_file_read(R"({"version":1})")->grants.empty());
}

TEST(Grants, RecordingKeepsEightPerSourceAndSlugAndReplacesTheSameYes) {
  testkit::TempDir dir;
  // Neither the file nor its folder exists yet. That is an empty state with nothing to set aside,
  // and the first record_grant makes the folder.
  GrantsState state = load_grants(dir / "vesks" / "grants.json");
  EXPECT_FALSE(state.set_aside_on_next_write);
  GrantRecord other{"folder:/o", "other", "sha256:o", {}, {}, {}, "", {}, {}, ""};
  record_grant(state, other);
  // Nine digests, 0 to 8, for one source and slug: the ninth pushes out digest 0. Eight remain,
  // and with the untouched "other" that makes nine records, the second being digest 1.
  for (int i = 0; i < 9; ++i) {
    GrantRecord r{"folder:/d", "demo", "sha256:" + std::to_string(i), {"CANVAS"}, {}, {}, "", {}, {}, "Demo"};
    record_grant(state, r);
  }
  ASSERT_EQ(state.records.size(), 9u);
  EXPECT_EQ(state.records[0].slug, "other");
  EXPECT_EQ(state.records[1].digest, "sha256:1");
  // The same yes again moves to the end; a preset time is kept.
  GrantRecord again{"folder:/d", "demo", "sha256:3", {"CANVAS"}, {}, {}, "2026-03-01T09:30:00Z", {}, {}, "Demo"};
  record_grant(state, again);
  // The earlier record of digest 3 was replaced, so the total stays at nine and nothing more is
  // trimmed.
  EXPECT_EQ(state.records.size(), 9u);
  EXPECT_EQ(state.records.back().granted_at, "2026-03-01T09:30:00Z");
  // An empty time is filled in when the grant is recorded; 20 characters is the length of a form
  // such as 2026-03-01T09:30:00Z.
  EXPECT_EQ(state.records[1].granted_at.size(), 20u);

  GrantsState loaded = load_grants(dir / "vesks" / "grants.json");
  EXPECT_EQ(loaded.records, state.records);
  struct stat info{};
  ASSERT_EQ(stat((dir / "vesks" / "grants.json").c_str(), &info), 0);
  // No permission bit may be set for the group or for others.
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_EQ(entries(dir / "vesks"), std::vector<fs::path>{"grants.json"}) << "no temporary file left";
}

TEST(Grants, UnusableFileIsSetAsideAtTheFirstYesUnderItsOwnName) {
  testkit::TempDir dir;
  const fs::path path = dir / "grants.json";
  testkit::write_file(path, R"({"grants":[]})");
  // The usual name for a file set aside is taken, so the new one needs a suffix and the older file
  // must keep its text.
  testkit::write_file(dir / "grants.json.unreadable", "an older one");
  GrantsState state = load_grants(path);
  EXPECT_TRUE(state.set_aside_on_next_write);
  EXPECT_TRUE(state.records.empty());
  EXPECT_TRUE(fs::exists(path)) << "loading never writes";
  // The move happens here, ahead of the write, and clears the mark so that the next yes doesn't
  // move a good file away.
  record_grant(state, GrantRecord{"folder:/d", "demo", "sha256:1", {}, {}, {}, "", {}, {}, ""});
  EXPECT_FALSE(state.set_aside_on_next_write);
  auto names = entries(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(testkit::read_file(dir / "grants.json.unreadable"), "an older one");
  // In sorted order the suffixed name comes after grants.json and grants.json.unreadable, hence
  // the index 2.
  EXPECT_TRUE(names[2].string().starts_with("grants.json.unreadable-")) << names[2];
  EXPECT_EQ(testkit::read_file(dir / names[2]), R"({"grants":[]})");
  EXPECT_EQ(load_grants(path).records.size(), 1u);
}

TEST(Grants, TooLargeOrOddFilesAreRefusedUnread) {
  testkit::TempDir dir;
  testkit::write_file(dir / "big.json", std::string(grants_file_cap + 1, ' '));
  EXPECT_TRUE(load_grants(dir / "big.json").set_aside_on_next_write);
  // Opening a FIFO to read normally blocks until a writer comes, so a loader that didn't guard
  // against it would hang here.
  ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_TRUE(load_grants(dir / "fifo.json").set_aside_on_next_write);
  fs::create_symlink(dir / "elsewhere.json", dir / "link.json");
  // The link's target is a valid file, so the refusal can only come from the link.
  testkit::write_file(dir / "elsewhere.json", R"({"version":1})");
  EXPECT_TRUE(load_grants(dir / "link.json").set_aside_on_next_write);
  // A missing file is not an unusable one, so there is nothing to set aside.
  EXPECT_FALSE(load_grants(dir / "missing.json").set_aside_on_next_write);
}

TEST(Grants, TheFileStaysReadableByDroppingTheOldest) {
  testkit::TempDir dir;
  GrantsState state;
  state.path = dir / "grants.json";
  // Distinct slugs so none is trimmed by the per-vesk rule.
  const std::string title(200000, 't');
  // The titles alone come to 25 * 200000 = 5000000 bytes. The records go straight into the state,
  // so nothing is saved or trimmed before save_grants.
  for (int i = 0; i < 25; ++i)
    state.records.push_back({"folder:/d", "s" + std::to_string(i), "sha256:x", {}, {}, {}, "", {}, {}, title});
  ASSERT_TRUE(save_grants(state));
  EXPECT_LE(fs::file_size(state.path), grants_file_cap);
  // save_grants trims the state itself, oldest first, so memory and file agree afterwards and s24,
  // the newest, is still there.
  EXPECT_LT(state.records.size(), 25u);
  EXPECT_EQ(state.records.back().slug, "s24");
  auto loaded = load_grants(state.path);
  EXPECT_FALSE(loaded.set_aside_on_next_write);
  EXPECT_EQ(loaded.records.size(), state.records.size());
}

}  // namespace
}  // namespace tolvane
