// SHA-256 against known answers: the standard's own examples and messages
// whose padding falls on each side of a block's end.
#include "base/hex.hpp"
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Digests are compared with fixed answers, and the block routines with each other. This helper
// writes a digest as the lower-case text the answers use, with snprintf rather than
// base::hex_lower, which has its own test. Each known message is hashed as a string, as a byte
// span and by both kernels; random slices of one buffer then compare the kernels at lengths the
// table lacks.
std::string hex(const base::Sha256Digest& digest) {
  std::string out;
  char two[3];
  for (std::uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

TEST(Hex, EveryByteAsTwoLowerCaseDigits) {
  std::vector<std::uint8_t> all(256);
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never reach 256.
  for (int b = 0; b < 256; ++b) all[b] = static_cast<std::uint8_t>(b);
  std::string want;
  char two[3];
  for (std::uint8_t b : all) {
    std::snprintf(two, sizeof two, "%02x", b);
    want += two;
  }
  EXPECT_EQ(base::hex_lower(all), want);
  EXPECT_EQ(base::hex_lower({}), "");
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    const char* what;
    std::string message;
    const char* digest;
  };
  // Padding adds one marker byte and an eight-byte length. So 55 + 9 = 64 fills one block and 56
  // needs a second; likewise 119 + 9 = 128 fills two and 120 needs a third.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"one block", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"padding spills into a second block", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"two blocks of message",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"55 bytes: the length still fits", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes: the length does not", std::string(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 bytes", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 bytes: exactly one block", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"119 bytes", std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {"120 bytes", std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {"a million bytes", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(base::sha256(c.message)), c.digest);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size());
    EXPECT_EQ(base::sha256(bytes), base::sha256(c.message));
    // Each kernel is held against the fixed digest, not just against the other, so an error both
    // share would still show.
    EXPECT_EQ(hex(base::sha256_with(base::Sha256Kernel::portable, bytes)), c.digest);
    EXPECT_EQ(hex(base::sha256_with(base::Sha256Kernel::cpu, bytes)), c.digest);
  }
}

// The two block routines agree on random messages of every length around
// the block and padding edges, from unaligned starts, and on large ones.
TEST(Sha256, CpuAndPortableRoundsAgree) {
  // This prints a note and does not skip: the comparisons below still run.
  if (!base::sha256_cpu_available())
    std::printf("this CPU has no SHA instructions: both kernels run the portable rounds\n");
  // The fixed seed gives the same bytes, lengths and starts on each run, so a failure can be
  // repeated.
  std::mt19937_64 random(20261218);
  std::vector<std::uint8_t> buffer(1 << 20);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(random());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (int i = 0; i < 40; ++i) lengths.push_back(random() % buffer.size());
  // Three less than the buffer leaves room for the largest start, 3, without being cut.
  lengths.push_back(buffer.size() - 3);
  for (std::size_t length : lengths) {
    const std::size_t start = random() % 4;
    // A random length may reach 1048575; from start 3 it is cut to 1048573, which keeps the span
    // inside the buffer.
    const std::span bytes(buffer.data() + start, std::min(length, buffer.size() - start));
    SCOPED_TRACE(bytes.size());
    const auto portable = base::sha256_with(base::Sha256Kernel::portable, bytes);
    ASSERT_EQ(base::sha256_with(base::Sha256Kernel::cpu, bytes), portable);
    ASSERT_EQ(base::sha256(bytes), portable);
  }
}

}  // namespace
