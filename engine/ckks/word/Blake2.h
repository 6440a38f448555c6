#pragma once

#include <cstddef>
#include <cstdint>

namespace ckks {

// BLAKE2b (RFC 7693) with optional key, salt and personalisation, and the BLAKE2Xb extendable-output
// construction on top of it. Written here so the seeded generator does not depend on a crypto library.
class Blake2b {
public:
  static constexpr std::size_t blockBytes = 128;
  static constexpr std::size_t maxDigestBytes = 64;
  static constexpr std::size_t maxKeyBytes = 64;

  // Parameter block of the hash: all the fields that enter the initial chaining value.
  struct Params {
    std::uint8_t digestLength = 64;
    std::uint8_t keyLength = 0;
    std::uint8_t fanout = 1;
    std::uint8_t depth = 1;
    std::uint32_t leafLength = 0;
    std::uint32_t nodeOffset = 0;
    std::uint32_t xofLength = 0;
    std::uint8_t nodeDepth = 0;
    std::uint8_t innerLength = 0;
    std::uint8_t salt[16] = {};
    std::uint8_t personal[16] = {};
  };

  // Plain hash of digestBytes (1..64) with an optional key (0..64 bytes).
  Blake2b(std::size_t digestBytes, const void* key = nullptr, std::size_t keyBytes = 0);
  // Hash with a full parameter block; the key length is taken from the block.
  Blake2b(const Params& params, const void* key);
  ~Blake2b();

  Blake2b(const Blake2b&) = default;
  Blake2b& operator=(const Blake2b&) = default;

  void update(const void* data, std::size_t bytes);
  // Writes digestLength bytes; the object may not be updated afterwards.
  void final(void* out);

  // One-call helper.
  static void hash(void* out, std::size_t outBytes, const void* in, std::size_t inBytes,
                   const void* key = nullptr, std::size_t keyBytes = 0);

private:
  void init(const Params& params, const void* key);
  void compress(const std::uint8_t* block, bool last);

  std::uint64_t h_[8];
  std::uint64_t t_[2];
  std::uint8_t buf_[blockBytes];
  std::size_t bufLen_ = 0;
  std::size_t outLen_ = 0;
  bool finished_ = false;
};

// BLAKE2Xb: an output of any length up to 2^32 - 2 bytes, determined by key, input and the length.
// With unknownLength set the output is the prefix of the stream of unspecified length (xofLength
// 2^32 - 1), so it can be read in pieces.
class Blake2xb {
public:
  static constexpr std::uint32_t unknownLength = 0xFFFFFFFFu;

  Blake2xb(std::uint32_t outBytes, const void* key = nullptr, std::size_t keyBytes = 0);
  ~Blake2xb();

  void update(const void* data, std::size_t bytes);
  // Fixed length: writes exactly the configured length. Unknown length: call finalize once, then
  // read as much as wanted.
  void final(void* out);
  void finalize();
  // Writes bytes of output starting at the current position (after finalize).
  void read(void* out, std::size_t bytes);

  static void hash(void* out, std::uint32_t outBytes, const void* in, std::size_t inBytes,
                   const void* key = nullptr, std::size_t keyBytes = 0);

private:
  void fillBlock();
  // Chaining value of the output node with the given digest length and index.
  void nodeChainingValue(std::uint32_t digest, std::uint64_t index, std::uint64_t* h) const;

  Blake2b root_;
  Blake2b::Params params_;
  std::uint8_t rootDigest_[64] = {};
  std::uint8_t block_[64] = {};
  std::uint64_t position_ = 0; // bytes handed out so far
  std::size_t blockUsed_ = 64;  // bytes of block_ already handed out
  bool finalized_ = false;
};

// Code computing runs of BLAKE2Xb output blocks: several blocks side by side in vector lanes where the
// CPU allows. Every kernel gives the same bytes.
enum class Blake2Kernel { Portable = 0, Avx2 = 1, Avx512 = 2 };
Blake2Kernel blake2DetectedKernel();
Blake2Kernel blake2ActiveKernel();
// Lowers or restores the kernel (never above what the CPU runs); returns the kernel now active.
Blake2Kernel setBlake2Kernel(Blake2Kernel kernel);

// Overwrites memory in a way the optimiser may not drop.
void secureWipe(void* data, std::size_t bytes);

} // namespace ckks
