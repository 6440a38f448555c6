/*
 * Computes BLAKE2b digests and BLAKE2Xb output of a chosen or open-ended length, with the
 * long-output part dispatched at run time to a portable, AVX2 or AVX-512 kernel. Blake2b turns its
 * parameters into a chaining state, buffers input in 128-byte blocks and compresses them until
 * final. Blake2xb feeds its input through one Blake2b root, then derives output blocks
 * independently by compressing the 64-byte root digest under a block index. The order is update,
 * finalize, then read as often as needed. The kernel choice is one process-wide atomic, capped by
 * the engine's SIMD level whenever it is used.
 */
#include "ckks/word/Blake2.h"

#include "ckks/word/Blake2Kernels.h"
#include "ckks/word/SimdLevel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace ckks {

namespace detail {

// Used twice: XORed with the parameter block to form the starting state, and loaded into the lower
// half of the working state on every compression.
const std::uint64_t blake2Iv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

} // namespace detail

namespace {

using detail::blake2Iv;

// Indexed by rounds 0 to 11 below, so the table must supply twelve rows of sixteen message
// positions.
constexpr const auto& sigma = detail::blake2Sigma;

// Reads eight bytes with the first as least significant, so 01 02 followed by zeros gives 0x0201
// on any host. The memcpy keeps unaligned input pointers valid.
inline std::uint64_t load64(const std::uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
#else
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
#endif
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(p, &v, 8);
#else
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
#endif
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// n must stay within 1 to 63, because a shift by 64 is undefined; the rounds pass 32, 24, 16 and
// 63.
inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

} // namespace

namespace detail {

// The state lives in sixteen named locals and the message schedule is spelt out per round, so the
// compiler keeps everything in registers and every message pick is a constant.
#define ULV_B2_G(a, b, c, d, x, y) \
  a = a + b + (x);                 \
  d = rotr(d ^ a, 32);             \
  c = c + d;                       \
  b = rotr(b ^ c, 24);             \
  a = a + b + (y);                 \
  d = rotr(d ^ a, 16);             \
  c = c + d;                       \
  b = rotr(b ^ c, 63);

// The first four mixes work on the columns of the 4x4 state and the last four on its diagonals, so
// a change in one column reaches the others by the next round.
#define ULV_B2_ROUND(r)                                                  \
  ULV_B2_G(v0, v4, v8, v12, m[sigma[r][0]], m[sigma[r][1]])              \
  ULV_B2_G(v1, v5, v9, v13, m[sigma[r][2]], m[sigma[r][3]])              \
  ULV_B2_G(v2, v6, v10, v14, m[sigma[r][4]], m[sigma[r][5]])             \
  ULV_B2_G(v3, v7, v11, v15, m[sigma[r][6]], m[sigma[r][7]])             \
  ULV_B2_G(v0, v5, v10, v15, m[sigma[r][8]], m[sigma[r][9]])             \
  ULV_B2_G(v1, v6, v11, v12, m[sigma[r][10]], m[sigma[r][11]])           \
  ULV_B2_G(v2, v7, v8, v13, m[sigma[r][12]], m[sigma[r][13]])            \
  ULV_B2_G(v3, v4, v9, v14, m[sigma[r][14]], m[sigma[r][15]])

// Folds one 16-word block into h. t0 and t1 are the low and high halves of the count of input
// bytes up to and including this block, without padding; last inverts one state word so that a
// final block cannot be confused with an inner one.
void blake2Compress(std::uint64_t* h, const std::uint64_t* m, std::uint64_t t0, std::uint64_t t1, bool last) {
  std::uint64_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3], v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  std::uint64_t v8 = blake2Iv[0], v9 = blake2Iv[1], v10 = blake2Iv[2], v11 = blake2Iv[3];
  std::uint64_t v12 = blake2Iv[4] ^ t0, v13 = blake2Iv[5] ^ t1;
  std::uint64_t v14 = last ? ~blake2Iv[6] : blake2Iv[6], v15 = blake2Iv[7];
  ULV_B2_ROUND(0)
  ULV_B2_ROUND(1)
  ULV_B2_ROUND(2)
  ULV_B2_ROUND(3)
  ULV_B2_ROUND(4)
  ULV_B2_ROUND(5)
  ULV_B2_ROUND(6)
  ULV_B2_ROUND(7)
  ULV_B2_ROUND(8)
  ULV_B2_ROUND(9)
  ULV_B2_ROUND(10)
  ULV_B2_ROUND(11)
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
}

#undef ULV_B2_ROUND
#undef ULV_B2_G

// h is the chaining value prepared for block index 0, so XORing the real index into word 1 is all
// that separates one output block from the next. It is copied for each block because compression
// overwrites it. The counter is 64 because the node's whole input is the 64-byte root digest; the
// upper half of m is zero padding.
void blake2xbBlocksPortable(const std::uint64_t* h, const std::uint64_t* rootDigest, std::uint64_t firstIndex,
                            std::size_t count, std::uint8_t* out) {
  std::uint64_t m[16] = {};
  for (int i = 0; i < 8; ++i) m[i] = rootDigest[i];
  for (std::size_t b = 0; b < count; ++b) {
    std::uint64_t s[8];
    for (int i = 0; i < 8; ++i) s[i] = h[i];
    s[1] ^= firstIndex + b;
    blake2Compress(s, m, 64, 0, true);
    for (int i = 0; i < 8; ++i) store64(out + 64 * b + 8 * i, s[i]);
    secureWipe(s, sizeof(s));
  }
  secureWipe(m, sizeof(m));
}

} // namespace detail

namespace {

// Tries the widest instruction set first and falls back to the portable kernel.
int detectKernel() {
  if (detail::blake2CpuRunsAvx512()) return static_cast<int>(Blake2Kernel::Avx512);
  if (detail::blake2CpuRunsAvx2()) return static_cast<int>(Blake2Kernel::Avx2);
  return static_cast<int>(Blake2Kernel::Portable);
}

// The function-local static runs CPU detection once, on first use, and that initialisation is
// thread-safe.
std::atomic<int>& activeKernel() {
  static std::atomic<int> kernel{detectKernel()};
  return kernel;
}

// The active kernel, kept within the engine's instruction level (ULVARIX_SIMD_LEVEL lowers both).
Blake2Kernel usableKernel() {
  const SimdLevel level = activeSimdLevel();
  // Taking the minimum relies on the enumerators rising from Portable through Avx2 to Avx512: with
  // Avx512 active and an Avx2 level, the result is Avx2.
  const int ceiling = level >= SimdLevel::Avx512 ? static_cast<int>(Blake2Kernel::Avx512)
                      : level == SimdLevel::Avx2 ? static_cast<int>(Blake2Kernel::Avx2)
                                                 : static_cast<int>(Blake2Kernel::Portable);
  return static_cast<Blake2Kernel>(std::min(activeKernel().load(std::memory_order_relaxed), ceiling));
}

// Full output blocks with the usable kernel.
void outputBlocks(const std::uint64_t* h, const std::uint64_t* rootDigest, std::uint64_t firstIndex,
                  std::size_t count, std::uint8_t* out) {
  // The kernels must produce identical bytes, since the choice can change between two reads of the
  // same stream.
  switch (usableKernel()) {
  case Blake2Kernel::Avx512:
    detail::blake2xbBlocksAvx512(h, rootDigest, firstIndex, count, out);
    break;
  case Blake2Kernel::Avx2:
    detail::blake2xbBlocksAvx2(h, rootDigest, firstIndex, count, out);
    break;
  default:
    detail::blake2xbBlocksPortable(h, rootDigest, firstIndex, count, out);
  }
}

} // namespace

void secureWipe(void* data, std::size_t bytes) {
  // Returning early also keeps a null pointer with zero length away from memset.
  if (bytes == 0) return;
  std::memset(data, 0, bytes);
  // The barrier tells the compiler the zeros are read, so the memset is never dropped.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

Blake2Kernel blake2DetectedKernel() { return static_cast<Blake2Kernel>(detectKernel()); }

// Reports the stored setting, which can be higher than the kernel actually run when the SIMD level
// is lower.
Blake2Kernel blake2ActiveKernel() { return static_cast<Blake2Kernel>(activeKernel().load()); }

Blake2Kernel setBlake2Kernel(Blake2Kernel kernel) {
  // A request beyond what the CPU supports is lowered rather than rejected; the return value tells
  // the caller which kernel was stored.
  int k = std::min(static_cast<int>(kernel), detectKernel());
  activeKernel().store(k);
  return static_cast<Blake2Kernel>(k);
}

Blake2b::Blake2b(std::size_t digestBytes, const void* key, std::size_t keyBytes) {
  // The lengths are checked before they are narrowed to one byte; otherwise 257 would pass as 1.
  if (digestBytes == 0 || digestBytes > maxDigestBytes)
    throw std::invalid_argument("BLAKE2b digest length must be between 1 and 64 bytes");
  if (keyBytes > maxKeyBytes) throw std::invalid_argument("BLAKE2b key longer than 64 bytes");
  if (keyBytes > 0 && key == nullptr) throw std::invalid_argument("BLAKE2b key is null");
  Params p;
  p.digestLength = static_cast<std::uint8_t>(digestBytes);
  p.keyLength = static_cast<std::uint8_t>(keyBytes);
  init(p, key);
}

Blake2b::Blake2b(const Params& params, const void* key) {
  if (params.digestLength == 0 || params.digestLength > maxDigestBytes)
    throw std::invalid_argument("BLAKE2b digest length must be between 1 and 64 bytes");
  if (params.keyLength > maxKeyBytes) throw std::invalid_argument("BLAKE2b key longer than 64 bytes");
  if (params.keyLength > 0 && key == nullptr) throw std::invalid_argument("BLAKE2b key is null");
  init(params, key);
}

Blake2b::~Blake2b() {
  secureWipe(h_, sizeof(h_));
  secureWipe(buf_, sizeof(buf_));
}

// Lays out the 64-byte parameter block at fixed little-endian offsets and XORs it into the IV.
// Since the digest length is part of that block, a 32-byte digest is not a prefix of the 64-byte
// one. Bytes 18 to 31 stay zero.
void Blake2b::init(const Params& p, const void* key) {
  std::uint8_t block[64] = {};
  block[0] = p.digestLength;
  block[1] = p.keyLength;
  block[2] = p.fanout;
  block[3] = p.depth;
  store32(block + 4, p.leafLength);
  store32(block + 8, p.nodeOffset);
  store32(block + 12, p.xofLength);
  block[16] = p.nodeDepth;
  block[17] = p.innerLength;
  std::memcpy(block + 32, p.salt, 16);
  std::memcpy(block + 48, p.personal, 16);
  for (int i = 0; i < 8; ++i) h_[i] = blake2Iv[i] ^ load64(block + 8 * i);
  t_[0] = t_[1] = 0;
  bufLen_ = 0;
  outLen_ = p.digestLength;
  finished_ = false;
  std::memset(buf_, 0, sizeof(buf_));
  // A key is absorbed as one full zero-padded block ahead of the message. update leaves it
  // buffered, so with an empty message it becomes the last block, compressed with a counter of
  // 128.
  if (p.keyLength > 0) {
    std::uint8_t keyBlock[blockBytes] = {};
    std::memcpy(keyBlock, key, p.keyLength);
    update(keyBlock, blockBytes);
    secureWipe(keyBlock, sizeof(keyBlock));
  }
}

// Reads t_ as it stands, so callers must advance the counter first.
void Blake2b::compress(const std::uint8_t* block, bool last) {
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  detail::blake2Compress(h_, m, t_[0], t_[1], last);
}

// With 200 bytes on an empty buffer, the first 128 fill it, the next pass compresses them with the
// counter at 128, and 72 stay buffered. Exactly 128 bytes would all stay buffered.
void Blake2b::update(const void* data, std::size_t bytes) {
  if (finished_) throw std::logic_error("BLAKE2b updated after final");
  const std::uint8_t* in = static_cast<const std::uint8_t*>(data);
  while (bytes > 0) {
    // The last block must stay buffered until final, so compress only when more input follows.
    if (bufLen_ == blockBytes) {
      t_[0] += blockBytes;
      // A sum smaller than the amount just added means the low word wrapped, so the carry goes
      // into the high word.
      if (t_[0] < blockBytes) ++t_[1];
      compress(buf_, false);
      bufLen_ = 0;
    }
    std::size_t take = std::min(bytes, blockBytes - bufLen_);
    std::memcpy(buf_ + bufLen_, in, take);
    bufLen_ += take;
    in += take;
    bytes -= take;
  }
}

void Blake2b::final(void* out) {
  if (finished_) throw std::logic_error("BLAKE2b finalised twice");
  t_[0] += bufLen_;
  if (t_[0] < bufLen_) ++t_[1];
  // Clears what an earlier block left behind the current input, as the padding must be zero. The
  // counter above adds the real bytes only, so 200 bytes of input end at 200, not 256.
  std::memset(buf_ + bufLen_, 0, blockBytes - bufLen_);
  compress(buf_, true);
  std::uint8_t digest[64];
  for (int i = 0; i < 8; ++i) store64(digest + 8 * i, h_[i]);
  std::memcpy(out, digest, outLen_);
  secureWipe(digest, sizeof(digest));
  finished_ = true;
}

void Blake2b::hash(void* out, std::size_t outBytes, const void* in, std::size_t inBytes, const void* key,
                   std::size_t keyBytes) {
  Blake2b h(outBytes, key, keyBytes);
  h.update(in, inBytes);
  h.final(out);
}

namespace {

// The output length goes into the root's parameters, so requests of different lengths give
// unrelated streams rather than prefixes of each other.
Blake2b::Params rootParams(std::uint32_t outBytes, std::size_t keyBytes) {
  if (outBytes == 0) throw std::invalid_argument("BLAKE2Xb output length must be positive");
  if (keyBytes > Blake2b::maxKeyBytes) throw std::invalid_argument("BLAKE2b key longer than 64 bytes");
  Blake2b::Params p;
  p.digestLength = 64;
  p.keyLength = static_cast<std::uint8_t>(keyBytes);
  p.xofLength = outBytes;
  return p;
}

} // namespace

Blake2xb::Blake2xb(std::uint32_t outBytes, const void* key, std::size_t keyBytes)
    : root_(rootParams(outBytes, keyBytes), key), params_(rootParams(outBytes, keyBytes)) {}

Blake2xb::~Blake2xb() {
  secureWipe(rootDigest_, sizeof(rootDigest_));
  secureWipe(block_, sizeof(block_));
}

void Blake2xb::update(const void* data, std::size_t bytes) {
  if (finalized_) throw std::logic_error("BLAKE2Xb updated after final");
  root_.update(data, bytes);
}

void Blake2xb::finalize() {
  if (finalized_) throw std::logic_error("BLAKE2Xb finalised twice");
  root_.final(rootDigest_);
  finalized_ = true;
}

// Builds directly the words init would derive from such a parameter block. In word 1 the index
// fills the low 32 bits and the output length the high 32, so an index past 32 bits would corrupt
// the length.
void Blake2xb::nodeChainingValue(std::uint32_t digest, std::uint64_t index, std::uint64_t* h) const {
  // Output node: digest length, no key, fanout 0, depth 0, leaf length 64, the block index as node
  // offset, inner length 64, the root's salt and personalisation; its input is the root digest.
  h[0] = blake2Iv[0] ^ (static_cast<std::uint64_t>(digest) | (std::uint64_t{64} << 32));
  h[1] = blake2Iv[1] ^ (index | (static_cast<std::uint64_t>(params_.xofLength) << 32));
  h[2] = blake2Iv[2] ^ (std::uint64_t{64} << 8);
  h[3] = blake2Iv[3];
  h[4] = blake2Iv[4] ^ load64(params_.salt);
  h[5] = blake2Iv[5] ^ load64(params_.salt + 8);
  h[6] = blake2Iv[6] ^ load64(params_.personal);
  h[7] = blake2Iv[7] ^ load64(params_.personal + 8);
}

// Called with position_ on a 64-byte boundary. For a 100-byte output, the block at position 64 has
// index 1 and digest length 36; all 64 bytes are stored, but the length check in read keeps the
// last 28 from being handed out.
void Blake2xb::fillBlock() {
  std::uint64_t index = position_ / 64;
  if (index > 0xFFFFFFFFull) throw std::length_error("BLAKE2Xb output exhausted");
  std::uint32_t digest = 64;
  if (params_.xofLength != unknownLength) {
    std::uint64_t remaining = params_.xofLength - position_;
    digest = static_cast<std::uint32_t>(std::min<std::uint64_t>(64, remaining));
  }
  std::uint64_t h[8];
  nodeChainingValue(digest, index, h);
  std::uint64_t m[16] = {};
  for (int i = 0; i < 8; ++i) m[i] = load64(rootDigest_ + 8 * i);
  detail::blake2Compress(h, m, 64, 0, true);
  for (int i = 0; i < 8; ++i) store64(block_ + 8 * i, h[i]);
  secureWipe(m, sizeof(m));
  secureWipe(h, sizeof(h));
  blockUsed_ = 0;
}

void Blake2xb::read(void* out, std::size_t bytes) {
  if (!finalized_) throw std::logic_error("BLAKE2Xb read before final");
  // Checked before anything is copied, so a request that is too long writes no output and leaves
  // the position unchanged.
  if (params_.xofLength != unknownLength && position_ + bytes > params_.xofLength)
    throw std::length_error("BLAKE2Xb read past the requested length");
  std::uint8_t* o = static_cast<std::uint8_t*>(out);
  while (bytes > 0) {
    if (blockUsed_ == 64 && bytes >= 64) {
      // At a block boundary with whole blocks wanted: those are full 64-byte nodes (a short last
      // block lies past the end of the request), computed together straight into the output.
      std::uint64_t index = position_ / 64;
      if (index > 0xFFFFFFFFull) throw std::length_error("BLAKE2Xb output exhausted");
      // Clips the run at index 2^32, where the index would spill into the length half of word 1;
      // if bytes are still wanted, the next pass throws.
      std::uint64_t count = std::min<std::uint64_t>(bytes / 64, std::uint64_t{0x100000000} - index);
      std::uint64_t h[8], root[8];
      // Index 0 leaves the low half of word 1 free for the kernel to XOR in each block's own
      // index.
      nodeChainingValue(64, 0, h);
      for (int i = 0; i < 8; ++i) root[i] = load64(rootDigest_ + 8 * i);
      outputBlocks(h, root, index, static_cast<std::size_t>(count), o);
      secureWipe(root, sizeof(root));
      o += 64 * count;
      position_ += 64 * count;
      bytes -= static_cast<std::size_t>(64 * count);
      continue;
    }
    if (blockUsed_ == 64) fillBlock();
    // Serves what is left of the buffered block first, so splitting a read into pieces yields the
    // same bytes as one large read.
    std::size_t take = std::min(bytes, 64 - blockUsed_);
    std::memcpy(o, block_ + blockUsed_, take);
    blockUsed_ += take;
    position_ += take;
    o += take;
    bytes -= take;
  }
}

// finalize runs before the length check, so after the unknown-length error the object is already
// finalised and read can proceed.
void Blake2xb::final(void* out) {
  finalize();
  if (params_.xofLength == unknownLength) throw std::logic_error("BLAKE2Xb of unknown length: use read");
  read(out, params_.xofLength);
}

void Blake2xb::hash(void* out, std::uint32_t outBytes, const void* in, std::size_t inBytes, const void* key,
                    std::size_t keyBytes) {
  Blake2xb x(outBytes, key, keyBytes);
  x.update(in, inBytes);
  x.final(out);
}

} // namespace ckks
