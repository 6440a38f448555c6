/*
 * Checks the configuration requirement that SimulatorUtils derives from a context and a chain
 * index, including the slot count taken from the context or overridden.
 */
#include <gtest/gtest.h>

#include "ai/SimulatorUtils.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"

using namespace ulvarix;

TEST(SimulatorUtilsTest, DepthAndSlots)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 10, 30, 8));
  ASSERT_EQ(he.getTopChainIndex(), 10);

  HeConfigRequirement a = SimulatorUtils::createConfigRequirement(he, 7, false, false);
  EXPECT_EQ(a.multiplicationDepth, 103);
  EXPECT_EQ(a.numSlots, 16);
  EXPECT_EQ(a.securityLevel, 0);
  EXPECT_EQ(a.fractionalPartPrecision, -1);
  EXPECT_EQ(a.integerPartPrecision, -1);
  EXPECT_FALSE(a.bootstrappable);

  // The explicit 4096 replaces the context's 16 slots, and the depth equals the top chain index,
  // 10.
  HeConfigRequirement b = SimulatorUtils::createConfigRequirement(he, 7, false, true, 4096);
  EXPECT_EQ(b.multiplicationDepth, 10);
  EXPECT_EQ(b.numSlots, 4096);

  // Chain index 11 lies above the top index, 10.
  EXPECT_THROW(SimulatorUtils::createConfigRequirement(he, 11, false, false), assert_error);
  EXPECT_THROW(SimulatorUtils::createConfigRequirement(he, 10, true, false), assert_error);
}
