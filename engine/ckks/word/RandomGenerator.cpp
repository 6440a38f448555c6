/*
 * Draws 512-bit seeds from the kernel and stretches a seed into a byte stream with BLAKE2Xb.
 * restartStream keys the function with the seed and feeds it the stream index; refill and the
 * direct path in generate read its output in whole buffers, and the number draws take their bytes
 * from generate. All requests advance one position in the stream, so the order and sizes of calls
 * decide which bytes each gets.
 */
#include "ckks/word/RandomGenerator.h"

#include "ckks/word/Blake2.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace ckks {

void osRandomBytes(void* out, std::size_t bytes) {
  std::uint8_t* p = static_cast<std::uint8_t*>(out);
  while (bytes > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // advances by what came and retries on EINTR.
    ssize_t got = getrandom(p, bytes, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("operating system random source failed: ") + std::strerror(errno));
    }
    p += got;
    bytes -= static_cast<std::size_t>(got);
  }
}

Seed randomSeed() {
  Seed s;
  osRandomBytes(s.data(), sizeof(std::uint64_t) * s.size());
  return s;
}

RandomGenerator::RandomGenerator(const Seed& seed) : seed_(seed) { restartStream(); }

RandomGenerator::RandomGenerator() : RandomGenerator(randomSeed()) {}

RandomGenerator::~RandomGenerator() {
  secureWipe(seed_.data(), sizeof(std::uint64_t) * seed_.size());
  secureWipe(buffer_, sizeof(buffer_));
}

void RandomGenerator::restartStream() {
  std::uint8_t key[64];
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 8; ++b) key[8 * i + b] = static_cast<std::uint8_t>(seed_[i] >> (8 * b));
  std::uint8_t input[16] = {'u', 'l', 'v', 'c', 'k', 'k', 's', 0};
  // The index in the last eight bytes gives each chained stream its own input under the unchanged
  // key.
  for (int b = 0; b < 8; ++b) input[8 + b] = static_cast<std::uint8_t>(streamIndex_ >> (8 * b));
  xof_ = std::make_unique<Blake2xb>(Blake2xb::unknownLength, key, sizeof(key));
  xof_->update(input, sizeof(input));
  xof_->finalize();
  streamBytes_ = 0;
  secureWipe(key, sizeof(key));
}

namespace {

// One BLAKE2Xb stream holds 2^32 blocks of 64 bytes; a new one is chained before it runs out.
constexpr std::uint64_t streamLimit = std::uint64_t{1} << 38;

} // namespace

void RandomGenerator::refill() {
  if (streamBytes_ + bufferBytes > streamLimit) {
    ++streamIndex_;
    restartStream();
  }
  xof_->read(buffer_, bufferBytes);
  streamBytes_ += bufferBytes;
  used_ = 0;
}

void RandomGenerator::generate(void* out, std::size_t bytes) {
  std::uint8_t* o = static_cast<std::uint8_t*>(out);
  while (bytes > 0) {
    if (used_ == bufferBytes && bytes >= bufferBytes) {
      // Whole buffers' worth go straight to the caller, in the same units and with the same stream
      // changes as through the buffer, so the bytes are the same.
      if (streamBytes_ + bufferBytes > streamLimit) {
        ++streamIndex_;
        restartStream();
      }
      // With the buffer used up, a request for 10000 bytes reads 2 units, 8192 bytes, here and the
      // other 1808 through refill.
      std::uint64_t units = std::min<std::uint64_t>(bytes / bufferBytes, (streamLimit - streamBytes_) / bufferBytes);
      std::size_t take = static_cast<std::size_t>(units * bufferBytes);
      xof_->read(o, take);
      streamBytes_ += take;
      o += take;
      bytes -= take;
      continue;
    }
    if (used_ == bufferBytes) refill();
    std::size_t take = std::min(bytes, bufferBytes - used_);
    std::memcpy(o, buffer_ + used_, take);
    // Delivered bytes are erased, so the buffer does not keep output already handed out.
    secureWipe(buffer_ + used_, take);
    used_ += take;
    o += take;
    bytes -= take;
  }
}

std::uint64_t RandomGenerator::nextU64() {
  std::uint8_t b[8];
  generate(b, 8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

std::uint64_t RandomGenerator::uniformBelow(std::uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("uniform bound must be positive");
  // Largest multiple of bound that fits in 64 bits: values at or above it are redrawn.
  std::uint64_t limit = std::uint64_t(0) - (std::uint64_t(0) - bound) % bound;
  // For bound = 10, 2^64 mod 10 is 6, so the top six values are redrawn. A limit of 0 stands for
  // 2^64: bound is then a power of two and no value needs redrawing.
  for (;;) {
    std::uint64_t v = nextU64();
    if (limit == 0 || v < limit) return v % bound;
  }
}

double RandomGenerator::uniformDouble() { return static_cast<double>(nextU64() >> 11) * 0x1.0p-53; }

} // namespace ckks
