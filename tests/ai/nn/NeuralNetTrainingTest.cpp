/*
 * Checks the conditions on training a network and the packing modes offered for the transformer
 * subclass. Plain networks are parsed from small ONNX models with hyperparameters that choose
 * training and subclass, and an encrypted network over a mockup context is then asked to encode
 * them or to list their modes. The mode list also depends on a shared split flag, so the flag is
 * changed only through a guard that puts it back.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/ModelIoEncoder.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/NnTestNetworks.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/EncryptedData.h"

using namespace std;
using namespace ulvarix;

namespace {

// x [N, 2, 16] -> MatMul(W [16, 1]) -> y [N, 2, 1]
string tokenOnnx()
{
  OnnxBuilder o;
  o.input("x", {-1, 2, 16});
  vector<float> w(16);
  for (int i = 0; i < 16; ++i)
    w[i] = 0.05f * static_cast<float>(i % 5) - 0.1f;
  o.init("W", {16, 1}, w);
  o.node("MatMul", {"x", "W"}, {"y"}, "proj");
  return o.bytes();
}

// Sets the split flag for a scope. The member initializer reads the old value before the
// constructor body overwrites it, and the destructor restores it even when a failed ASSERT returns
// from the test early.
struct SplitDims
{
  bool saved = ulvarixInternalFlags().transformerUseSplitDims;
  explicit SplitDims(bool v) { ulvarixInternalFlags().transformerUseSplitDims = v; }
  ~SplitDims() { ulvarixInternalFlags().transformerUseSplitDims = saved; }
};

} // namespace

TEST(NeuralNetTrainingTest, TransformerModeOnlyAndDebugSetters)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 12, 40, 10);
  auto he = make_shared<MockupContext>();
  he->init(req);

  // Training outside the transformer mode is refused at once.
  NeuralNetPlain dense;
  PlainModelHyperParams trainable;
  trainable.trainable = true;
  dense.init(trainable, {make_shared<istringstream>(denseSquareOnnx())}, {"model.onnx"});
  NeuralNet net(*he);
  EXPECT_EQ(errorOf([&] {
              net.encodeEncrypt(dense, HeProfile::createForTest(req, TTShape({4, 2, 8}), "regular_3D", 2, true, false,
                                                                NONE, false, "SEAL_CKKS"));
            }),
            "Neural network training currently supported only in transformer mode. Set hyper-param modelSubclass to "
            "'bert'");

  NeuralNetPlain predictOnly;
  predictOnly.init(PlainModelHyperParams(), {make_shared<istringstream>(denseSquareOnnx())}, {"model.onnx"});
  NeuralNet p(*he);
  // Encoded for prediction only, so the gradient setters below are refused: they need both debug
  // and fit mode.
  p.encodeEncrypt(predictOnly, HeProfile::createForTest(req, TTShape({4, 2, 8}), "regular_3D", 2, true, false, NONE,
                                                        false, "SEAL_CKKS"));
  EXPECT_EQ(errorOf([&] { p.setExpectedBackwardLayersInGradients({}); }),
            "NeuralNet::setExpectedBackwardLayersInGradients - can set expected inputs gradients to compare with only "
            "in debug mode and fit mode.");
  EXPECT_EQ(errorOf([&] { p.setExpectedBackwardLayersWeightsGradients({}); }),
            "NeuralNet::setExpectedBackwardLayersWeightsGradients - can set expected weights gradients to compare "
            "with only in debug mode and fit mode.");
  EXPECT_THROW(p.fitImpl({nullptr}), assert_error);
}

TEST(NeuralNetTrainingTest, BertModes)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 12, 40, 10);
  auto he = make_shared<MockupContext>();
  he->init(req);
  NeuralNetPlain plain;
  PlainModelHyperParams hp;
  hp.modelSubclass = "bert";
  plain.init(hp, {make_shared<istringstream>(tokenOnnx())}, {"model.onnx"});
  NeuralNet net(*he);
  {
    // With the flag on, prediction gets no batch dimension of its own; with it off, the next block
    // finds the batch in dimension 2, the last of the three counted from 0.
    SplitDims split(true);
    vector<ModelMode> modes = net.getModelModes(plain);
    // Asserted before modes[0] is read, as an empty list would make that read invalid.
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].name, "transformer_3d");
    EXPECT_EQ(modes[0].tileDims, 3);
    EXPECT_FALSE(modes[0].inputsBatchDim.has_value());
  }
  {
    SplitDims split(false);
    EXPECT_EQ(net.getModelModes(plain)[0].inputsBatchDim, optional<int>(2));
  }
  {
    // Training keeps the samples in a dim of their own, which its loss needs, even when prediction splits.
    SplitDims split(true);
    NeuralNetPlain trainable;
    PlainModelHyperParams fit = hp;
    fit.trainable = true;
    trainable.init(fit, {make_shared<istringstream>(tokenOnnx())}, {"model.onnx"});
    EXPECT_EQ(net.getModelModes(trainable)[0].inputsBatchDim, optional<int>(2));
  }
  NeuralNetPlain other;
  PlainModelHyperParams gpt;
  // The same model with a subclass other than bert: listing the modes throws instead of falling
  // back to a default.
  gpt.modelSubclass = "gpt";
  other.init(gpt, {make_shared<istringstream>(tokenOnnx())}, {"model.onnx"});
  EXPECT_THROW(net.getModelModes(other), invalid_argument);
}
