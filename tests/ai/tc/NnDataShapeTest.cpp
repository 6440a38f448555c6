/*
 * Pins how a data shape treats its batch dimension, how named dimensions are found, and the saved
 * form of shapes and circuit settings. Unless the last constructor argument is true, dimension 0
 * must have size 0, meaning no size, and it is left out of element counts. The second argument
 * says whether channels come last and alone decides where height, width and channels sit. Save and
 * load are checked by byte count as well as by value, so a change of stored layout fails here.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/tc/NeuralNetUtils.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

TEST(NnDataShapeTest, NamedDimsAndPrinting)
{
  NnDataShape last({0, 28, 28, 1}, true, false);
  EXPECT_EQ(last.getOrder(), 4);
  // The unsized batch is skipped: 28 * 28 * 1 = 784. With a fixed batch it counts, as in 4 * 10 =
  // 40 further down.
  EXPECT_EQ(last.getNumElements(), 784);
  EXPECT_EQ(last.getHeightDim(), 1);
  EXPECT_EQ(last.getWidthDim(), 2);
  EXPECT_EQ(last.getChannelsDim(), 3);
  EXPECT_EQ(last.toString(VERBOSITY_REGULAR), "[batch,28,28,1] (channels last: true)");
  // Same sizes, other flag: channels are read from dimension 1 and height and width move to 2 and
  // 3, whatever the sizes suggest.
  NnDataShape first({0, 28, 28, 1}, false, false);
  EXPECT_EQ(first.getHeightDim(), 2);
  EXPECT_EQ(first.getWidthDim(), 3);
  EXPECT_EQ(first.getChannelsDim(), 1);
  NnDataShape flat({0, 5}, true, false);
  EXPECT_EQ(flat.getHeightDim(), 1);
  // The message is checked as well as the type, so the exception is caught by hand; FAIL covers
  // the case where nothing is thrown.
  try {
    flat.getWidthDim();
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "No width dimension in shape [batch,5] (channels last: true)");
  }
}

TEST(NnDataShapeTest, ConstructionChecks)
{
  try {
    NnDataShape({4, 10}, true, false);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "NN data shape batch dim must be of size 0 (representing no size), 4 given");
  }
  NnDataShape fixed({4, 10}, true, true);
  EXPECT_EQ(fixed.getNumElements(), 40);
  EXPECT_EQ(fixed.toString(VERBOSITY_REGULAR), "[4,10] (channels last: true)");
  EXPECT_THROW(NnDataShape({0}, true, false), runtime_error);
  // Size 0 is accepted for the batch alone; in another dimension it is an assertion failure.
  EXPECT_THROW(NnDataShape({0, 0}, true, false), assert_error);
}

TEST(NnDataShapeTest, BatchSizesAndSetters)
{
  NnDataShape s({0, 3, 4}, true, false);
  // An unsized batch is given size 2, so it cannot be mistaken for a dimension of size 1. A fixed
  // batch keeps its own size, even when that is 1, and refuses a different one.
  EXPECT_EQ(s.getDimSizesWithNonDegenerateBatchSize(), (vector<int>{2, 3, 4}));
  NnDataShape fixed({1, 3, 4}, true, true);
  EXPECT_EQ(fixed.getDimSizesWithNonDegenerateBatchSize(), (vector<int>{1, 3, 4}));
  EXPECT_THROW(fixed.getDimSizesWithBatchSize(3), assert_error);
  s.setDimSize(0, 0);
  // Writing 0 to the batch is allowed, but 8 is refused and leaves the old value in place.
  EXPECT_THROW(s.setDimSize(0, 8), runtime_error);
  EXPECT_EQ(s.getDimSize(0), 0);
  EXPECT_THROW(s.setDimSize(5, 1), out_of_range);
  s.setWidth(7);
  EXPECT_EQ(s.getWidth(), 7);
}

TEST(NnDataShapeTest, SaveLoad)
{
  NnDataShape s({3, 2, 5, 6}, false, true);
  stringstream ss;
  // The count fits a 4-byte length, four 4-byte sizes and two one-byte flags, 22 bytes in all.
  EXPECT_EQ(s.save(ss), 4 + 16 + 2);
  NnDataShape loaded;
  EXPECT_EQ(loaded.load(ss), 22);
  EXPECT_EQ(loaded, s);
  EXPECT_NE(loaded, NnDataShape({0, 2, 5, 6}, false, false));
}

TEST(NnDataShapeTest, FirstUnmappedLocation)
{
  EXPECT_EQ(NeuralNetUtils::getFirstUnmappedLocation({3, nullopt, 1, nullopt}), 1);
  // With no empty location left, or no locations at all, the search throws and does not return a
  // marker index.
  EXPECT_THROW(NeuralNetUtils::getFirstUnmappedLocation({0, 1}), runtime_error);
  EXPECT_THROW(NeuralNetUtils::getFirstUnmappedLocation({}), runtime_error);
}

TEST(TensorCircuitConfigTest, SavedForm)
{
  TensorCircuitConfig def;
  stringstream ss;
  EXPECT_EQ(def.save(ss), 24);
  TensorCircuitConfig full;
  full.verbosity = 2;
  full.reservedOptionalFlag = true;
  full.reservedOptionalInt = 17;
  full.mode = "transformer_3d";
  full.encryptedParameters = false;
  full.plainBatchNormInEncryptedNn = true;
  full.reservedInt = 5;
  stringstream ss2;
  // On top of the 24 bytes of a default config, the two optional values add 1 + 4 bytes and the 14
  // characters of the mode add the rest.
  EXPECT_EQ(full.save(ss2), 24 + 5 + 14);
  TensorCircuitConfig loaded;
  loaded.load(ss2);
  EXPECT_EQ(loaded.verbosity, 2);
  EXPECT_EQ(loaded.reservedOptionalFlag, optional<bool>(true));
  EXPECT_EQ(loaded.reservedOptionalInt, optional<int>(17));
  EXPECT_EQ(loaded.mode, "transformer_3d");
  EXPECT_FALSE(loaded.encryptedParameters);
  EXPECT_TRUE(loaded.plainBatchNormInEncryptedNn);
  EXPECT_EQ(loaded.reservedInt, 5);

  TensorCircuitConfig longMode;
  // Saving accepts a mode this long; the refusal comes when it is read back.
  longMode.mode = string(10241, 'm');
  stringstream ss3;
  longMode.save(ss3);
  EXPECT_ANY_THROW(TensorCircuitConfig().load(ss3));
}
