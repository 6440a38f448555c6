/*
 * Fills mockup plaintexts and ciphertexts by copying complex values, so encrypting and decrypting
 * involve no cryptography. Values enter through encode, which stamps them with a chain index and
 * the current default scale; encrypt and decrypt carry values, index and scale across unchanged,
 * and the decode methods read them back. Each operation also bumps a run counter, and encode
 * reports its values and chain index to the context.
 */
#include "hebase/mockup/MockupEncoder.h"

#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/Assert.h"

namespace ulvarix {

MockupEncoder::MockupEncoder(const MockupContext& context)
    : context(context), defaultScale(context.getDefaultScale())
{}

const HeContext& MockupEncoder::getHeContext() const { return context; }

// Widens the reals to complex numbers with a zero imaginary part and leaves the rest to the
// complex overload.
void MockupEncoder::encode(AbstractPlaintext& res, const std::vector<double>& vals, int chainIndex) const
{
  std::vector<std::complex<double>> cvals(vals.begin(), vals.end());
  encode(res, cvals, chainIndex);
}

void MockupEncoder::encode(AbstractPlaintext& res, const std::vector<std::complex<double>>& vals,
                           int chainIndex) const
{
  MockupPlaintext& p = dynamic_cast<MockupPlaintext&>(res);
  p.rawVals.assign(vals.begin(), vals.end());
  // Short input is padded with zeros: 3 values in an 8-slot plaintext gain 5 zeros.
  if (p.rawVals.size() < static_cast<size_t>(p.slotCount()))
    p.rawVals.resize(p.slotCount(), 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  // More values than slots fail here; the condition text is what it reports.
  always_assert(p.rawVals.size() == p.slotCount());
#pragma GCC diagnostic pop
  p.chainIndex = chainIndex;
  p.scale = defaultScale;
  p.toDevice(defaultDeviceType, defaultDeviceId);
  // Has to follow the chain index assignment above, because it reads the index back from the
  // plaintext.
  context.updateSeenValues(p.rawVals, p.getChainIndex());
  p.increaseOpCounter(RunStats::ENCODE);
  context.addChainIndex(chainIndex);
}

// Keeps the real parts only, narrowed from long double; imaginary parts are dropped without
// notice.
std::vector<double> MockupEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  const MockupPlaintext& p = dynamic_cast<const MockupPlaintext&>(src);
  std::vector<double> res(p.rawVals.size());
  for (size_t i = 0; i < res.size(); ++i)
    res[i] = static_cast<double>(p.rawVals[i].real());
  p.increaseOpCounter(RunStats::DECODE_DOUBLE);
  return res;
}

std::vector<std::complex<double>> MockupEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  const MockupPlaintext& p = dynamic_cast<const MockupPlaintext&>(src);
  std::vector<std::complex<double>> res(p.rawVals.begin(), p.rawVals.end());
  // Both decode methods count under the same operation type.
  p.increaseOpCounter(RunStats::DECODE_DOUBLE);
  return res;
}

void MockupEncoder::encrypt(AbstractCiphertext& dst, const AbstractPlaintext& src) const
{
  MockupCiphertext& c = dynamic_cast<MockupCiphertext&>(dst);
  const MockupPlaintext& p = dynamic_cast<const MockupPlaintext&>(src);
  c.rawVals = p.rawVals;
  c.chainIndex = p.chainIndex;
  c.scale = p.scale;
  c.toDevice(defaultDeviceType, defaultDeviceId);
  c.reportValues();
  c.increaseOpCounter(RunStats::ENCRYPT);
}

// The decryption is counted on the source ciphertext, not on the plaintext it fills.
void MockupEncoder::decrypt(AbstractPlaintext& dst, const AbstractCiphertext& src) const
{
  MockupPlaintext& p = dynamic_cast<MockupPlaintext&>(dst);
  const MockupCiphertext& c = dynamic_cast<const MockupCiphertext&>(src);
  p.rawVals = c.rawVals;
  p.chainIndex = c.chainIndex;
  p.scale = c.scale;
  p.toDevice(defaultDeviceType, defaultDeviceId);
  c.increaseOpCounter(RunStats::DECRYPT);
}

} // namespace ulvarix
