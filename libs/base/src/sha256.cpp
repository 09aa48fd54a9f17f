// SHA-256 over one contiguous buffer (FIPS 180-4): sixty-four rounds per
// 64-byte block, the message padded with a one bit, zeros and its length.
// The blocks go through the CPU's SHA instructions where it has them (about
// five times the portable rounds on a large buffer), chosen once per process.
#include "base/sha256.hpp"

#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base {
namespace {

// Both block routines read this one table, the portable rounds a word at a time and the CPU ones
// four words from index 4 * step, so its order must hold.
constexpr std::uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must be 1 to 31: at 0 the left shift would be by 32, which is undefined.
std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds the 64 bytes at `p` into `h`, which carries the state from one block to the next; blocks
// must therefore come in message order.
void portable_block(std::uint32_t h[8], const std::uint8_t* p) {
  std::uint32_t w[64];
  // Built by shifts, the words come out big-endian on any host and `p` needs no alignment: bytes
  // 61 62 63 80 give 0x61626380.
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 | std::uint32_t{p[4 * i + 2]} << 8 | p[4 * i + 3];
  // Each new word mixes those 16, 15, 7 and 2 places back: w[16] comes from w[0], w[1], w[9] and
  // w[14]. Sums wrap modulo 2^32, as the algorithm requires.
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
    std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The moves run from the last variable to the first so that each takes its neighbour's old
    // value; `e` must read `d` before `d` is overwritten.
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
}

void portable_blocks(std::uint32_t h[8], const std::uint8_t* p, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) portable_block(h, p + 64 * i);
}

using Blocks = void (*)(std::uint32_t h[8], const std::uint8_t* p, std::size_t count);

#if defined(__x86_64__)
// The state lives in two registers as the instructions want it: ABEF and
// CDGH. Each step of four rounds adds four round constants to four message
// words; the schedule's next four words come from the last sixteen.
__attribute__((target("sha,sse4.1"))) void cpu_blocks(std::uint32_t h[8], const std::uint8_t* p,
                                                      std::size_t count) {
  // Reverses the bytes inside each 32-bit lane, the vector form of the big-endian load in
  // portable_block.
  const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
  // Register names list the lanes from highest to lowest, so loading h[0] to h[3] gives dcba.
  // These four steps regroup the two halves into ABEF and CDGH.
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (std::size_t n = 0; n < count; ++n, p += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), big_endian);
    // Unrolled whole, the four message words stay in registers rather than
    // in a stack array indexed by step: about a sixth faster, measured.
#pragma GCC unroll 16
    for (int step = 0; step < 16; ++step) {
      // `w` is a ring of the last sixteen words: step 4 overwrites w[0], which holds words 0 to 3,
      // exactly sixteen back.
      __m128i& words = w[step & 3];
      if (step >= 4) {
        const __m128i& last = w[(step - 1) & 3];
        const __m128i& before_last = w[(step - 2) & 3];
        // At step 4 this adds the sigma of words 1 to 4 to words 0 to 3, the next line adds words
        // 9 to 12, and msg2 adds the sigma of words 14 to 17, working out 16 and 17 itself on the
        // way.
        words = _mm_sha256msg1_epu32(words, w[(step - 3) & 3]);
        words = _mm_add_epi32(words, _mm_alignr_epi8(last, before_last, 4));
        words = _mm_sha256msg2_epu32(words, last);
      }
      __m128i sum = _mm_add_epi32(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&k[4 * step])));
      // Two rounds use the low two lanes of `sum` and return the new ABEF, while the old ABEF
      // becomes the new CDGH. The variables thus swap roles here, and the second call swaps them
      // back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
      // Brings the upper two lanes down for the other two rounds.
      sum = _mm_shuffle_epi32(sum, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, sum);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  // Undoes the regrouping done on entry, so `h` is again in plain a to h order and either routine
  // could continue from it.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), _mm_alignr_epi8(dchg, feba, 8));
}

bool cpu_has_sha() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
}
#else
// Only gives blocks_of a name to compile against; with cpu_has_sha false it is never chosen.
void cpu_blocks(std::uint32_t[8], const std::uint8_t*, std::size_t) {}
bool cpu_has_sha() { return false; }
#endif

Blocks blocks_of(Sha256Kernel kernel) {
  return kernel == Sha256Kernel::cpu && cpu_has_sha() ? cpu_blocks : portable_blocks;
}

Sha256Digest digest(Blocks blocks, std::span<const std::uint8_t> data) {
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::size_t full = data.size() / 64;
  // Whole blocks are hashed in place; just the remainder is copied, for padding.
  if (full) blocks(h, data.data(), full);
  std::uint8_t tail[128] = {};
  std::size_t rest = data.size() - full * 64;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (rest) std::memcpy(tail, data.data() + full * 64, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the eight length bytes need nine: a rest of 55 still fits one block, 56
  // spills into a second.
  std::size_t tail_len = rest + 9 <= 64 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // The bit count goes big-endian into the last eight bytes: for a 3-byte message, 24 lands in
  // tail[63].
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  blocks(h, tail, tail_len / 64);
  Sha256Digest out;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  return out;
}

}  // namespace

bool sha256_cpu_available() {
  static const bool available = cpu_has_sha();
  return available;
}

Sha256Digest sha256_with(Sha256Kernel kernel, std::span<const std::uint8_t> data) {
  return digest(blocks_of(kernel), data);
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  // Chosen on the first call and kept; initialising a local static is thread-safe, so concurrent
  // first calls are fine.
  static const Blocks blocks = blocks_of(Sha256Kernel::cpu);
  return digest(blocks, data);
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace base
