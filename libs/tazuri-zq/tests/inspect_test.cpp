// zq-inspect on real files: what it prints of a good image, and the error
// of a damaged one in the reader's words.
#include <gtest/gtest.h>

#include <fstream>

#include <testkit/testkit.hpp>

#include "image_writer.hpp"

namespace {

using namespace zq_test;

// Binary mode matters here: on a platform that rewrites line feeds in text files, the image bytes
// would otherwise change on disk.
void write(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ZqInspect, PrintsRecordsSectionsAndDigest) {
  testkit::TempDir dir;
  ImageBuilder b;
  b.set_text(1, "hello").requirements({"net"}).set_text(15, "aa.bb:443 tcp\n");
  Section data = lazy(32, "assets/a", Bytes(100, 'x'));
  data.storage = 1;
  // The listing shows this section as `#1`, after the program at `#0`, so the builder already
  // holds one section before the push. The expected line stops after `stored ` because the
  // compressed size depends on zstd and is not pinned.
  b.sections.push_back(data);
  write(dir / "hello.zq", b.build());
  const auto run = testkit::run({ZQ_INSPECT_PATH, (dir / "hello.zq").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("world: cli\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("name: hello\n"), std::string::npos);
  EXPECT_NE(run.out.find("site: aa.bb:443 tcp\n"), std::string::npos);
  EXPECT_NE(run.out.find("code: modules, program #0\n"), std::string::npos);
  EXPECT_NE(run.out.find("#1 asset 'assets/a' zstd lazy size 100 stored "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("header digest: "), std::string::npos);
}

TEST(ZqInspect, PrintsTheErrorOfADamagedImage) {
  testkit::TempDir dir;
  write(dir / "bad.zq", magic());
  const auto run = testkit::run({ZQ_INSPECT_PATH, (dir / "bad.zq").string()});
  EXPECT_EQ(run.exit_code, 1);
  // The magic alone leaves no header to read. The sentence is compared whole and on standard
  // output, so extra output there fails the test too.
  EXPECT_EQ(run.out, "zq_bad_header: the program image is damaged: the header ends early\n");
}

}  // namespace
