/*
 * Checks how model hyperparameters are read from JSON and how they pass through the binary form. A
 * JSON load changes the fields named in the document and leaves the rest, so loading into a fresh
 * object shows the defaults and loading into a filled one shows what is replaced or added. The
 * binary tests write an object, read it into a new one and also check the number of bytes, since
 * part of the fields is not stored and one is optional.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ai/PlainModelHyperParams.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;
using namespace ulvarix;

namespace {

// Takes the starting values by copy, so the caller's object is unchanged and the result can be
// compared with it.
PlainModelHyperParams fromJson(const string& text, PlainModelHyperParams hp = PlainModelHyperParams())
{
  istringstream in(text);
  hp.load(in);
  return hp;
}

TEST(PlainModelHyperParamsTest, EmptyDocumentGivesDefaults)
{
  PlainModelHyperParams hp = fromJson("{}");
  EXPECT_FALSE(hp.verbose);
  EXPECT_FALSE(hp.trainable);
  EXPECT_EQ(hp.amlIterations, 0.5);
  EXPECT_EQ(hp.numberOfCachedNodes, 10);
  EXPECT_EQ(hp.featuresScaleTarget, 500);
  // NaN marks a value that was not given. It is unequal even to itself, so these checks need isnan
  // rather than a comparison.
  EXPECT_TRUE(std::isnan(hp.mu));
  EXPECT_TRUE(std::isnan(hp.theta1));
  EXPECT_TRUE(std::isnan(hp.varw));
  EXPECT_EQ(hp.logisticRegressionActivation, LRActivationType::SIGMOID_POLY_9);
  EXPECT_EQ(hp.linearRegressionDistributionX, LR_UNIFORM_DISTRIBUTION);
  EXPECT_FALSE(hp.fitHyperParams.fitBatchSize.has_value());
  EXPECT_EQ(hp.fitHyperParams.learningRate, 0.1);
}

TEST(PlainModelHyperParamsTest, ReadsKeys)
{
  PlainModelHyperParams hp = fromJson(R"({"verbose": true, "logisticRegressionActivation": "sign",
      "linearRegressionDistributionX": "normal", "fitBatchSize": 32, "numberOfEpochs": 3,
      "learningRate": 0.25, "modelSubclass": "resnet", "amlIterations": 2.7, "phi": [1, 2.5],
      "featureRanges": [[0, 10], [-1, 1]], "unknownKey": 5})");
  EXPECT_TRUE(hp.verbose);
  // Pins the number behind the enum name, so reordering the enumerators would fail here.
  EXPECT_EQ(static_cast<int>(hp.logisticRegressionActivation), 3);
  EXPECT_EQ(hp.linearRegressionDistributionX, 2);
  EXPECT_EQ(hp.fitHyperParams.fitBatchSize, 32);
  EXPECT_EQ(hp.fitHyperParams.numberOfEpochs, 3);
  EXPECT_EQ(hp.fitHyperParams.learningRate, 0.25);
  EXPECT_EQ(hp.modelSubclass, "resnet");
  // The fraction must survive: reading this as an integer would give 2.
  EXPECT_EQ(hp.amlIterations, 2.7);
  EXPECT_EQ(hp.phi, vector<double>({1, 2.5}));
  ASSERT_EQ(hp.featureRanges.size(), 2u);
  EXPECT_EQ(hp.featureRanges[1], make_pair(-1.0, 1.0));

  // Feature ranges accumulate; phi is replaced.
  PlainModelHyperParams again = fromJson(R"({"phi": [7], "featureRanges": [[0, 10], [-1, 1]]})", hp);
  // Two ranges were already in hp and the same two are appended, without removing duplicates,
  // giving 4.
  EXPECT_EQ(again.featureRanges.size(), 4u);
  EXPECT_EQ(again.phi, vector<double>({7}));
}

TEST(PlainModelHyperParamsTest, InvalidValues)
{
  try {
    // Names are case sensitive: "sign" is accepted above, "Sign" is not.
    fromJson(R"({"logisticRegressionActivation": "Sign"})");
    // Reached only if nothing was thrown. FAIL() records the failure and returns; it does not
    // throw, so the catch below cannot hide it.
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_EQ(string(e.what()), "Hyperparameters \"logisticRegressionActivation\" attribute has an invalid value: Sign");
  }
  EXPECT_THROW(fromJson(R"({"linearRegressionDistributionX": "gauss"})"), invalid_argument);
  // A range needs both of its ends.
  EXPECT_THROW(fromJson(R"({"featureRanges": [[1]]})"), invalid_argument);
  // A value of the wrong JSON type is only required to raise some standard exception, not a
  // particular one.
  EXPECT_THROW(fromJson(R"({"numberOfClasses": "many"})"), exception);
  PlainModelHyperParams hp;
  EXPECT_THROW(hp.load(string("/nonexistent/dir/hp.json")), runtime_error);
}

TEST(PlainModelHyperParamsTest, BinaryRoundTrip)
{
  PlainModelHyperParams hp;
  hp.verbose = true;
  hp.trainable = true;
  hp.minRandValue = -2;
  hp.fitHyperParams.fitBatchSize = 16;
  hp.fitHyperParams.numberOfIterations = 4;
  hp.modelSubclass = "x";
  hp.logisticRegressionActivation = LRActivationType::SIGN;
  hp.linearRegressionDistributionX = LR_NORMAL_DISTRIBUTION;
  hp.q = 9;
  hp.mu = 1.5;
  hp.phi = {0.1, 0.2};
  hp.featureRanges = {{0, 1}, {2, 3}};
  hp.amlIterations = 2.7;
  hp.numAccounts = 11;
  // Not written: come back as defaults.
  hp.numberOfCachedNodes = 3;
  hp.storeThresholds = true;
  hp.roundBeforeStoringThresholds = true;
  hp.debugMode = true;

  stringstream ss;
  hp.saveBin(ss);
  PlainModelHyperParams loaded;
  loaded.loadBin(ss);
  // The load has to consume exactly what was saved; leftover bytes would be misread by whatever is
  // stored next in the same stream.
  EXPECT_EQ(ss.peek(), EOF);
  EXPECT_TRUE(loaded.verbose);
  EXPECT_TRUE(loaded.trainable);
  EXPECT_EQ(loaded.minRandValue, -2);
  EXPECT_EQ(loaded.fitHyperParams.fitBatchSize, 16);
  EXPECT_EQ(loaded.fitHyperParams.numberOfIterations, 4);
  EXPECT_EQ(loaded.modelSubclass, "x");
  EXPECT_EQ(loaded.logisticRegressionActivation, LRActivationType::SIGN);
  EXPECT_EQ(loaded.linearRegressionDistributionX, LR_NORMAL_DISTRIBUTION);
  EXPECT_EQ(loaded.q, 9);
  EXPECT_EQ(loaded.mu, 1.5);
  // theta1 was never set, so its NaN has to come through the binary form as NaN.
  EXPECT_TRUE(std::isnan(loaded.theta1));
  EXPECT_EQ(loaded.phi, hp.phi);
  EXPECT_EQ(loaded.featureRanges, hp.featureRanges);
  EXPECT_EQ(loaded.amlIterations, 2.7);
  EXPECT_EQ(loaded.numAccounts, 11);
  EXPECT_EQ(loaded.numberOfCachedNodes, 10);
  EXPECT_FALSE(loaded.storeThresholds);
  EXPECT_FALSE(loaded.roundBeforeStoringThresholds);
  EXPECT_FALSE(loaded.debugMode);
}

TEST(PlainModelHyperParamsTest, FitBinaryLayout)
{
  FitHyperParams fit;
  stringstream ss;
  fit.saveBin(ss);
  // iterations, epochs, learning rate, then a zero presence byte and nothing after it
  EXPECT_EQ(ss.str().size(), 4u + 4u + 8u + 1u);
  EXPECT_EQ(ss.str().back(), '\0');
  fit.fitBatchSize = 8;
  stringstream ss2;
  fit.saveBin(ss2);
  // With a batch size present, 4 more bytes follow the presence byte: 17 + 4 = 21. The reader has
  // to test that byte first, or it would take 4 bytes that may belong to the next field.
  EXPECT_EQ(ss2.str().size(), 21u);
  FitHyperParams loaded;
  loaded.loadBin(ss2);
  EXPECT_EQ(loaded.fitBatchSize, 8);
}

} // namespace
