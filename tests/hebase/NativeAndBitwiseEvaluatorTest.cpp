/*
 * Checks two evaluators that pass their work on to what a context supplies: one over a mock-up
 * context without native functions, one over a fake bitwise back end. FakeBitwise does
 * recognisable arithmetic on clear values, and BitwiseContext hands it out through
 * getBitwiseEvaluator, so decrypted numbers show whether a call reached the back end and which
 * operands it used. BitwiseEvaluator looks at the context when it is constructed, so the bitwise
 * trait has to be set before that. The refusal tests compare whole exception messages, which makes
 * the texts part of what is pinned here.
 */
#include "hebase/AbstractBitwiseEvaluator.h"
#include "hebase/BitwiseEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/NativeFunctionEvaluator.h"

#include "SimContexts.h"
#include "TestBackEnd.h"
#include "TestUtils.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace ulvarix;
using namespace ulvarix::hetest;

namespace {

// A bitwise back end over the clear test ciphertexts: the "MSB" is the value negated, split yields one
// tile per slot, combine sums them.
class FakeBitwise : public AbstractBitwiseEvaluator
{
public:
  explicit FakeBitwise(const HeContext& he) : he(he) {}

  // Negates a clone, so the caller's ciphertext keeps its values; the forwarding test relies on
  // this when it uses the same tile again after getMSB.
  CipherPtr negated(const AbstractCiphertext& c) const
  {
    auto r = c.doClone();
    r->negate();
    return r;
  }
  CipherPtr getMSB(const AbstractCiphertext& c) const override { return negated(c); }
  CipherPtr getFlippedMSB(const AbstractCiphertext& c) const override { return negated(c); }
  CipherPtr hamming(const AbstractCiphertext& c, int a, int b) const override
  {
    return negated(c);
  }
  void setIsSigned(AbstractCiphertext&, bool) const override {}
  bool getIsSigned(const AbstractCiphertext&) const override { return true; }
  // A part is as long as the input and keeps one slot in its place: {1, 2, 3, 4} gives {1, 0, 0,
  // 0}, then {0, 2, 0, 0} and so on, so that adding the parts restores the input. Only values are
  // carried over; scale and chain index stay at the defaults of a new TestCiphertext.
  std::vector<CipherPtr> split(const AbstractCiphertext& c) const override
  {
    std::vector<CipherPtr> res;
    const auto& v = TestCiphertext::of(c);
    for (size_t i = 0; i < v.size(); ++i) {
      auto part = std::make_shared<TestCiphertext>(he);
      part->values.assign(v.size(), 0);
      part->values[i] = v[i];
      res.push_back(part);
    }
    return res;
  }
  // An empty list throws std::out_of_range from at(0). The sum grows in a clone of the first part,
  // which leaves the parts unchanged, and the three integers have no effect on it.
  CipherPtr combine(const std::vector<CipherPtr>& bits, int a, int b, int c) const override
  {
    auto r = bits.at(0)->doClone();
    for (size_t i = 1; i < bits.size(); ++i)
      r->add(*bits[i]);
    return r;
  }
  CipherPtr isEqual(const AbstractCiphertext& a, const AbstractCiphertext&) const override { return negated(a); }
  // Uses both operands, unlike the comparisons and additions here, so a result also proves that
  // the second operand was passed on.
  CipherPtr multiply(const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const override
  {
    auto r = a.doClone();
    r->multiply(b);
    return r;
  }
  CipherPtr add(const AbstractCiphertext& a, const AbstractCiphertext&, int) const override { return negated(a); }
  CipherPtr sub(const AbstractCiphertext& a, const AbstractCiphertext&, int) const override { return negated(a); }
  CipherPtr multiplyBit(const AbstractCiphertext& a, const AbstractCiphertext&) const override { return negated(a); }
  CipherPtr bitwiseXor(const AbstractCiphertext& a, const AbstractCiphertext&) const override { return negated(a); }
  CipherPtr bitwiseXnor(const AbstractCiphertext& a, const AbstractCiphertext&) const override { return negated(a); }
  CipherPtr bitwiseOr(const AbstractCiphertext& a, const AbstractCiphertext&) const override { return negated(a); }
  int getNumBits(const AbstractCiphertext&) const override { return 8; }
  void setNumBits(AbstractCiphertext&, int) const override {}
  // Differs from the 8 of getNumBits, so that an evaluator answering with the wrong one of the two
  // would fail the check on 16.
  int getDefaultNumBits() const override { return 16; }
  void debugPrintWithBinary(const AbstractCiphertext&, const std::string& title, Verbosity,
                            std::ostream& out) const override
  {
    out << title;
  }
  double getScale(const AbstractCiphertext& c) const override { return c.getScale(); }
  CipherPtr max(const AbstractCiphertext& a, const AbstractCiphertext&) const override { return negated(a); }
  CipherPtr min(const AbstractCiphertext& a, const AbstractCiphertext&) const override { return negated(a); }
  CipherPtr isGreater(const AbstractCiphertext& a, const AbstractCiphertext&) const override { return negated(a); }
  CipherPtr isLess(const AbstractCiphertext& a, const AbstractCiphertext&) const override { return negated(a); }
  CipherPtr isGreaterEqual(const AbstractCiphertext& a, const AbstractCiphertext&) const override
  {
    return negated(a);
  }
  CipherPtr isLessEqual(const AbstractCiphertext& a, const AbstractCiphertext&) const override { return negated(a); }

private:
  // Held by reference: the context must outlive the evaluator, and the shared pointer that
  // getBitwiseEvaluator returns does not keep it alive.
  const HeContext& he;
};

class BitwiseContext : public TestContext
{
public:
  std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator() const override
  {
    return std::make_shared<FakeBitwise>(*this);
  }
};

} // namespace

TEST(NativeFunctionEvaluatorTest, BackEndsWithoutNativeFunctionsRefuseAndLeaveTheTile)
{
  auto he = sim::mockup();
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3});
  NativeFunctionEvaluator nfe(*he);
  EXPECT_EQ(errorOf([&] { nfe.powerInPlace(c, 3); }), "not implemented");
  EXPECT_EQ(errorOf([&] { nfe.totalProduct(c, {}); }), "not implemented");
  // Slot 2 still holds the encoded 3, so both refusals came without a partial change to the tile.
  EXPECT_DOUBLE_EQ(enc.decryptDecodeDouble(c)[2], 3);
}

TEST(BitwiseEvaluatorTest, ContextsOfThisLibraryCannotProvideOne)
{
  auto mockup = sim::mockup();
  auto empty = sim::empty();
  // The casts give the braced list one element type; pointers to two different context classes
  // would not deduce a common one.
  for (const HeContext* he : {static_cast<const HeContext*>(mockup.get()), static_cast<const HeContext*>(empty.get())})
    EXPECT_EQ(errorOf([&] { BitwiseEvaluator be(*he); }), "This HeContext cannot provide BitwiseEvaluator");
}

TEST(BitwiseEvaluatorTest, AnEvaluatorWithoutTheTraitIsRefused)
{
  // This context does return a bitwise evaluator but leaves the trait alone, so the refusal comes
  // from the trait and not from a missing back end.
  BitwiseContext he;
  he.init(smallRequirement(4));
  EXPECT_EQ(errorOf([&] { BitwiseEvaluator be(he); }),
            "Can't create BitwiseEvaluator with an HeContext that does not support bitwise operations. Such a "
            "context included in full ulvarix version.");
}

TEST(BitwiseEvaluatorTest, ForwardsToTheBackEndAndWrapsResultsInNewTiles)
{
  BitwiseContext he;
  he.mutableTraits().supports_bitwise_operations = true;
  he.init(smallRequirement(4));
  BitwiseEvaluator be(he);
  Encoder enc(he);
  CTile a(he), b(he);
  enc.encodeEncrypt(a, std::vector<double>{1, 2, 3, 4});
  enc.encodeEncrypt(b, std::vector<double>{2, 2, 2, 2});

  // Comparing doubles for equality works because the back end only negates, multiplies and adds
  // small integers, which a double holds exactly.
  EXPECT_EQ(enc.decryptDecodeDouble(be.getMSB(a)), (std::vector<double>{-1, -2, -3, -4}));
  EXPECT_EQ(enc.decryptDecodeDouble(be.multiply(a, b, 7)), (std::vector<double>{2, 4, 6, 8}));

  std::vector<CTile> parts = be.split(a);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(enc.decryptDecodeDouble(parts[2]), (std::vector<double>{0, 0, 3, 0}));
  // The sum covers all four parts, so a part lost or repeated while tiles are unwrapped would
  // change a slot.
  CTile whole = be.combine(parts, 1, 2, 3);
  EXPECT_EQ(enc.decryptDecodeDouble(whole), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(be.getDefaultNumBits(), 16);
  std::ostringstream out;
  be.debugPrintWithBinary(a, "bits", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "bits");
}
