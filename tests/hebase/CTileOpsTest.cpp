/*
 * Runs the rows of the operation table on a mockup context, a mockup without chain indexes and an
 * empty context. A test builds a fresh context, prepares all operands at the same chain index,
 * applies the row, then checks the chain index and, where the context holds data, the values.
 */
#include <gtest/gtest.h>

#include "CTileOpCases.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"

namespace ulvarix {
namespace testing_cases {

namespace {

// Eight values fill the eight slots of smallRequirement, so rotations and sums wrap over data and
// not over padding.
const Values A = {1.5, -2, 0.25, 3, -1, 2.5, 0.75, -0.5};
const Values B = {0.5, 1, -1.5, 2, 0.25, -3, 1, 2};
const Values P = {2, -0.5, 1, 0.25, -1, 1.5, 3, -2};
constexpr int START_CHAIN_INDEX = 3;

HeConfigRequirement smallRequirement() { return HeConfigRequirement::insecure(8, 4, 40, 10); }

std::shared_ptr<HeContext> makeMockup() { return HeContext::create("Mockup_Mockup", smallRequirement()); }

std::shared_ptr<HeContext> makeMockupWithoutChainIndices()
{
  auto he = std::make_shared<MockupContext>();
  he->init(smallRequirement());
  he->setSupportsChainIndices(false);
  return he;
}

std::shared_ptr<HeContext> makeEmpty()
{
  auto he = std::make_shared<EmptyContext>();
  he->init(smallRequirement());
  return he;
}

} // namespace

TEST_P(CTileOpTest, ValuesAndChainIndex)
{
  const ContextCase& ctx = std::get<0>(GetParam());
  const OpCase& op = std::get<1>(GetParam());
  std::shared_ptr<HeContext> he = ctx.make();
  Encoder enc(*he);
  CTile a(*he), b(*he);
  PTile p(*he);
  enc.encodeEncrypt(a, A, START_CHAIN_INDEX);
  enc.encodeEncrypt(b, B, START_CHAIN_INDEX);
  enc.encode(p, P, START_CHAIN_INDEX);

  Operands operands{a, b, p};
  // The refusal is the whole expectation here; a holds no result to check afterwards.
  if (op.needsValues && he->getTraits().getIsDebugEmpty()) {
    EXPECT_THROW(op.apply(operands), std::runtime_error);
    return;
  }
  op.apply(operands);

  // A multiply, for example, must go from 3 to 2. Rows with -1 leave the cost open and are not
  // checked.
  if (he->getTraits().supports_explicit_chain_indices && op.levels >= 0) {
    EXPECT_EQ(a.getChainIndex(), START_CHAIN_INDEX - op.levels);
  }
  // Operands are read only.
  EXPECT_EQ(b.getChainIndex(), enc.validateChainIndex(START_CHAIN_INDEX));
  if (he->getTraits().getIsDebugEmpty())
    return;
  enc.assertEquals(a, op.name, op.expected(A, B, P), ctx.eps);
  enc.assertEquals(b, op.name + " operand", B, ctx.eps);
}

INSTANTIATE_TEST_SUITE_P(
    Simulation, CTileOpTest,
    ::testing::Combine(::testing::Values(ContextCase{"Mockup", makeMockup, 1e-9},
                                         ContextCase{"MockupWithoutChainIndices", makeMockupWithoutChainIndices, 1e-9},
                                         ContextCase{"Empty", makeEmpty, 0}),
                       ::testing::ValuesIn(ctileOpCases())),
    [](const ::testing::TestParamInfo<CTileOpTest::ParamType>& info) {
      // Produces names such as Mockup_add, which can be used in a test filter.
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

} // namespace testing_cases
} // namespace ulvarix
