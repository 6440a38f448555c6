#include "ckks/word/Blake2.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ckks {

namespace {

constexpr std::uint64_t iv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr std::uint8_t sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// The compression function F on a chaining value h, one 128-byte block and the byte counter.
void compressBlock(std::uint64_t* h, const std::uint8_t* block, std::uint64_t t0, std::uint64_t t1, bool last) {
  std::uint64_t m[16];
  std::uint64_t v[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = iv[i];
  }
  v[12] ^= t0;
  v[13] ^= t1;
  if (last) v[14] = ~v[14];
  auto g = [&](int r, int i, int a, int b, int c, int d) __attribute__((always_inline)) {
    v[a] = v[a] + v[b] + m[sigma[r][2 * i]];
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + m[sigma[r][2 * i + 1]];
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
  };
  // Fully unrolled, the message schedule becomes constant register picks.
#pragma GCC unroll 12
  for (int r = 0; r < 12; ++r) {
    g(r, 0, 0, 4, 8, 12);
    g(r, 1, 1, 5, 9, 13);
    g(r, 2, 2, 6, 10, 14);
    g(r, 3, 3, 7, 11, 15);
    g(r, 4, 0, 5, 10, 15);
    g(r, 5, 1, 6, 11, 12);
    g(r, 6, 2, 7, 8, 13);
    g(r, 7, 3, 4, 9, 14);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}


} // namespace

void secureWipe(void* data, std::size_t bytes) {
  if (bytes == 0) return;
  std::memset(data, 0, bytes);
  // The barrier tells the compiler the zeros are read, so the memset is never dropped.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

Blake2b::Blake2b(std::size_t digestBytes, const void* key, std::size_t keyBytes) {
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
  for (int i = 0; i < 8; ++i) h_[i] = iv[i] ^ load64(block + 8 * i);
  t_[0] = t_[1] = 0;
  bufLen_ = 0;
  outLen_ = p.digestLength;
  finished_ = false;
  std::memset(buf_, 0, sizeof(buf_));
  if (p.keyLength > 0) {
    std::uint8_t keyBlock[blockBytes] = {};
    std::memcpy(keyBlock, key, p.keyLength);
    update(keyBlock, blockBytes);
    secureWipe(keyBlock, sizeof(keyBlock));
  }
}

void Blake2b::compress(const std::uint8_t* block, bool last) { compressBlock(h_, block, t_[0], t_[1], last); }

void Blake2b::update(const void* data, std::size_t bytes) {
  if (finished_) throw std::logic_error("BLAKE2b updated after final");
  const std::uint8_t* in = static_cast<const std::uint8_t*>(data);
  while (bytes > 0) {
    // The last block must stay buffered until final, so compress only when more input follows.
    if (bufLen_ == blockBytes) {
      t_[0] += blockBytes;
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

void Blake2xb::fillBlock() {
  std::uint64_t index = position_ / 64;
  if (index > 0xFFFFFFFFull) throw std::length_error("BLAKE2Xb output exhausted");
  std::uint32_t digest = 64;
  if (params_.xofLength != unknownLength) {
    std::uint64_t remaining = params_.xofLength - position_;
    digest = static_cast<std::uint32_t>(std::min<std::uint64_t>(64, remaining));
  }
  // Output node: digest length, no key, fanout 0, depth 0, leaf length 64, the block index as node
  // offset, inner length 64, the root's salt and personalisation; its input is the root digest.
  std::uint64_t h[8];
  h[0] = iv[0] ^ (static_cast<std::uint64_t>(digest) | (std::uint64_t{64} << 32));
  h[1] = iv[1] ^ (index | (static_cast<std::uint64_t>(params_.xofLength) << 32));
  h[2] = iv[2] ^ (std::uint64_t{64} << 8);
  h[3] = iv[3];
  h[4] = iv[4] ^ load64(params_.salt);
  h[5] = iv[5] ^ load64(params_.salt + 8);
  h[6] = iv[6] ^ load64(params_.personal);
  h[7] = iv[7] ^ load64(params_.personal + 8);
  std::uint8_t block[128] = {};
  std::memcpy(block, rootDigest_, 64);
  compressBlock(h, block, 64, 0, true);
  for (int i = 0; i < 8; ++i) store64(block_ + 8 * i, h[i]);
  secureWipe(block, sizeof(block));
  blockUsed_ = 0;
}

void Blake2xb::read(void* out, std::size_t bytes) {
  if (!finalized_) throw std::logic_error("BLAKE2Xb read before final");
  if (params_.xofLength != unknownLength && position_ + bytes > params_.xofLength)
    throw std::length_error("BLAKE2Xb read past the requested length");
  std::uint8_t* o = static_cast<std::uint8_t*>(out);
  while (bytes > 0) {
    if (blockUsed_ == 64) fillBlock();
    std::size_t take = std::min(bytes, 64 - blockUsed_);
    std::memcpy(o, block_ + blockUsed_, take);
    blockUsed_ += take;
    position_ += take;
    o += take;
    bytes -= take;
  }
}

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
