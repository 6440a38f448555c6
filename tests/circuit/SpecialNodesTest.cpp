/*
 * Runs small hand-built node graphs on a mockup context and checks values, node states and error
 * texts. Nodes are created, linked to their inputs and prepared; the ciphertext input is then
 * marked ready, and the others are executed in dependency order. Executing a consumer also changes
 * its input's state, so the order of the calls is part of what is tested.
 */
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "circuit/CircuitTestUtils.h"
#include "circuit/OperationNodes.h"
#include "circuit/TensorRepository.h"
#include "hebase/MTile.h"
#include "hebase/SimContexts.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;
using namespace ulvarix::circuit::test;

namespace {

class SpecialNodesTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(4, 6, true, 1));
  TensorRepository repo;

  // Compares just the leading slots that expected covers; at() throws if the node yields fewer.
  void expectValues(const shared_ptr<Node>& n, const vector<double>& expected)
  {
    vector<double> got = valuesOf(*he, n);
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(got.at(i), expected[i], 1e-6) << i;
  }
};

} // namespace

TEST_F(SpecialNodesTest, ExtractEncodeAndMultiply)
{
  DoubleTensor t(vector<int>{2, 2});
  t.init(vector<double>{1, 2, 3, 4}, true);
  TTShape shape({2, 2});
  shape.setOriginalSizes({2, 2});
  repo.add(2, t, shape);
  auto x = input(*he, 1, {1, 1, 2, 2});
  auto extract = make_shared<ExtractMTileNode>(4, 2, 0);
  extract->setRunContext(he.get(), &repo);
  auto encode = make_shared<EncodeNode>(5, 4, he->getTopChainIndex());
  encode->setHeContext(he.get());
  // The link is set in both directions: encode reads its input, and extract must know its
  // consumer.
  encode->addInputNode(extract);
  extract->addConsumer(encode);
  auto mul = make_shared<MulPlainNode>(6);
  wire(mul, {x, encode});
  prepare({x, extract, encode, mul});
  x->setReady();
  extract->execute();
  EXPECT_NE(dynamic_pointer_cast<MTile>(extract->getOutput()), nullptr);
  encode->execute();
  // Its only consumer has run, so the tile is no longer needed.
  EXPECT_EQ(extract->getState(), NODE_RETIRED);
  mul->execute();
  // The tile holds 1, 3, 2, 4, so 1*1, 1*3, 2*2 and 2*4 give the expected slots.
  expectValues(mul, {1, 3, 4, 8});

  ostringstream line;
  extract->writeGateListString(line);
  EXPECT_EQ(line.str(), "EXTRACT_MTILE (4) Tensor ID: 2, Tile flat index: 0");
}

TEST_F(SpecialNodesTest, PlainInputEncodesEveryRun)
{
  auto x = input(*he, 1, {1, 2, 3, 4});
  // x is made ready once but read in both runs, so its output must outlive its only consumer.
  x->setPersistentOutput(true);
  auto p = make_shared<InputPtxtNode>(2, LeveledRawValues({{1, 0}, {1, 0}, {1, 0}, {1, 0}}, he->getTopChainIndex()));
  EXPECT_EQ(p->getValues().getType(), LeveledRawValues::DOUBLE_VALUES);
  p->setHeContext(he.get());
  auto add = make_shared<AddPlainNode>(3);
  wire(add, {x, p});
  prepare({x, p, add});
  x->setReady();
  for (int run = 0; run < 2; ++run) {
    p->execute();
    add->execute();
    expectValues(add, {2, 3, 4, 5});
    p->clearAfterCircuitRun();
    add->clearAfterCircuitRun();
    // Only p has to run again; the persistent x still counts as available.
    EXPECT_EQ(add->getNumPendingInputs(), 1);
  }
}

TEST_F(SpecialNodesTest, BarrierAndSelector)
{
  auto a = input(*he, 1, {1, 2, 3, 4});
  auto barrier = make_shared<BarrierNode>(3);
  wire(barrier, {a});
  auto sel = make_shared<SelectorNode>(4, 1);
  wire(sel, {a});
  prepare({a, barrier, sel});
  EXPECT_EQ(errorOrEmpty([&] { barrier->execute(); }), "BarrierNode::execute - input node not ready.");
  a->setReady();
  barrier->execute();
  EXPECT_EQ(barrier->getState(), NODE_READY);
  EXPECT_EQ(barrier->getOutput(), nullptr);
  // The barrier used up one of two consumers, leaving the input available to the selector.
  EXPECT_EQ(a->getNumRemainingConsumers(), 1);
  // A selector needs an input with several outputs.
  EXPECT_EQ(errorOrEmpty([&] { sel->execute(); }), "Node::getOutputs - node has 1 output.");
}
