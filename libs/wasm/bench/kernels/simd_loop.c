// SIMD kernel: 128-bit vector arithmetic over float and integer arrays
// (multiply-add, min/max, integer mixing), reduced to one checksum.
#include <wasm_simd128.h>

// Must stay a multiple of 4: the kernel loop loads four lanes per step and has no scalar tail.
#define COUNT 1024u

unsigned rounds = 6000u;
static float xs[COUNT];
static float ys[COUNT];
static unsigned ks[COUNT];

__attribute__((export_name("run"))) unsigned run(void) {
  // Refilled on every call because the kernel overwrites ys; without this a second call would
  // return a different checksum.
  for (unsigned i = 0; i < COUNT; ++i) {
    xs[i] = (float)(i % 97u) * 0.25f;
    ys[i] = (float)(i % 13u) - 6.0f;
    ks[i] = i * 2654435761u;
  }
  v128_t facc = wasm_f32x4_splat(0.0f);
  v128_t iacc = wasm_i32x4_splat(0);
  const v128_t scale = wasm_f32x4_splat(0.5f);
  const v128_t limit = wasm_f32x4_splat(100.0f);
  for (unsigned r = 0; r < rounds; ++r) {
    for (unsigned i = 0; i < COUNT; i += 4) {
      v128_t x = wasm_v128_load(&xs[i]);
      v128_t y = wasm_v128_load(&ys[i]);
      v128_t k = wasm_v128_load(&ks[i]);
      v128_t s = wasm_f32x4_add(wasm_f32x4_mul(x, scale), y);
      // The clamp does bind: x = 0.25 adds 0.125 a round, which against the 0.999 decay would
      // settle near 125, so s stops at 100.
      s = wasm_f32x4_min(wasm_f32x4_max(s, wasm_f32x4_neg(limit)), limit);
      facc = wasm_f32x4_add(facc, s);
      // Mixing in iacc makes each step depend on the one before; ks itself is never written back.
      k = wasm_i32x4_add(wasm_v128_xor(k, wasm_i32x4_shl(k, 3)), iacc);
      iacc = wasm_i32x4_add(iacc, wasm_u32x4_shr(k, 7));
      wasm_v128_store(&ys[i], wasm_f32x4_mul(s, wasm_f32x4_splat(0.999f)));
    }
  }
  // A lane sums 6000 * 256 values of at most 100, about 153.6 million, well inside int32.
  v128_t fi = wasm_i32x4_trunc_sat_f32x4(facc);
  v128_t all = wasm_i32x4_add(fi, iacc);
  return wasm_i32x4_extract_lane(all, 0) ^ wasm_i32x4_extract_lane(all, 1) ^ wasm_i32x4_extract_lane(all, 2) ^
         wasm_i32x4_extract_lane(all, 3);
}
