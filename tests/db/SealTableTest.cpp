/*
 * Runs count and sum queries over a small table encrypted with the SEAL context, whose approximate
 * arithmetic calls for the 1e-3 tolerance.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "db/Table.h"
#include "hebase/seal/SealCkksContext.h"

using namespace std;

namespace ulvarix {
namespace {

// One conditioned query end to end under real CKKS.
TEST(SealTableTest, ConditionedSumAndCount)
{
  SealCkksContext he;
  he.init(HeConfigRequirement::insecure(512, 6, 40, 10));
  istringstream in("level:HYBRID_BITWISE;4,amount:NUM\n3,1.5\n-2,2.5\n3,4\n5,8\n");
  Table t(he, in, false, true);
  Field three = t.createCompareValue(3, "level", true);
  EXPECT_EQ(t.postProcessCountQuery(t.countQuery("level", three, IS_EQUAL)), 2);
  // Two rows hold level 3, giving 1.5 + 4 = 5.5; only level 5 is greater, giving 8.
  EXPECT_NEAR(t.postProcessSumQuery(t.sumQuery("amount", "level", three, IS_EQUAL)), 5.5, 1e-3);
  EXPECT_NEAR(t.postProcessSumQuery(t.sumQuery("amount", "level", three, IS_GREATER)), 8, 1e-3);
}

} // namespace
} // namespace ulvarix
