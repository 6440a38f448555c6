// BLAKE2Xb output blocks computed side by side: each vector lane runs the compression of its own
// output node. The nodes differ only in their index, so the message words are broadcasts and the
// padding half of the message is zero. Compiled for AVX2 or AVX-512 through target regions only; the
// dispatcher calls these when the CPU reports the extension.

// GCC 12 reports its own intrinsic headers as reading uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "ckks/word/Blake2Kernels.h"

namespace ckks {
namespace detail {

// The init call fills the feature data that the query below reads, so the answer also holds when
// this runs during static initialisation, before the runtime's own constructors.
bool blake2CpuRunsAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// Only the foundation subset is queried, matching the target region of the eight-lane code below.
// An intrinsic there from another AVX-512 extension would need its own check here.
bool blake2CpuRunsAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

} // namespace detail
} // namespace ckks

// The BLAKE2b mixing step, updating a, b, c and d in place in every lane. ADD, XOR and the
// rotations are resolved where the macro is expanded, so each block function defines them for its
// own vector width first. It expands to several bare statements and must not be the body of an
// unbraced if or loop.
#define ULV_B2V_G(a, b, c, d, x, y) \
  a = ADD(ADD(a, b), x);            \
  d = ROR32(XOR(d, a));             \
  c = ADD(c, d);                    \
  b = ROR24(XOR(b, c));             \
  a = ADD(ADD(a, b), y);            \
  d = ROR16(XOR(d, a));             \
  c = ADD(c, d);                    \
  b = ROR63(XOR(b, c));

// The first four steps mix the columns of the 4 x 4 state and the last four its diagonals. Within
// each group the steps touch disjoint vectors, but the diagonals need the finished columns. In
// round 1, for example, the first step takes m[14] and m[10], both from the zero padding.
#define ULV_B2V_ROUND(r)                                                         \
  ULV_B2V_G(v0, v4, v8, v12, m[blake2Sigma[r][0]], m[blake2Sigma[r][1]])         \
  ULV_B2V_G(v1, v5, v9, v13, m[blake2Sigma[r][2]], m[blake2Sigma[r][3]])         \
  ULV_B2V_G(v2, v6, v10, v14, m[blake2Sigma[r][4]], m[blake2Sigma[r][5]])        \
  ULV_B2V_G(v3, v7, v11, v15, m[blake2Sigma[r][6]], m[blake2Sigma[r][7]])        \
  ULV_B2V_G(v0, v5, v10, v15, m[blake2Sigma[r][8]], m[blake2Sigma[r][9]])        \
  ULV_B2V_G(v1, v6, v11, v12, m[blake2Sigma[r][10]], m[blake2Sigma[r][11]])      \
  ULV_B2V_G(v2, v7, v8, v13, m[blake2Sigma[r][12]], m[blake2Sigma[r][13]])       \
  ULV_B2V_G(v3, v4, v9, v14, m[blake2Sigma[r][14]], m[blake2Sigma[r][15]])

// The twelve rounds on v0..v15 with message vectors m[0..15].
#define ULV_B2V_ROUNDS \
  ULV_B2V_ROUND(0)     \
  ULV_B2V_ROUND(1)     \
  ULV_B2V_ROUND(2)     \
  ULV_B2V_ROUND(3)     \
  ULV_B2V_ROUND(4)     \
  ULV_B2V_ROUND(5)     \
  ULV_B2V_ROUND(6)     \
  ULV_B2V_ROUND(7)     \
  ULV_B2V_ROUND(8)     \
  ULV_B2V_ROUND(9)     \
  ULV_B2V_ROUND(10)    \
  ULV_B2V_ROUND(11)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace ckks {
namespace detail {

namespace {

// Four output nodes, indexes index .. index + 3.
void blocks4(const std::uint64_t* h, const __m256i* m, std::uint64_t index, std::uint8_t* out) {
  // Rotating right by 24 bits moves each byte down three places, so result byte 0 comes from
  // source byte 3. The pattern repeats for each 128-bit half because the shuffle cannot cross
  // between halves.
  const __m256i rot24 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6, 7, 0,
                                         1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5, 6, 7,
                                         0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
#define ADD(a, b) _mm256_add_epi64(a, b)
#define XOR(a, b) _mm256_xor_si256(a, b)
// Swapping the two 32-bit halves of each 64-bit word is a rotation by 32.
#define ROR32(x) _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1))
#define ROR24(x) _mm256_shuffle_epi8(x, rot24)
#define ROR16(x) _mm256_shuffle_epi8(x, rot16)
// A right rotation by 63 is a left rotation by one: x + x shifts left, and the shift by 63 brings
// the top bit down to bit 0.
#define ROR63(x) _mm256_or_si256(_mm256_srli_epi64(x, 63), _mm256_add_epi64(x, x))
  // Each lane gets its own node offset: with index 8 the lanes xor in 8, 9, 10 and 11. Indexes
  // below 2^32 leave the high half of word 1 untouched.
  const __m256i h1 = XOR(_mm256_set1_epi64x(static_cast<long long>(h[1])),
                         ADD(_mm256_set1_epi64x(static_cast<long long>(index)), _mm256_setr_epi64x(0, 1, 2, 3)));
  __m256i v0 = _mm256_set1_epi64x(static_cast<long long>(h[0])), v1 = h1;
  __m256i v2 = _mm256_set1_epi64x(static_cast<long long>(h[2])), v3 = _mm256_set1_epi64x(static_cast<long long>(h[3]));
  __m256i v4 = _mm256_set1_epi64x(static_cast<long long>(h[4])), v5 = _mm256_set1_epi64x(static_cast<long long>(h[5]));
  __m256i v6 = _mm256_set1_epi64x(static_cast<long long>(h[6])), v7 = _mm256_set1_epi64x(static_cast<long long>(h[7]));
  __m256i v8 = _mm256_set1_epi64x(static_cast<long long>(blake2Iv[0]));
  __m256i v9 = _mm256_set1_epi64x(static_cast<long long>(blake2Iv[1]));
  __m256i v10 = _mm256_set1_epi64x(static_cast<long long>(blake2Iv[2]));
  __m256i v11 = _mm256_set1_epi64x(static_cast<long long>(blake2Iv[3]));
  // The byte counter is 64, the length of the root digest; the zero padding is not counted. The
  // counter's high word is zero, so v13 takes its constant unchanged.
  __m256i v12 = _mm256_set1_epi64x(static_cast<long long>(blake2Iv[4] ^ 64));
  __m256i v13 = _mm256_set1_epi64x(static_cast<long long>(blake2Iv[5]));
  // The inversion is the final-block flag, set at once because each output node consists of a
  // single block.
  __m256i v14 = _mm256_set1_epi64x(static_cast<long long>(~blake2Iv[6]));
  __m256i v15 = _mm256_set1_epi64x(static_cast<long long>(blake2Iv[7]));
  // The rounds overwrite v0 to v15, so the feed-forward below broadcasts h again and reuses h1,
  // which still holds the per-lane indexes.
  ULV_B2V_ROUNDS
  __m256i r[8] = {XOR(XOR(_mm256_set1_epi64x(static_cast<long long>(h[0])), v0), v8), XOR(XOR(h1, v1), v9),
                  XOR(XOR(_mm256_set1_epi64x(static_cast<long long>(h[2])), v2), v10),
                  XOR(XOR(_mm256_set1_epi64x(static_cast<long long>(h[3])), v3), v11),
                  XOR(XOR(_mm256_set1_epi64x(static_cast<long long>(h[4])), v4), v12),
                  XOR(XOR(_mm256_set1_epi64x(static_cast<long long>(h[5])), v5), v13),
                  XOR(XOR(_mm256_set1_epi64x(static_cast<long long>(h[6])), v6), v14),
                  XOR(XOR(_mm256_set1_epi64x(static_cast<long long>(h[7])), v7), v15)};
#undef ADD
#undef XOR
#undef ROR32
#undef ROR24
#undef ROR16
#undef ROR63
  // r[w] holds word w of the four blocks: transpose 4 x 4 at a time so each block's words are stored
  // together.
  for (int w = 0; w < 8; w += 4) {
    // Unpacking works within 128-bit halves: t0 gets words w and w + 1 of blocks 0 and 2, t1 those
    // of blocks 1 and 3. t2 and t3 hold the next two words in the same arrangement.
    __m256i t0 = _mm256_unpacklo_epi64(r[w], r[w + 1]);
    __m256i t1 = _mm256_unpackhi_epi64(r[w], r[w + 1]);
    __m256i t2 = _mm256_unpacklo_epi64(r[w + 2], r[w + 3]);
    __m256i t3 = _mm256_unpackhi_epi64(r[w + 2], r[w + 3]);
    // The second pass starts at byte 32, the upper half of each block. One step of o is 32 bytes,
    // so o + 2 is the same place in the next block.
    __m256i* o = reinterpret_cast<__m256i*>(out + 8 * w);
    // Selector 0x20 joins the low halves, giving blocks 0 and 1; 0x31 joins the high halves,
    // giving blocks 2 and 3. The stores are unaligned, so out needs no alignment.
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(t0, t2, 0x20));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(t1, t3, 0x20));
    _mm256_storeu_si256(o + 4, _mm256_permute2x128_si256(t0, t2, 0x31));
    _mm256_storeu_si256(o + 6, _mm256_permute2x128_si256(t1, t3, 0x31));
  }
}

} // namespace

// Runs whole groups of four blocks in vectors and leaves the remainder to the portable kernel,
// which continues at the next index and output position. A count of zero writes nothing.
void blake2xbBlocksAvx2(const std::uint64_t* h, const std::uint64_t* rootDigest, std::uint64_t firstIndex,
                        std::size_t count, std::uint8_t* out) {
  __m256i m[16];
  for (int i = 0; i < 8; ++i) m[i] = _mm256_set1_epi64x(static_cast<long long>(rootDigest[i]));
  for (int i = 8; i < 16; ++i) m[i] = _mm256_setzero_si256();
  std::size_t done = 0;
  for (; done + 4 <= count; done += 4) blocks4(h, m, firstIndex + done, out + 64 * done);
  // With firstIndex 5 and count 11, two passes cover indexes 5 to 12, and the last three blocks
  // start at index 13 and out + 512.
  if (done < count) blake2xbBlocksPortable(h, rootDigest, firstIndex + done, count - done, out + 64 * done);
  // The vectors hold copies of the root digest, from which the whole output can be computed, so
  // they are cleared before returning.
  for (auto& x : m) x = _mm256_setzero_si256();
  // The empty assembly statement counts as reading memory through m, which keeps the compiler from
  // dropping the clearing as dead stores.
  __asm__ __volatile__("" : : "r"(m) : "memory");
}

} // namespace detail
} // namespace ckks

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

namespace ckks {
namespace detail {

namespace {

// Eight output nodes, indexes index .. index + 7.
void blocks8(const std::uint64_t* h, const __m512i* m, std::uint64_t index, std::uint8_t* out) {
#define ADD(a, b) _mm512_add_epi64(a, b)
#define XOR(a, b) _mm512_xor_si512(a, b)
// AVX-512F rotates 64-bit lanes directly, so no shuffle tables are needed here.
#define ROR32(x) _mm512_ror_epi64(x, 32)
#define ROR24(x) _mm512_ror_epi64(x, 24)
#define ROR16(x) _mm512_ror_epi64(x, 16)
#define ROR63(x) _mm512_ror_epi64(x, 63)
  const __m512i h1 = XOR(_mm512_set1_epi64(static_cast<long long>(h[1])),
                         ADD(_mm512_set1_epi64(static_cast<long long>(index)), _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7)));
  __m512i v0 = _mm512_set1_epi64(static_cast<long long>(h[0])), v1 = h1;
  __m512i v2 = _mm512_set1_epi64(static_cast<long long>(h[2])), v3 = _mm512_set1_epi64(static_cast<long long>(h[3]));
  __m512i v4 = _mm512_set1_epi64(static_cast<long long>(h[4])), v5 = _mm512_set1_epi64(static_cast<long long>(h[5]));
  __m512i v6 = _mm512_set1_epi64(static_cast<long long>(h[6])), v7 = _mm512_set1_epi64(static_cast<long long>(h[7]));
  __m512i v8 = _mm512_set1_epi64(static_cast<long long>(blake2Iv[0]));
  __m512i v9 = _mm512_set1_epi64(static_cast<long long>(blake2Iv[1]));
  __m512i v10 = _mm512_set1_epi64(static_cast<long long>(blake2Iv[2]));
  __m512i v11 = _mm512_set1_epi64(static_cast<long long>(blake2Iv[3]));
  __m512i v12 = _mm512_set1_epi64(static_cast<long long>(blake2Iv[4] ^ 64));
  __m512i v13 = _mm512_set1_epi64(static_cast<long long>(blake2Iv[5]));
  __m512i v14 = _mm512_set1_epi64(static_cast<long long>(~blake2Iv[6]));
  __m512i v15 = _mm512_set1_epi64(static_cast<long long>(blake2Iv[7]));
  ULV_B2V_ROUNDS
  const __m512i offsets = _mm512_setr_epi64(0, 64, 128, 192, 256, 320, 384, 448);
  // Word w of the eight blocks goes to byte 8w of each block.
  _mm512_i64scatter_epi64(out, offsets, XOR(XOR(_mm512_set1_epi64(static_cast<long long>(h[0])), v0), v8), 1);
  // Word 1 is fed forward from h1 rather than h[1], since every lane started from its own index.
  // With scale 1 the offsets are plain bytes: lane 3 writes this word at out + 8 + 192.
  _mm512_i64scatter_epi64(out + 8, offsets, XOR(XOR(h1, v1), v9), 1);
  _mm512_i64scatter_epi64(out + 16, offsets, XOR(XOR(_mm512_set1_epi64(static_cast<long long>(h[2])), v2), v10), 1);
  _mm512_i64scatter_epi64(out + 24, offsets, XOR(XOR(_mm512_set1_epi64(static_cast<long long>(h[3])), v3), v11), 1);
  _mm512_i64scatter_epi64(out + 32, offsets, XOR(XOR(_mm512_set1_epi64(static_cast<long long>(h[4])), v4), v12), 1);
  _mm512_i64scatter_epi64(out + 40, offsets, XOR(XOR(_mm512_set1_epi64(static_cast<long long>(h[5])), v5), v13), 1);
  _mm512_i64scatter_epi64(out + 48, offsets, XOR(XOR(_mm512_set1_epi64(static_cast<long long>(h[6])), v6), v14), 1);
  _mm512_i64scatter_epi64(out + 56, offsets, XOR(XOR(_mm512_set1_epi64(static_cast<long long>(h[7])), v7), v15), 1);
#undef ADD
#undef XOR
#undef ROR32
#undef ROR24
#undef ROR16
#undef ROR63
}

} // namespace

// Same scheme as the AVX2 kernel with groups of eight, so up to seven blocks fall to the portable
// code. For count 21, two passes write 1024 bytes and five blocks remain.
void blake2xbBlocksAvx512(const std::uint64_t* h, const std::uint64_t* rootDigest, std::uint64_t firstIndex,
                          std::size_t count, std::uint8_t* out) {
  __m512i m[16];
  for (int i = 0; i < 8; ++i) m[i] = _mm512_set1_epi64(static_cast<long long>(rootDigest[i]));
  for (int i = 8; i < 16; ++i) m[i] = _mm512_setzero_si512();
  std::size_t done = 0;
  for (; done + 8 <= count; done += 8) blocks8(h, m, firstIndex + done, out + 64 * done);
  if (done < count) blake2xbBlocksPortable(h, rootDigest, firstIndex + done, count - done, out + 64 * done);
  for (auto& x : m) x = _mm512_setzero_si512();
  __asm__ __volatile__("" : : "r"(m) : "memory");
}

} // namespace detail
} // namespace ckks

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
