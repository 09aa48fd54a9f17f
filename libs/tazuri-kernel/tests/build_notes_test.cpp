// Build notes over an in-memory disk: naming a build, adopting the first
// publisher, de-duplicating, trimming, reading old values as empty, and the
// refusals with their sentences.
#include <tazuri_kernel/build_notes.hpp>

#include <tazuri_kernel/digests.hpp>

#include <gtest/gtest.h>

#include "image_writer.hpp"
#include "memory_kv.hpp"

namespace {

using namespace tazuri_kernel;
using kernel_test::MemoryKv;

// Checks the list of programs built on a machine, kept as one value in a key-value store. A note
// first reads whether the disk is settled, then reads the list, checks its publisher, and writes
// the list back with the new entry last. The first note fixes the publisher, and notes from
// another are refused after that. The tests look at the stored bytes and the recorded store calls
// as well as the results, because both the layout and the order of calls matter.
constexpr PublisherId publisher_a = {1, 2, 3};
constexpr PublisherId publisher_b = {9, 9, 9};

ImageDigest digest(std::string_view s) { return sha256(s); }

// Reads the stored list directly, without adding to the recorded calls. `at` throws when nothing
// has been stored, so a note must have succeeded first.
ProgramsBuilt stored(MemoryKv& kv) { return parse_programs_built(kv.values.at(std::string(programs_built_key))); }

TEST(BuildNotes, NameOfABuild) {
  // Without a name the header field is left unset, which is a different case from a name that is
  // set but unusable.
  auto image = [](std::optional<std::string> name) {
    zq_test::ImageBuilder b;
    if (name) b.set_text(1, *name);
    return b.build();
  };
  struct Row {
    std::optional<std::string> header_name;
    std::string path;
    std::optional<std::string> noted;
  };
  // A usable header name wins over the path, even when the file name is unusable. Otherwise the
  // last path component is taken with a final .zq removed, and app.wasm stays whole. Names of 65
  // characters, names with a space, "." and ".." are unusable in the header. When neither source
  // gives a name, nothing is noted.
  const std::vector<Row> rows = {
      {std::nullopt, "/work/app.zq", "app"},
      {std::nullopt, "/work/.zq", std::nullopt},
      {std::nullopt, "/work/a b.zq", std::nullopt},
      {std::nullopt, "/work/program.zq", "program"},
      {"program", "/work/x y.zq", "program"},
      {"tool", "/work/app.zq", "tool"},
      {std::string(65, 'a'), "/work/app.zq", "app"},
      {"a b", "/work/app.zq", "app"},
      {".", "/work/app.zq", "app"},
      {"..", "/work/app", "app"},
      {std::nullopt, "app.zq", "app"},
      {std::nullopt, "/work/app.wasm", "app.wasm"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(note_if_program_image(image(r.header_name), r.path), r.noted) << r.path << " " << r.header_name.value_or("-");
  }
  // Files that are not images, or whose header the kernel refuses, are not noted.
  EXPECT_EQ(note_if_program_image(zq_test::text("#!/bin/sh\n"), "/work/app.zq"), std::nullopt);
  EXPECT_EQ(note_if_program_image(zq_test::magic(), "/work/app.zq"), std::nullopt);
}

TEST(BuildNotes, FirstNoteAdoptsThePublisherAndOthersAreRefused) {
  MemoryKv kv;
  ASSERT_TRUE(note_program_built(kv, publisher_a, "app", digest("v1")));
  // The order is part of the contract: the settled check comes before the list is read, and a
  // single write comes last.
  EXPECT_EQ(kv.calls, (std::vector<std::string>{"get host.copied", "get programs.built", "set programs.built"}));
  const KvBytes first = kv.values.at("programs.built");
  // The head takes 32 bytes: 15 of text, the byte at index 15 that is 1 when a publisher is set,
  // and the publisher. An entry takes 48: a 32-byte hash and a 16-byte name key.
  ASSERT_EQ(first.size(), 32u + 48u);
  EXPECT_EQ(std::string(first.begin(), first.begin() + 15), "tazuri built 3\n");
  EXPECT_EQ(first[15], 1);
  EXPECT_EQ(stored(kv).publisher, publisher_a);

  auto other = note_program_built(kv, publisher_b, "app", digest("v2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), BuildNoteProblem(BuildNoteRefusal::OtherPublisher));
  // The refused note must leave the stored value unchanged to the byte.
  EXPECT_EQ(kv.values.at("programs.built"), first);
  ASSERT_TRUE(note_program_built(kv, publisher_a, "app", digest("v2")));
  // A new build of the same program is added beside the old one, so the digest of v1 still counts
  // as built here.
  EXPECT_EQ(stored(kv).entries.size(), 2u);
  EXPECT_EQ(program_built_here(kv, "app", digest("v1")).value(), BuiltHere::Built);
  EXPECT_EQ(program_built_here(kv, "app", digest("v3")).value(), BuiltHere::NotBuilt);
  EXPECT_EQ(program_built_here(kv, "other", digest("v1")).value(), BuiltHere::NotBuilt);
}

TEST(BuildNotes, TheSameBuildTwiceIsListedOnceAsTheNewest) {
  MemoryKv kv;
  ASSERT_TRUE(note_program_built(kv, publisher_a, "a", digest("1")));
  ASSERT_TRUE(note_program_built(kv, publisher_a, "b", digest("1")));
  // This repeats the first note. The old entry goes and the build is appended again, so "b" moves
  // to index 0 and "a" becomes the newest.
  ASSERT_TRUE(note_program_built(kv, publisher_a, "a", digest("1")));
  const ProgramsBuilt list = stored(kv);
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0], built_entry_hash("b", digest("1")));
  EXPECT_EQ(list.entries[1], built_entry_hash("a", digest("1")));
  EXPECT_EQ(list.keys[1], built_name_key("a"));
}

TEST(BuildNotes, TrimmingTakesTheOldestBuildOfTheMostBuiltProgram) {
  MemoryKv kv;
  ProgramsBuilt full;
  full.publisher = publisher_a;
  // 4096 entries: "x" built three times (not the oldest entries), every other name once.
  for (int i = 0; i < 4093; ++i) {
    const std::string name = "p" + std::to_string(i);
    full.entries.push_back(built_entry_hash(name, digest(name)));
    full.keys.push_back(built_name_key(name));
    // The three builds of "x" land at indexes 11, 22 and 33, right after p10, p20 and p30. They
    // bring 4093 names to 4096 entries, and p0 stays older than any of them.
    if (i == 10 || i == 20 || i == 30) {
      full.entries.push_back(built_entry_hash("x", digest(name)));
      full.keys.push_back(built_name_key("x"));
    }
  }
  ASSERT_EQ(full.entries.size(), 4096u);
  kv.values["programs.built"] = programs_built_bytes(full);
  // This makes 4097 entries, so one has to go. "x" has the most builds, so its oldest, the one
  // with p10's digest, is dropped and p0 at the front stays.
  ASSERT_TRUE(note_program_built(kv, publisher_a, "new", digest("new")));
  const ProgramsBuilt after = stored(kv);
  ASSERT_EQ(after.entries.size(), 4096u);
  EXPECT_EQ(std::count(after.entries.begin(), after.entries.end(), built_entry_hash("x", digest("p10"))), 0);
  EXPECT_EQ(std::count(after.entries.begin(), after.entries.end(), built_entry_hash("x", digest("p20"))), 1);
  EXPECT_EQ(after.entries.front(), full.entries.front());
  EXPECT_EQ(after.entries.back(), built_entry_hash("new", digest("new")));

  // With every name built once, the oldest build goes.
  ProgramsBuilt ones;
  // One entry above the limit and no name built twice: the tie is settled by age, so q0 goes and
  // q1 becomes the front.
  for (int i = 0; i < 4097; ++i) {
    ones.entries.push_back(built_entry_hash("q" + std::to_string(i), digest("d")));
    ones.keys.push_back(built_name_key("q" + std::to_string(i)));
  }
  trim_programs_built(ones);
  ASSERT_EQ(ones.entries.size(), 4096u);
  EXPECT_EQ(ones.entries.front(), built_entry_hash("q1", digest("d")));
}

TEST(BuildNotes, OldAndOddValuesReadAsWhatTheyCanBe) {
  // One byte short of the 32-byte head, so there is nothing to read.
  EXPECT_EQ(parse_programs_built(KvBytes(31, 0)), ProgramsBuilt{});
  // The value is 15 + 17 + 48 = 80 bytes, as long as a version 3 value with one entry. Its length
  // can't give it away, so the version text has to.
  const std::string v1 = "tazuri built 1\n" + std::string(17 + 48, '\x01');
  EXPECT_EQ(parse_programs_built(zq_test::text(v1)), ProgramsBuilt{});
  const std::string v2 = "tazuri built 2\n" + std::string(17 + 48, '\x01');
  EXPECT_EQ(parse_programs_built(zq_test::text(v2)), ProgramsBuilt{});
  EXPECT_EQ(parse_programs_built({}), ProgramsBuilt{});

  ProgramsBuilt big;
  for (int i = 0; i < 5000; ++i) {
    big.entries.push_back(built_entry_hash("n" + std::to_string(i), digest("d")));
    big.keys.push_back(built_name_key("n"));
  }
  // Reading keeps the last 4096 of the 5000 entries, so the first one kept is at index 904.
  const ProgramsBuilt last = parse_programs_built(programs_built_bytes(big));
  ASSERT_EQ(last.entries.size(), 4096u);
  EXPECT_EQ(last.entries.front(), big.entries[5000 - 4096]);
  EXPECT_FALSE(last.publisher);

  ProgramsBuilt two;
  two.publisher = publisher_b;
  two.entries = {built_entry_hash("a", digest("1")), built_entry_hash("b", digest("1"))};
  two.keys = {built_name_key("a"), built_name_key("b")};
  KvBytes bytes = programs_built_bytes(two);
  EXPECT_EQ(parse_programs_built(bytes), two);
  // Twenty bytes are less than the 48 of an entry, so the remainder is ignored and the whole
  // entries before it survive.
  bytes.insert(bytes.end(), 20, 0xee);  // a torn entry after the last whole one
  EXPECT_EQ(parse_programs_built(bytes), two);
  // Whatever the first 15 bytes say, 32 bytes or more are read as version 3.
  std::fill(bytes.begin(), bytes.begin() + 15, 'z');
  // The first lines of versions 1 and 2, tested above, are the exception: they make a value of
  // this length read as empty.
  EXPECT_EQ(parse_programs_built(bytes).entries, two.entries);
  // An old value is overwritten by the next note.
  MemoryKv kv;
  kv.values["programs.built"] = zq_test::text(v1);
  ASSERT_TRUE(note_program_built(kv, publisher_a, "a", digest("1")));
  EXPECT_EQ(stored(kv).entries.size(), 1u);
}

TEST(BuildNotes, AnUnsettledDiskRefusesBeforeTheListIsRead) {
  MemoryKv kv;
  kv.values["host.copied"] = zq_test::text("1");
  auto refused = note_program_built(kv, publisher_a, "a", digest("1"));
  EXPECT_EQ(refused.error(), BuildNoteProblem(BuildNoteRefusal::DiskNotSettled));
  // The refusal comes from the first read, so the list is neither read nor written.
  EXPECT_EQ(kv.calls, std::vector<std::string>{"get host.copied"});
  // For a lookup the unsettled disk is an answer of its own and not an error, so callers have to
  // handle it apart from NotBuilt.
  EXPECT_EQ(program_built_here(kv, "a", digest("1")).value(), BuiltHere::DiskNotSettled);

  MemoryKv flagged;
  // A failed read of the flag has three outcomes. A failure holding true counts as unsettled, one
  // holding false lets the note go on, and one holding text is passed to the caller unchanged.
  flagged.get_failures["host.copied"] = KvReadFailure{true};
  EXPECT_EQ(note_program_built(flagged, publisher_a, "a", digest("1")).error(), BuildNoteProblem(BuildNoteRefusal::DiskNotSettled));
  MemoryKv unflagged;
  unflagged.get_failures["host.copied"] = KvReadFailure{false};
  EXPECT_TRUE(note_program_built(unflagged, publisher_a, "a", digest("1")));
  MemoryKv failing;
  failing.get_failures["host.copied"] = KvReadFailure{std::string("kv_io: broken")};
  EXPECT_EQ(note_program_built(failing, publisher_a, "a", digest("1")).error(), BuildNoteProblem(std::string("kv_io: broken")));
  EXPECT_EQ(program_built_here(failing, "a", digest("1")).error(), "kv_io: broken");
  MemoryKv list_failing;
  // A list that can't be read must not pass for an empty one. The note writes the whole value
  // back, so that would wipe the earlier entries and the adopted publisher.
  list_failing.get_failures["programs.built"] = KvReadFailure{std::string("kv_io: list")};
  EXPECT_EQ(note_program_built(list_failing, publisher_a, "a", digest("1")).error(), BuildNoteProblem(std::string("kv_io: list")));
}

TEST(BuildNotes, WriteFailuresAndTheirSentences) {
  MemoryKv full;
  // The beginning of the store's message decides the refusal: kv_quota_exceeded becomes DiskFull
  // with its own code, while the kv_io failure below gets the general sentence.
  full.set_failure = "kv_quota_exceeded: the service's storage quota is full";
  auto refused = note_program_built(full, publisher_a, "a", digest("1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BuildNoteProblem(BuildNoteRefusal::DiskFull));
  const BuildNoteText no_space = build_note_refusal_text(refused.error());
  EXPECT_EQ(no_space.code, "fs_no_space");
  EXPECT_EQ(no_space.sentence,
            "This machine's disk is full, so it couldn't note that it built this program, and the program couldn't read "
            "its secrets. Free some space and build it again.");

  MemoryKv broken;
  broken.set_failure = "kv_io: broken";
  const BuildNoteText io = build_note_refusal_text(note_program_built(broken, publisher_a, "a", digest("1")).error());
  EXPECT_EQ(io.code, "fs_io");
  EXPECT_EQ(io.sentence, "This machine couldn't note that it built this program, so the program couldn't read its secrets. Build it again.");

  const BuildNoteText unsettled = build_note_refusal_text(BuildNoteRefusal::DiskNotSettled);
  EXPECT_EQ(unsettled.code, "fs_io");
  EXPECT_EQ(unsettled.sentence,
            "This disk came from another machine and isn't settled yet, so this machine couldn't note that it built this "
            "program. Restart the machine, then build it again.");
  const BuildNoteText other = build_note_refusal_text(BuildNoteRefusal::OtherPublisher);
  EXPECT_EQ(other.code, "fs_io");
  EXPECT_EQ(other.sentence,
            "This quarn comes from a different publisher than the quarn that built the programs on this machine, so the "
            "programs it builds here can't read their secrets. If you trust it, run `secret unadopt --all` and build your "
            "programs again, or run `secret adopt FILE` for each one you trust.");
}

TEST(BuildNotes, HashesAreTaggedAndLengthPrefixed) {
  // Fixed for every disk: the tags and the layout of the hashed bytes.
  std::string entry_input("tazuri.built.entry.3\0", 21);
  // The name's length comes first, as eight bytes with the lowest first, so the end of the name
  // can't be confused with the start of the digest. The explicit count of 8 is needed because a
  // plain literal would end at its first zero byte.
  entry_input += std::string("\x03\0\0\0\0\0\0\0", 8) + "app";
  const ImageDigest d = digest("image");
  entry_input.append(reinterpret_cast<const char*>(d.data()), d.size());
  EXPECT_EQ(built_entry_hash("app", d), sha256(entry_input));
  // The count of 20 takes in the zero byte after the 19 visible characters. That byte is part of
  // the hashed tag.
  std::string key_input("tazuri.built.name.3\0", 20);
  key_input += std::string("\x03\0\0\0\0\0\0\0", 8) + "app";
  const auto key_digest = sha256(key_input);
  // The name key is just the first 16 bytes of the SHA-256 result, while the entry hash above
  // keeps the whole of it.
  EXPECT_TRUE(std::equal(key_digest.begin(), key_digest.begin() + 16, built_name_key("app").begin()));
}

}  // namespace
