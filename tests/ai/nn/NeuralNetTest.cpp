/*
 * Turns a small dense, square, dense network into encrypted layers over a mockup context. It
 * checks that the class of each layer follows the type of its circuit node, that a node type
 * without a layer is refused, and what an encrypted model reports while it is still empty. The
 * fixture parses the ONNX bytes anew for every test; the tests then point a network context at a
 * circuit and hand both to the layer construction. No data is encrypted here.
 */
#include <gtest/gtest.h>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/NnTestNetworks.h"
#include "ai/nn/layers/he/ActivationLayer.h"
#include "ai/nn/layers/he/FcLayer.h"
#include "ai/nn/layers/he/InputLayer.h"
#include "ai/nn/layers/he/InterleavedFcLayer.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"

using namespace std;
using namespace ulvarix;

namespace {

class NeuralNetTest : public ::testing::Test
{
protected:
  shared_ptr<MockupContext> he;
  NeuralNetPlain plain;

  void SetUp() override
  {
    he = make_shared<MockupContext>();
    he->init(HeConfigRequirement::insecure(64, 12, 40, 10));
    PlainModelHyperParams hp;
    plain.init(hp, {make_shared<istringstream>(denseSquareOnnx())}, {"model.onnx"});
  }
};

} // namespace

TEST_F(NeuralNetTest, EveryNodeGetsTheLayerOfItsKind)
{
  TensorCircuit& tc = plain.getTensorCircuit();
  NeuralNetContext ctx;
  ctx.setTensorCircuit(tc);
  auto layers = NeuralNet::constructLayers(*he, ctx, tc);
  // Stops the test on a count mismatch, since the loop below indexes layers by node index.
  ASSERT_EQ(static_cast<int>(layers.size()), tc.getNumNodes());
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const HeLayer* l = layers[i].get();
    EXPECT_EQ(l->getTcNode().getType(), tc.getNode(i).getType()) << i;
    switch (tc.getNode(i).getType()) {
    case NODE_INPUT:
      EXPECT_NE(dynamic_cast<const InputLayer*>(l), nullptr);
      break;
    case FULLY_CONNECTED_NODE:
      EXPECT_NE(dynamic_cast<const FcLayer*>(l), nullptr);
      break;
    case NODE_POLYNOMIAL:
      EXPECT_NE(dynamic_cast<const ActivationLayer*>(l), nullptr);
      break;
    default:
      ADD_FAILURE() << "unexpected node " << TcNode::convertTypeToString(tc.getNode(i).getType());
    }
  }
}

TEST_F(NeuralNetTest, NodeKindsWithoutLayerAreRefused)
{
  TensorCircuit tc = plain.getTensorCircuit();
  NeuralNetContext ctx;
  ctx.setTensorCircuit(tc);
  int fcIndex = tc.getLeadingFirstNodeIndex();
  auto& fc = dynamic_cast<FcNode&>(tc.getNode(fcIndex));
  EXPECT_NE(dynamic_pointer_cast<FcLayer>(NeuralNet::constructLayer(*he, ctx, fc, fcIndex)), nullptr);
  // The same node yields another layer class once this flag is set, so the choice rests on the
  // node's state as well as its type.
  fc.interleaved = true;
  EXPECT_NE(dynamic_pointer_cast<InterleavedFcLayer>(NeuralNet::constructLayer(*he, ctx, fc, fcIndex)), nullptr);

  // Still an FcNode by class, so only the overridden type can cause the refusal; the trailing 1 in
  // the message is not the index, which is 0 here.
  struct UnsupportedNode : public FcNode
  {
    NodeType getType() const override { return NODE_UNSUPPORTED; }
  } bad;
  EXPECT_EQ(errorOf([&] { NeuralNet::constructLayer(*he, ctx, bad, 0); }), "Unknown or unsupported layer type 1");
}

TEST_F(NeuralNetTest, EmptyModelAndDebugSetters)
{
  shared_ptr<HeModel> m = plain.getEmptyHeModel(*he);
  auto* net = dynamic_cast<NeuralNet*>(m.get());
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->getClassNameImpl(), "NeuralNet");
  // An empty model reports -1 for both the input layer index and the input scale.
  EXPECT_EQ(net->getInputLayerIndex(), -1);
  EXPECT_EQ(net->getInputScale(), -1.0);
  EXPECT_FALSE(net->allowsStorage());
  auto p = dynamic_pointer_cast<NeuralNetPlain>(net->getPlainModel());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getTensorCircuit().getNumNodes(), 0);
  EXPECT_EQ(errorOf([&] { net->setPlainModelForDebug(make_shared<NeuralNetPlain>()); }),
            "NeuralNet::setPlainModelForDebug - can set plain model only in debug mode.");
  EXPECT_EQ(errorOf([&] { net->setExpectedForwardLayersOutputs({}); }),
            "NeuralNet::setExpectedForwardLayersOutputs - can set expected outputs to compare with only in debug mode.");
}
