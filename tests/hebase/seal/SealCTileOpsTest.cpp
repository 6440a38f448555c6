// The shared table of CTile operations run on real encryption and on the mockup back end with the same
// inputs: both must give the same values within CKKS precision.
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"

#include "../CTileOpCases.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ulvarix {
namespace testing_cases {
namespace {

constexpr int SLOTS = 512;
constexpr int START_CHAIN_INDEX = 3;
constexpr double EPS = 1e-4;

HeConfigRequirement requirement() { return HeConfigRequirement::insecure(SLOTS, 4, 40, 10); }

// Key generation dominates; the contexts are only read by the cases.
std::shared_ptr<HeContext> sealContext()
{
  static std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", requirement());
  return he;
}

std::shared_ptr<HeContext> mockupContext()
{
  static std::shared_ptr<HeContext> he = HeContext::create("Mockup_Mockup", requirement());
  return he;
}

// Deterministic values in [-1, 1] filling every slot, so that rotations see the whole vector.
Values inputs(int seed)
{
  Values v(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    v[i] = std::sin(0.37 * (i + 1) * (seed + 1)) * ((i % 3) == 0 ? 1.0 : 0.5);
  return v;
}

Values run(HeContext& he, const OpCase& op)
{
  Encoder enc(he);
  CTile a(he), b(he);
  PTile p(he);
  enc.encodeEncrypt(a, inputs(0), START_CHAIN_INDEX);
  enc.encodeEncrypt(b, inputs(1), START_CHAIN_INDEX);
  enc.encode(p, inputs(2), START_CHAIN_INDEX);
  Operands operands{a, b, p};
  op.apply(operands);
  if (op.levels >= 0) {
    EXPECT_EQ(a.getChainIndex(), START_CHAIN_INDEX - op.levels) << op.name;
  }
  enc.assertEquals(b, op.name + " operand", inputs(1), EPS);
  return enc.decryptDecodeComplex(a);
}

class SealCTileOpTest : public ::testing::TestWithParam<OpCase>
{
};

TEST_P(SealCTileOpTest, SameValuesAsMockup)
{
  const OpCase& op = GetParam();
  Values expected = op.expected(inputs(0), inputs(1), inputs(2));
  Values real = run(*sealContext(), op);
  Values mock = run(*mockupContext(), op);
  ASSERT_EQ(real.size(), expected.size());
  ASSERT_EQ(mock.size(), expected.size());
  double worst = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(std::abs(mock[i] - expected[i]), 0, 1e-9) << op.name << " mockup slot " << i;
    worst = std::max(worst, std::abs(real[i] - mock[i]));
  }
  EXPECT_LT(worst, EPS) << op.name;
}

// The tile layer aligns operands at different chain indexes; on real encryption the lowered operand must
// land on the accurate scale of the lower chain index, or the engine would refuse the addition.
TEST(SealCTileAlignmentTest, OperandsAtDifferentChainIndexes)
{
  HeContext& he = *sealContext();
  Encoder enc(he);
  Values x = inputs(0), y = inputs(1);
  for (auto [ca, cb] : std::vector<std::pair<int, int>>{{4, 1}, {1, 4}, {3, 0}}) {
    CTile a(he), b(he);
    PTile p(he);
    enc.encodeEncrypt(a, x, ca);
    enc.encodeEncrypt(b, y, cb);
    enc.encode(p, y, cb);
    CTile sum = a;
    sum.add(b);
    EXPECT_EQ(sum.getChainIndex(), std::min(ca, cb));
    enc.assertEquals(sum, "sum", zipWith(x, y, [](C u, C v) { return u + v; }), EPS);
    CTile plainSum = a;
    plainSum.addPlain(p);
    enc.assertEquals(plainSum, "plain sum", zipWith(x, y, [](C u, C v) { return u + v; }), EPS);
    if (std::min(ca, cb) > 0) {
      CTile product = a;
      product.multiply(b);
      EXPECT_EQ(product.getChainIndex(), std::min(ca, cb) - 1);
      enc.assertEquals(product, "product", zipWith(x, y, [](C u, C v) { return u * v; }), EPS);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SealCkks, SealCTileOpTest, ::testing::ValuesIn(ctileOpCases()),
                         [](const ::testing::TestParamInfo<OpCase>& info) { return info.param.name; });

} // namespace
} // namespace testing_cases
} // namespace ulvarix
