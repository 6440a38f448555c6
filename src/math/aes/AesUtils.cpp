/*
 * Collects plain AES arithmetic, block checks and conversions, encryption through OpenSSL, and
 * helpers for encrypted bit tiles. The S-box tables are computed once during static initialization
 * and feed the plain key expansion. Counter blocks are built by passing the IV through a 128-bit
 * integer and back. The tile helpers treat each slot as a bit of 0 or 1, which is what makes their
 * XOR and bounded bootstrapping valid.
 */
#include "math/aes/AesUtils.h"

#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/BootstrapEvaluator.h"

#include "ckks/word/Parallel.h"

namespace ulvarix {

namespace {

// Multiplies by x in GF(2^8): when the top bit falls out, 0x1B is XORed in to reduce the result,
// so 0x80 becomes 0x1B and 0x57 simply 0xAE.
uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication in which addition is XOR. For 3 times 3, r becomes 3, a doubles to
// 6, and the second bit gives 3 ^ 6 = 5.
uint8_t gf256Mult(uint8_t a, uint8_t b)
{
  uint8_t r = 0;
  while (b) {
    if (b & 1)
      r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// S-box of the standard: multiplicative inverse in GF(2^8) followed by the affine map.
std::vector<uint8_t> buildSbox()
{
  std::vector<uint8_t> s(256);
  for (int x = 0; x < 256; ++x) {
    // Zero has no inverse and keeps 0, which makes its S-box entry 0x63.
    uint8_t inv = 0;
    if (x != 0)
      for (int y = 1; y < 256; ++y)
        if (gf256Mult(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
          inv = static_cast<uint8_t>(y);
          break;
        }
    uint8_t b = inv;
    uint8_t res = 0x63;
    // XORs the byte with its left rotations by 1 to 4. For x = 1 the inverse is 1, the rotations
    // combine to 0x1F, and 0x1F ^ 0x63 = 0x7C.
    for (int k = 0; k < 5; ++k)
      res ^= static_cast<uint8_t>((b << k) | (b >> (8 - k)));
    s[x] = res;
  }
  return s;
}

// Relies on s being a permutation of 0 to 255, so that every entry of the result gets written.
std::vector<uint8_t> invert(const std::vector<uint8_t>& s)
{
  std::vector<uint8_t> inv(256);
  for (int x = 0; x < 256; ++x)
    inv[s[x]] = static_cast<uint8_t>(x);
  return inv;
}

// Lengths other than 16 and 24 fall through to the 256-bit ciphers, and modes other than ECB and
// CTR to GCM, so the key length has to be checked before the call.
const EVP_CIPHER* cipherFor(size_t keyLen, AesModeOfOperation mode)
{
  if (keyLen == 24)
    return mode == AES_ECB ? EVP_aes_192_ecb() : mode == AES_CTR ? EVP_aes_192_ctr() : EVP_aes_192_gcm();
  if (keyLen == 16)
    return mode == AES_ECB ? EVP_aes_128_ecb() : mode == AES_CTR ? EVP_aes_128_ctr() : EVP_aes_128_gcm();
  return mode == AES_ECB ? EVP_aes_256_ecb() : mode == AES_CTR ? EVP_aes_256_ctr() : EVP_aes_256_gcm();
}

// Ties the OpenSSL context to the scope, so it is also freed when an error or assertion throws.
struct CipherCtx
{
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

const std::vector<uint8_t> AesUtils::sbox = buildSbox();
// Must stay below sbox: within one source file, static objects are initialized in order of
// definition.
const std::vector<uint8_t> AesUtils::sboxInv = invert(AesUtils::sbox);
// One round key more than there are rounds, because one is added before the first round: 10 rounds
// need 11.
const std::map<int, int> AesUtils::keySizeToNumRoundKeys = {{128, 11}, {192, 13}, {256, 15}};

// For 0x80 and i = 0 the result is 0 with lsbFirst and 1 without.
int AesUtils::getBitAt(unsigned char byte, unsigned long i, bool lsbFirst)
{
  always_assert(i < numBitsInByte);
  return lsbFirst ? (byte >> i) & 1 : (byte >> (7 - i)) & 1;
}

// Bytes are always counted from the front; lsbFirst only affects the order inside a byte. Bit 13
// is bit 5 of byte 1.
int AesUtils::getBitAt(const AesBlock& block, unsigned long i, bool lsbFirst)
{
  always_assert(i < numBitsInAesBlock);
  return getBitAt(block.at(i / numBitsInByte), i % numBitsInByte, lsbFirst);
}

// Builds the schedule as 4-byte words, each the XOR of the word nk places back and a possibly
// transformed previous word, then groups four words into each round key. A 16-byte key gives 44
// words and 11 round keys.
std::vector<AesBlock> AesUtils::expandPlain(const AesBlock& key)
{
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw std::invalid_argument("This plain key size is not supported. Plain key size: " +
                                std::to_string(key.size()));
  const int nr = keySizeToNumRoundKeys.at(static_cast<int>(8 * key.size()));
  const int nk = static_cast<int>(key.size() / 4);
  std::vector<std::vector<uint8_t>> w(4 * nr, std::vector<uint8_t>(4));
  for (int i = 0; i < nk; ++i)
    for (int b = 0; b < 4; ++b)
      w[i][b] = key[4 * i + b];
  std::vector<uint8_t> temp(4);
  for (int i = nk; i < 4 * nr; ++i) {
    // A copy, since rotWord and subWord change it in place and w[i - 1] is itself part of the
    // schedule.
    temp = w[i - 1];
    if (i % nk == 0) {
      rotWord(temp);
      subWord(temp);
      // The highest index occurs for 16-byte keys, where i = 40 gives rcon(10), the last one rcon
      // accepts.
      std::vector<uint8_t> rc = rcon(i / nk);
      for (int b = 0; b < 4; ++b)
        temp[b] ^= rc[b];
    } else if (nk > 6 && i % nk == 4) {
      // Reached only by 32-byte keys (nk = 8), which substitute once more halfway between two
      // rotations.
      subWord(temp);
    }
    for (int b = 0; b < 4; ++b)
      w[i][b] = w[i - nk][b] ^ temp[b];
  }
  std::vector<AesBlock> res(nr, AesBlock(16));
  for (int r = 0; r < nr; ++r)
    for (int k = 0; k < 4; ++k)
      for (int b = 0; b < 4; ++b)
        res[r][4 * k + b] = w[4 * r + k][b];
  // The schedule is as secret as the key.
  for (auto& word : w)
    OPENSSL_cleanse(word.data(), word.size());
  OPENSSL_cleanse(temp.data(), temp.size());
  return res;
}

void AesUtils::rotWord(std::vector<uint8_t>& word)
{
  const uint8_t a0 = word.at(0);
  word.at(0) = word.at(1);
  word.at(1) = word.at(2);
  word.at(2) = word.at(3);
  word.at(3) = a0;
}

void AesUtils::subWord(std::vector<uint8_t>& word)
{
  for (size_t i = 0; i < 4; ++i)
    word.at(i) = sbox[word.at(i)];
}

// Powers of two in GF(2^8): index 8 gives 0x80, and the next two continue past the reduction as
// 0x1B and 0x36.
std::vector<uint8_t> AesUtils::rcon(int i)
{
  always_assert(i > 0 && i < 11);
  const uint8_t c = i <= 8 ? static_cast<uint8_t>(1 << (i - 1)) : static_cast<uint8_t>(0x1B << (i - 9));
  return {c, 0, 0, 0};
}

// Entry k holds h to the power k + 1. A count of 0 throws at the first access.
std::vector<AesBlock> AesUtils::generateHTable(const AesBlock& h, unsigned count)
{
  std::vector<AesBlock> res(count);
  res.at(0) = h;
  for (unsigned k = 1; k < count; ++k)
    res[k] = gfMult(h, res[k - 1]);
  return res;
}

// Multiplies in GCM's field GF(2^128), where bit 0 is the top bit of byte 0. v runs through y
// times the successive powers of x, and is added to z wherever the first operand has a bit set.
AesBlock AesUtils::gfMult(const AesBlock& x, const AesBlock& y)
{
  AesBlock z(16, 0);
  // Throws for a block shorter than 16 bytes before the iterator range below would run past its
  // end.
  y.at(15);
  AesBlock v(y.begin(), y.begin() + 16);
  AesBlock r(16, 0);
  r[0] = 0xE1;
  for (unsigned long i = 0; i < 128; ++i) {
    if (getBitAt(x, i, false))
      xorInplace(z, v);
    // Has to be read before the shift, which drops this bit; it decides whether the reduction is
    // applied.
    const bool low = v[15] & 1;
    shiftInplace(v);
    if (low)
      xorInplace(v, r);
  }
  return z;
}

void AesUtils::xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
  for (size_t k = 0; k < 16; ++k)
    a.at(k) ^= b.at(k);
}

// Goes from the last byte to the first, so that the neighbour whose low bit is carried over is
// still unshifted: {0x01, 0x00} becomes {0x00, 0x80}.
void AesUtils::shiftInplace(std::vector<uint8_t>& bytes)
{
  for (size_t k = bytes.size(); k-- > 0;) {
    bytes[k] = static_cast<uint8_t>(bytes[k] >> 1);
    if (k > 0 && (bytes[k - 1] & 1))
      bytes[k] |= 0x80;
  }
}

// Does not return: it prints OpenSSL's error queue to stderr and throws, so callers need no
// handling after it.
void AesUtils::handleErrors()
{
  ERR_print_errors_fp(stderr);
  throw std::runtime_error("AES encryption failed in OpenSSL");
}

// Returns one output block per input block, plus a tag that stays all zero unless the mode is GCM.
// The IV is ignored in ECB mode.
std::pair<std::vector<AesBlock>, AesBlock> AesUtils::encryptUnderPlainAes(const AesBlock& key,
                                                                          const std::vector<AesBlock>& blocks,
                                                                          AesModeOfOperation mode, const AesBlock& iv)
{
  for (const auto& block : blocks)
    always_assert(block.size() == numBytesInAesBlock);
  always_assert(mode == AES_ECB || iv.size() == numBytesInAesBlock);
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw std::invalid_argument("AES key must have 16, 24 or 32 bytes. Given key size: " + std::to_string(key.size()));
  CipherCtx c;
  if (c.ctx == nullptr)
    handleErrors();
  if (mode == AES_ECB)
    EVP_CIPHER_CTX_set_padding(c.ctx, 0);
  // CTR takes the 16 bytes as the first counter block. In GCM mode OpenSSL reads 12 bytes by
  // default, so the last four are not used.
  if (EVP_EncryptInit_ex(c.ctx, cipherFor(key.size(), mode), nullptr, key.data(),
                         mode == AES_ECB ? nullptr : iv.data()) != 1)
    handleErrors();
  // With padding on, finalizing would produce an extra block that is not part of the result.
  if (mode == AES_ECB)
    EVP_CIPHER_CTX_set_padding(c.ctx, 0);

  std::vector<AesBlock> out(blocks.size(), AesBlock(numBytesInAesBlock));
  size_t ciphertextLen = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    int tmpLen = 0;
    if (EVP_EncryptUpdate(c.ctx, out[b].data(), &tmpLen, blocks[b].data(), static_cast<int>(numBytesInAesBlock)) !=
        1)
      handleErrors();
    always_assert(static_cast<unsigned long>(tmpLen) == numBytesInAesBlock);
    ciphertextLen += tmpLen;
  }
  always_assert(ciphertextLen == numBytesInAesBlock * blocks.size());
  unsigned char finalBuf[32];
  int finalLen = 0;
  // Needed before the tag can be read, as GCM completes it only on finalization.
  if (EVP_EncryptFinal_ex(c.ctx, finalBuf, &finalLen) != 1)
    handleErrors();
  AesBlock tag(numBytesInAesBlock, 0);
  if (mode == AES_GCM && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1)
    handleErrors();
  return {out, tag};
}

// Big-endian, so the number's low end lands in the last bytes: 258 gives 1 in byte 14 and 2 in
// byte 15. aesBlockToBigInt reverses it.
AesBlock AesUtils::bigIntToAesBlock(const uint128& v)
{
  AesBlock res(16, 0);
  uint128 x = v;
  for (int k = 15; k >= 0; --k) {
    res[k] = static_cast<uint8_t>(static_cast<unsigned>(x & 0xFF));
    x >>= 8;
  }
  return res;
}

uint128 AesUtils::aesBlockToBigInt(const AesBlock& block)
{
  uint128 v = 0;
  for (uint8_t b : block)
    v = (v << 8) | b;
  return v;
}

// The matrix form follows AES column order, so byte 4 is printed in row 0, column 1. The text is
// assembled aside, which keeps the hex and fill settings away from the caller's stream.
void AesUtils::printAesBlock(const AesBlock& block, int index, std::ostream& out, bool matrix, bool binary)
{
  std::ostringstream s;
  auto printByte = [&](uint8_t b) {
    if (binary)
      for (int j = 7; j >= 0; --j)
        s << ((b >> j) & 1);
    else
      s << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b) << std::dec;
  };
  s << index << ": ";
  if (matrix) {
    always_assert(block.size() == numBytesInAesBlock);
    s << "\n";
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        printByte(block[r + 4 * c]);
        s << " ";
      }
      s << "\n";
    }
  } else {
    for (uint8_t b : block)
      printByte(b);
    s << "\n";
  }
  out << s.str();
}

// The final 1 is the starting counter that validateIv requires.
AesBlock AesUtils::getEmptyIv()
{
  AesBlock iv(16, 0);
  iv[15] = 1;
  return iv;
}

void AesUtils::validateIv(const AesBlock& iv)
{
  if (iv.size() != numBytesInAesBlock)
    throw std::invalid_argument("The given IV is not of valid size. Given IV size= " + std::to_string(iv.size()) +
                                ". Expected IV size= " + std::to_string(numBytesInAesBlock));
  if (iv[12] != 0 || iv[13] != 0 || iv[14] != 0 || iv[15] != 1)
    throw std::invalid_argument(
        "The given IV is not valid. The 4 last bytes, which represent the counter, must equal 0x00000001");
}

void AesUtils::validateAesBlocks(const std::vector<AesBlock>& blocks)
{
  if (blocks.empty())
    throw std::invalid_argument("No AES blocks were given");
  for (const auto& b : blocks)
    if (b.size() != numBytesInAesBlock)
      throw std::invalid_argument("AES block of size " + std::to_string(b.size()) +
                                  " bytes was given. Expecting each block to have" +
                                  std::to_string(numBytesInAesBlock) + " bytes");
}

// With withIvEntry, the counters start one past the IV and the IV itself goes last: for an IV
// ending in 1 and a count of 2, the blocks end in 2, 3 and 1. Without it, the first counter is the
// IV.
void AesUtils::generateCounters(std::vector<AesBlock>& out, const AesBlock& iv, int count, bool withIvEntry)
{
  if (count < 0)
    throw std::invalid_argument("Number of counters must not be negative");
  out.resize(withIvEntry ? count + 1 : count);
  const uint128 start = aesBlockToBigInt(iv) + (withIvEntry ? 1 : 0);
  for (size_t k = 0; k < out.size(); ++k)
    out[k] = bigIntToAesBlock(start + k);
  if (withIvEntry)
    out.back() = iv;
}

void AesUtils::bootstrapTiles(const std::vector<CTile*>& tiles)
{
  // A tile listed twice would be bootstrapped by two threads at once.
  std::vector<CTile*> distinct;
  std::unordered_set<const CTile*> seen;
  for (CTile* t : tiles)
    if (seen.insert(t).second)
      distinct.push_back(t);
  if (distinct.empty())
    return;
  // The context of the first tile serves for the whole list, so the tiles must share one.
  const HeContext& he = distinct[0]->getHeContext();
  if (he.getTraits().getSupportsBootstrapReal()) {
    const BootstrapEvaluator& bs = he.getBootstrapEvaluator();
    // Refreshes two tiles per bootstrap. Of five tiles, the pairs (0, 1) and (2, 3) go through
    // here and the last is done alone below.
    forEachTileJob(he, distinct.size() / 2, [&](size_t i) {
      bs.bootstrapRealBounded(*distinct[2 * i], *distinct[2 * i + 1], bitBoundBits);
    });
    if (distinct.size() % 2 == 1)
      bootstrapBit(*distinct.back());
    return;
  }
  forEachTileJob(he, distinct.size(), [&](size_t i) { bootstrapBit(*distinct[i]); });
}

void AesUtils::bootstrapBit(CTile& tile) { tile.bootstrapBounded(bitBoundBits); }

// May call body from several threads at once on a CPU context that is not a mockup, circuit or
// debug one, so jobs must not write to the same tile. Other contexts run the jobs in index order.
void AesUtils::forEachTileJob(const HeContext& he, size_t n, const std::function<void(size_t)>& body)
{
  const HeTraits& traits = he.getTraits();
  const bool sideBySide = !traits.getIsMockup() && !traits.getIsCircuit() && !traits.getIsDebug() &&
                          !traits.getIsDebugEmpty() && he.getDefaultDevice().first == DEVICE_CPU;
  if (sideBySide) {
    ckks::Parallel::parallelFor(0, n, body);
    return;
  }
  for (size_t i = 0; i < n; ++i)
    body(i);
}

void AesUtils::bitwiseXor(const std::shared_ptr<CTile>& a, const std::shared_ptr<CTile>& b)
{
  always_assert(a != nullptr && b != nullptr);
  bitwiseXor(*a, *b);
}

// Computes (a - b)^2, which equals XOR only for slots holding 0 or 1: 0 and 1 give (-1)^2 = 1,
// while 1 and 1 give 0. The result replaces a, and the squaring costs a multiplication, so long
// XOR chains use up levels.
void AesUtils::bitwiseXor(CTile& a, const CTile& b)
{
  a.sub(b);
  a.square();
}

void AesUtils::bitwiseXor(CTile& a, const std::shared_ptr<CTile>& b)
{
  always_assert(b != nullptr);
  bitwiseXor(a, *b);
}

void AesUtils::bitwiseXor(const std::shared_ptr<CTile>& a, const CTile& b)
{
  always_assert(a != nullptr);
  bitwiseXor(*a, b);
}

} // namespace ulvarix
