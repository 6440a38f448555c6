/*
 * Drives FakePlainModel through the set-up, state, fit, predict and batch-dimension checks that
 * PlainModel code makes around a model. Nearly every case follows the same path: hyperparameters
 * go in through initCommon, then a query or operation either succeeds or throws with a message
 * naming the cause. Errors are compared by text where the wording carries values, and by exception
 * type elsewhere. Batch rules depend on the input shapes as well, so those tests replace the
 * fake's declared inputs before initialising it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/FakePlainModel.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

// Fills the four settings that initCommon weighs against each other; other hyperparameters keep
// their defaults. A fitBatch of nullopt means that no batch size is set, which is distinct from
// any number.
PlainModelHyperParams hyper(bool trainable, optional<int> fitBatch, int iterations, int epochs)
{
  PlainModelHyperParams hp;
  hp.trainable = trainable;
  hp.fitHyperParams.fitBatchSize = fitBatch;
  hp.fitHyperParams.numberOfIterations = iterations;
  hp.fitHyperParams.numberOfEpochs = epochs;
  return hp;
}

TEST(PlainModelTest, InitCommonChecksTable)
{
  struct Case
  {
    PlainModelHyperParams hp;
    string error;
  };
  // An empty error marks a valid combination; otherwise the text need only occur within the
  // message. Three iterations without a batch size fail in both modes but for different reasons,
  // while three iterations with batch size 16 pass in fit mode.
  vector<Case> cases = {
      {hyper(false, nullopt, 1, 1), ""},
      {hyper(false, nullopt, 1, 2), "FakePlainModel cannot be set with a number of epochs (other than 1) in non-fit "
                                    "mode (the \"numberOfEpochs\" field it set to 2, while the \"trainable\" flag is "
                                    "set to \"false\" in the PlainModelHyperParams object)"},
      {hyper(false, 8, 1, 1), "cannot be set with a fit batch size in non-fit mode"},
      {hyper(false, nullopt, 3, 1), "cannot be set with a number of iterations (other than 1) in non-fit mode"},
      {hyper(true, nullopt, 3, 1), "FakePlainModel cannot be set with a number of iterations (other than 1) if fit "
                                   "batch size is not set (the \"numberOfIterations\" field it set to 3, while the "
                                   "\"fitBatchSize\" is not set in the PlainModelHyperParams object)"},
      {hyper(true, 16, 3, 1), ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    FakePlainModel m;
    if (cases[i].error.empty()) {
      EXPECT_NO_THROW(m.initCommon(cases[i].hp));
      EXPECT_TRUE(m.isInitialized());
      continue;
    }
    try {
      m.initCommon(cases[i].hp);
      // FAIL returns from the test body, so a combination that is wrongly accepted also stops the
      // remaining rows.
      FAIL();
    } catch (const runtime_error& e) {
      EXPECT_NE(string(e.what()).find(cases[i].error), string::npos) << e.what();
    }
    // A refusal by the hyperparameter checks must leave the model uninitialised.
    EXPECT_FALSE(m.isInitialized());
  }
}

TEST(PlainModelTest, StateChecks)
{
  FakePlainModel m;
  EXPECT_THROW(m.isFitMode(), runtime_error);
  try {
    m.getHyperParams();
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "FakePlainModel has not been initialized yet");
  }
  m.initCommon(hyper(true, nullopt, 1, 3));
  try {
    m.initCommon(hyper(false, nullopt, 1, 1));
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "FakePlainModel has already been initialized");
  }
  // The failed second initialisation still replaced the stored values.
  EXPECT_FALSE(m.isFitMode());
}

TEST(PlainModelTest, FitRunsOneCallPerEpoch)
{
  auto input = make_shared<const DoubleTensor>(vector<int>{5, 3});
  FakePlainModel m;
  m.initCommon(hyper(true, nullopt, 1, 3));
  m.fit({input});
  // With no fit batch size there is one iteration per epoch, so 1 iteration times 3 epochs gives 3
  // calls.
  EXPECT_EQ(m.fitCalls, 3);

  // No epoch would return the model untrained: refused when it is set up.
  FakePlainModel none;
  EXPECT_THROW(none.initCommon(hyper(true, nullopt, 1, 0)), invalid_argument);

  FakePlainModel predictOnly;
  predictOnly.initCommon(hyper(false, nullopt, 1, 1));
  // Refused before the inputs are looked at.
  try {
    predictOnly.fit({});
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_NE(string(e.what()).find("cannot perform fit-related operations at it is in predict mode"), string::npos);
  }
  EXPECT_THROW(m.validatePredictMode(), runtime_error);
  // The base does not refuse predict in fit mode.
  EXPECT_EQ(m.predict({input}).size(), 1u);
  // The fake declares one input of shape [-1,3]: two tensors are one too many, and in the next
  // check a [5,4] tensor has the wrong second dimension.
  EXPECT_THROW(m.predict({input, input}), runtime_error);
  EXPECT_THROW(m.predict({make_shared<const DoubleTensor>(vector<int>{5, 4})}), runtime_error);
  m.setPredictMode();
  EXPECT_FALSE(m.isFitMode());
}

TEST(PlainModelTest, BatchDimRules)
{
  PlainModelHyperParams fixed;
  fixed.modelSpecifiedFixedBatchSize = true;

  FakePlainModel noFixed;
  noFixed.inputs = {PlainTensorMetadata({4, 10}, true, 0)};
  // Initialisation accepts this shape although it conflicts with the batch rule; the conflict
  // surfaces when the fixed batch size is queried.
  noFixed.initCommon(PlainModelHyperParams());
  try {
    noFixed.getRequirementForFixedBatchSize();
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "FakePlainModel defines a dynamic batch dimension 0 but the input shape [4,10] "
                                "specifies a specific size for this dimension. Should be -1");
  }

  FakePlainModel dynamic;
  dynamic.initCommon(PlainModelHyperParams());
  EXPECT_FALSE(dynamic.getRequirementForFixedBatchSize().has_value());

  FakePlainModel fixedModel;
  fixedModel.inputs = {PlainTensorMetadata({4, 10}, true, 0)};
  fixedModel.initCommon(fixed);
  // The flag and a concrete size in the batch dimension go together: [4,10] with batch dimension 0
  // yields 4.
  EXPECT_EQ(fixedModel.getRequirementForFixedBatchSize(), 4);

  FakePlainModel fixedDynamic;
  fixedDynamic.initCommon(fixed);
  try {
    fixedDynamic.validateBatchDim();
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "FakePlainModel defines input shape of [-1,3] with dimension of size -1 marking a "
                                "dynamic batch dimension, cannot set model-specified fixed batch size");
  }

  FakePlainModel noBatch;
  noBatch.inputs = {PlainTensorMetadata({4, 10}, true, nullopt)};
  noBatch.initCommon(hyper(true, 8, 1, 1));
  // A fit batch size of 8 has no dimension to apply to when the input has no batch dimension.
  EXPECT_THROW(noBatch.validateBatchDim(), runtime_error);

  FakePlainModel mixed;
  // The inputs disagree: one has its batch in dimension 0, the other has none, so no common answer
  // exists.
  mixed.inputs = {PlainTensorMetadata({-1, 10}, true, 0), PlainTensorMetadata({4, 10}, true, nullopt)};
  mixed.initCommon(PlainModelHyperParams());
  EXPECT_THROW(mixed.getInputsBatchDim(), assert_error);
}

TEST(PlainModelTest, Printing)
{
  FakePlainModel m;
  m.initCommon(PlainModelHyperParams());
  EXPECT_EQ(m.toString(), "Plain Model\tinitialized=true\n\tfitMode=false\n\tverbose=false\n");
  ostringstream out;
  m.debugPrint("T", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str().substr(0, 15), "Plain Model T:\t");
  FakePlainModel uninit;
  ostringstream out2;
  EXPECT_THROW(uninit.debugPrint("", VERBOSITY_REGULAR, out2), runtime_error);
  // The header reaches the stream before the exception, so partial output remains after the
  // failure.
  EXPECT_EQ(out2.str(), "Plain Model\tinitialized=false\n");
}

} // namespace
