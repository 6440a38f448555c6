/*
 * Checks the rules that tie a mode's batch dimensions, tile dimensions and degenerate dimensions
 * together, and its binary form. The tests set the fields directly, then call the queries, which
 * detect inconsistent settings when asked rather than when a field is assigned.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/ModelMode.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

TEST(ModelModeTest, BatchDimInvariant)
{
  ModelMode m;
  m.tileDims = 3;
  // An outputs batch dimension without an inputs one breaks the invariant. The has/is queries
  // throw on it, while the plain getters still return what was stored.
  m.outputsBatchDim = 1;
  EXPECT_THROW(m.hasInputsBatchDim(), assert_error);
  EXPECT_THROW(m.hasOutputsBatchDim(), assert_error);
  EXPECT_THROW(m.isInputsBatchDim(1), assert_error);
  EXPECT_THROW(m.hasNonDegenerateInputsBatchDim(), assert_error);
  EXPECT_FALSE(m.getInputsBatchDim().has_value());
  EXPECT_EQ(m.getOutputsBatchDim(), 1);
  EXPECT_FALSE(m.isDimDegenerate(0));
}

TEST(ModelModeTest, DegenerateDims)
{
  ModelMode m;
  m.tileDims = 2;
  m.inputsBatchDim = 0;
  m.degenerateDims = {0};
  // With two tile dimensions the valid indices are 0 and 1, so 2 is out of range.
  EXPECT_THROW(m.isDimDegenerate(2), assert_error);
  EXPECT_TRUE(m.isDimDegenerate(0));
  EXPECT_TRUE(m.isInputsBatchDim(0));
  // The batch dimension 0 is itself degenerate here; moving the degenerate mark to 1 below turns
  // the answer to true.
  EXPECT_FALSE(m.hasNonDegenerateInputsBatchDim());
  m.degenerateDims = {1};
  EXPECT_TRUE(m.hasNonDegenerateInputsBatchDim());
  ModelMode noBatch;
  EXPECT_FALSE(noBatch.hasNonDegenerateInputsBatchDim());
  EXPECT_EQ(ModelMode::TRANSFORMER_MODE, "transformer_3d");
  EXPECT_EQ(ModelMode::TRANSFORMER_ORDER, 3);
}

TEST(ModelModeTest, SaveLoad)
{
  ModelMode m;
  m.name = "batch";
  m.tileDims = 3;
  m.inputsBatchDim = 1;
  m.outputsBatchDim = 2;
  m.degenerateDims = {0, 2};
  stringstream ss;
  streamoff written = m.save(ss);
  ModelMode loaded;
  EXPECT_EQ(loaded.load(ss), written);
  EXPECT_EQ(loaded.name, "batch");
  EXPECT_EQ(loaded.tileDims, 3);
  EXPECT_EQ(loaded.inputsBatchDim, 1);
  EXPECT_EQ(loaded.outputsBatchDim, 2);
  EXPECT_EQ(loaded.minNumSlotsInTile, -1);
  EXPECT_EQ(loaded.degenerateDims, vector<int>({0, 2}));

  ModelMode plain;
  plain.tileDims = 2;
  stringstream ss2;
  plain.save(ss2);
  // Loading into the object that still holds the first mode shows that absent batch dimensions and
  // an empty name overwrite the old values.
  loaded.load(ss2);
  EXPECT_FALSE(loaded.inputsBatchDim.has_value());
  EXPECT_FALSE(loaded.outputsBatchDim.has_value());
  EXPECT_EQ(loaded.name, "");
}

} // namespace
