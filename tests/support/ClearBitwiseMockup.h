/*
 * Lets code that asks a context for a bitwise evaluator run without a bitwise library.
 * BitwiseMockupContext announces the capability once initialised and hands out ClearBitwise
 * objects that refer back to it. Each gate passes its truth function to one shared helper, which
 * decrypts both operands, combines them slot by slot and encrypts the outcome. Operations outside
 * the simulated set throw, so a test that strays into them stops instead of computing with made-up
 * values.
 */
#ifndef ULVARIX_TESTS_SUPPORT_CLEARBITWISEMOCKUP_H_
#define ULVARIX_TESTS_SUPPORT_CLEARBITWISEMOCKUP_H_

// A mockup context with a bitwise back end for slots that hold single bits: the logic gates are computed
// in the clear through the mockup's own encoder and keep the first operand's chain index. The rest of the
// bitwise interface is not simulated.

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/AbstractBitwiseEvaluator.h"
#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"

namespace ulvarix {
namespace sim {

// Keeps nothing but a reference to its context, so separate instances on the same context behave
// alike.
class ClearBitwise : public AbstractBitwiseEvaluator
{
public:
  explicit ClearBitwise(const HeContext& he) : he(he) {}

  CipherPtr bitwiseXor(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return gate(a, b, [](bool x, bool y) { return x != y; });
  }
  CipherPtr bitwiseXnor(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return gate(a, b, [](bool x, bool y) { return x == y; });
  }
  CipherPtr bitwiseOr(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return gate(a, b, [](bool x, bool y) { return x || y; });
  }
  // The product of two bits is their AND: only 1 * 1 gives 1.
  CipherPtr multiplyBit(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return gate(a, b, [](bool x, bool y) { return x && y; });
  }

  CipherPtr getMSB(const AbstractCiphertext&) const override { fail(); }
  CipherPtr getFlippedMSB(const AbstractCiphertext&) const override { fail(); }
  CipherPtr hamming(const AbstractCiphertext&, int, int) const override { fail(); }
  void setIsSigned(AbstractCiphertext&, bool) const override { fail(); }
  bool getIsSigned(const AbstractCiphertext&) const override { fail(); }
  std::vector<CipherPtr> split(const AbstractCiphertext&) const override { fail(); }
  CipherPtr combine(const std::vector<CipherPtr>&, int, int, int) const override { fail(); }
  CipherPtr isEqual(const AbstractCiphertext&, const AbstractCiphertext&) const override { fail(); }
  CipherPtr multiply(const AbstractCiphertext&, const AbstractCiphertext&, int) const override { fail(); }
  CipherPtr add(const AbstractCiphertext&, const AbstractCiphertext&, int) const override { fail(); }
  CipherPtr sub(const AbstractCiphertext&, const AbstractCiphertext&, int) const override { fail(); }
  // Answers instead of throwing, since every slot stands for one bit whatever the ciphertext is.
  int getNumBits(const AbstractCiphertext&) const override { return 1; }
  void setNumBits(AbstractCiphertext&, int) const override { fail(); }
  int getDefaultNumBits() const override { return 1; }
  void debugPrintWithBinary(const AbstractCiphertext&, const std::string&, Verbosity, std::ostream&) const override
  {
    fail();
  }
  double getScale(const AbstractCiphertext& c) const override { return c.getScale(); }
  CipherPtr max(const AbstractCiphertext&, const AbstractCiphertext&) const override { fail(); }
  CipherPtr min(const AbstractCiphertext&, const AbstractCiphertext&) const override { fail(); }
  CipherPtr isGreater(const AbstractCiphertext&, const AbstractCiphertext&) const override { fail(); }
  CipherPtr isLess(const AbstractCiphertext&, const AbstractCiphertext&) const override { fail(); }
  CipherPtr isGreaterEqual(const AbstractCiphertext&, const AbstractCiphertext&) const override { fail(); }
  CipherPtr isLessEqual(const AbstractCiphertext&, const AbstractCiphertext&) const override { fail(); }

private:
  // Being noreturn, it lets the overrides with a return type consist of this call alone, without a
  // dummy return value.
  [[noreturn]] static void fail() { throw std::runtime_error("not simulated"); }

  CipherPtr gate(const AbstractCiphertext& a, const AbstractCiphertext& b,
                 const std::function<bool(bool, bool)>& op) const
  {
    auto enc = he.getEncoder();
    std::vector<double> x = enc->decryptDecodeDouble(a);
    std::vector<double> y = enc->decryptDecodeDouble(b);
    std::vector<double> r(x.size());
    // Rounding absorbs small deviations, so 0.9999 counts as 1 and 0.0001 as 0; any other nonzero
    // integer, such as 2 or -1, also counts as a set bit. The first operand fixes the number of
    // slots, and at() throws if the second decodes to fewer.
    for (size_t i = 0; i < x.size(); ++i)
      r[i] = op(std::lround(x[i]) != 0, std::lround(y.at(i)) != 0) ? 1 : 0;
    CipherPtr res = he.createAbstractCipher();
    // The chain index of b plays no part: with a at 5 and b at 3 the result is at 5. Gates
    // therefore consume no levels, and tests cannot read a real gate's depth from them.
    enc->encodeEncrypt(*res, r, a.getChainIndex());
    return res;
  }

  // Not owned: the context must outlive the evaluator.
  const HeContext& he;
};

class BitwiseMockupContext : public MockupContext
{
public:
  void init(const HeConfigRequirement& req) override
  {
    MockupContext::init(req);
    // Set after the base initialisation, so that nothing it writes to the traits can undo the
    // flag. Before init the context does not announce the capability.
    traits.supports_bitwise_operations = true;
  }
  std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator() const override
  {
    // Every call makes a new evaluator. The shared pointer keeps the evaluator alive but not this
    // context, so it must not be used after the context is gone.
    return std::make_shared<ClearBitwise>(*this);
  }
};

} // namespace sim
} // namespace ulvarix

#endif
