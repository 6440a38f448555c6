/*
 * Checks the byte form of the network configuration and of the context around it. The tests save
 * to a string stream and then look at the size, single bytes or the result of loading it back. The
 * form has no fixed length: the two optional settings write their value only when set.
 */
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetContext.h"
#include "hebase/utils/Assert.h"

using namespace ulvarix;

TEST(NeuralNetConfigTest, DefaultFormIsFifteenBytes)
{
  NeuralNetConfig conf;
  std::stringstream ss;
  EXPECT_EQ(conf.save(ss), 15);
  std::string s = ss.str();
  ASSERT_EQ(s.size(), 15u);
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[1], 1);
  double margin;
  std::memcpy(&margin, s.data() + 2, 8);
  EXPECT_EQ(margin, 0.5);
  // Two flags and the 8 margin bytes come first; these five are two marks for unset options and
  // three flags that are off, so 2 + 8 + 5 = 15.
  for (int i = 10; i < 15; ++i)
    EXPECT_EQ(s[i], 0) << i;
}

TEST(NeuralNetConfigTest, RoundTripWithOptionalFields)
{
  NeuralNetConfig conf;
  conf.setChannelsLast(false);
  conf.setOverflowMargin(0.25);
  conf.setNormalizePolyActivation(false);
  conf.setPolyActivationEvalType(static_cast<EvalType>(2));
  conf.setExtraLowMemory(true);
  conf.setUseDiagonalizedMatMat(true);
  std::stringstream ss;
  // The 15 bytes of the default form plus the two optional values, 1 for the flag and 4 for the
  // evaluation type.
  EXPECT_EQ(conf.save(ss), 20);
  NeuralNetConfig back;
  EXPECT_EQ(back.load(ss), 20);
  EXPECT_FALSE(back.getChannelsLast());
  EXPECT_TRUE(back.getClearForPhysicalPadding());
  EXPECT_EQ(back.getOverflowMargin(), 0.25);
  ASSERT_TRUE(back.getNormalizePolyActivation().has_value());
  EXPECT_FALSE(*back.getNormalizePolyActivation());
  ASSERT_TRUE(back.getPolyActivationEvalType().has_value());
  EXPECT_EQ(static_cast<int>(*back.getPolyActivationEvalType()), 2);
  EXPECT_FALSE(back.getEnableConvInternalStride());
  EXPECT_TRUE(back.getExtraLowMemory());
  EXPECT_TRUE(back.getUseDiagonalizedMatMat());
}

TEST(NeuralNetConfigTest, ContextSavesConfigurationOnlyAndGuardsReferences)
{
  NeuralNetContext ctx;
  ctx.getConfig().setEnableConvInternalStride(true);
  std::stringstream ss;
  EXPECT_EQ(ctx.save(ss), 15);
  NeuralNetContext back;
  EXPECT_EQ(back.load(ss), 15);
  EXPECT_TRUE(back.getConfig().getEnableConvInternalStride());
  // The references are not in the stream, so a freshly loaded context has none and must throw.
  EXPECT_THROW(back.getTensorCircuit(), assert_error);
  EXPECT_THROW(back.getNeuralNet(), assert_error);
}

TEST(NeuralNetConfigTest, UnknownEvalTypeIsRefusedOnLoad)
{
  NeuralNetConfig conf;
  conf.setNormalizePolyActivation(true);
  conf.setPolyActivationEvalType(MIN_DEPTH);
  std::stringstream ss;
  conf.save(ss);
  // Offset 13 is 2 + 8 + 2 + 1, the last 1 being the mark that a type follows, so the change hits
  // the type's first byte.
  std::string s = ss.str();
  // The evaluation type follows both flags, the margin and the normalisation pair.
  s[13] = 7;
  std::stringstream forged(s);
  NeuralNetConfig back;
  EXPECT_THROW(back.load(forged), std::runtime_error);
}
