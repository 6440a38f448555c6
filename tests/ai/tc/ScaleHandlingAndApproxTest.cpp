/*
 * Checks how scale factors are reconciled between neighbouring nodes of a circuit, and how the
 * polynomial approximation node computes, refuses inputs and stores its settings. The scale tests
 * seed the nodes with initScales, override a few values and then construct StepScaleHandling,
 * whose constructor does the whole adjustment, so the circuit must be complete before that line.
 * The approximation tests change one node's members between forward passes and compare the results
 * with PlainPolyApprox or with exact values. The saving tests turn nodes into byte strings, alter
 * the node or the bytes, and look at what load accepts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "ai/tc/steps/StepScaleHandling.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/TcTestUtils.h"
#include "hebase/TestUtils.h"
#include "math/PlainPolyApprox.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

// Uses the default stream format of six significant digits, which the 1/sqrt range messages share.
// A value such as 1e-8 appears as 1e-08, where to_string would show 0.000000.
string shortNumber(double v)
{
  ostringstream out;
  out << v;
  return out.str();
}

/// Gives every node the output scale listed for it, then initialises the input scales from them.
void initScales(TensorCircuit& tc, const vector<double>& outputScales)
{
  // The list is indexed by node number, that is, by the order in which a test added its nodes. A
  // list that is too short makes at() throw.
  for (int i = 0; i < tc.getNumNodes(); ++i)
    tc.getNode(i).outputMetadata.scale = outputScales.at(i);
  // The vectors must have one slot per input before the loop below writes to them by index.
  for (int i = 0; i < tc.getNumNodes(); ++i)
    tc.getNode(i).inputScaleFactors.assign(tc.getNode(i).inputNodes.size(), 0);
  // Runs after the output scales are all set, so that each input starts out agreeing with its
  // producer. Tests that want a mismatch must introduce it after this call.
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    TcNode& n = tc.getNode(i);
    for (size_t k = 0; k < n.inputNodes.size(); ++k)
      n.inputScaleFactors[k] = n.inputNodes[k]->outputMetadata.scale;
  }
}

} // namespace

TEST(StepScaleHandlingTest, ProducerMeetsConsumer)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = addInput(tc, NnDataShape({0, 4}, true, false));
  auto fc1 = tc.addNode(FULLY_CONNECTED_NODE, {in});
  auto fc2 = tc.addNode(FULLY_CONNECTED_NODE, {fc1});
  initScales(tc, {1, pow(2, 40), 3});
  // The consumer now expects 2^30 while its producer delivers 2^40. This has to follow initScales,
  // which would overwrite it with 2^40.
  fc2->inputScaleFactors = {pow(2, 30)};
  fc1->inputScaleFactors = {1};
  StepScaleHandling step(tc);
  // The producer gives way to the consumer. A fully connected layer can change its output scale
  // while keeping its input scale, so the adjustment ends at fc1, and fc2's own output scale of 3
  // is untouched.
  EXPECT_EQ(fc1->outputMetadata.scale, pow(2, 30));
  EXPECT_EQ(fc1->inputScaleFactors, vector<double>{1});
  EXPECT_EQ(fc2->outputMetadata.scale, 3);
}

TEST(StepScaleHandlingTest, AdditiveInputsMadeEqualWhenSafe)
{
  for (bool safe : {true, false}) {
    // fcA (2^40) -> Reshape -> Add <- fcB (2^30); unsafe when the second input is a reshape of fcA too,
    // so that changing fcA's scale reaches both inputs.
    TensorCircuit tc{TensorCircuitConfig()};
    auto in = addInput(tc, NnDataShape({0, 4}, true, false));
    auto fcA = tc.addNode(FULLY_CONNECTED_NODE, {in});
    auto reshape = tc.addNode(NODE_RESHAPE, {fcA});
    // In the first case the second input has a producer of its own. In the other case both inputs
    // of the addition lead back to fcA, so no scale of fcA can be chosen for one of them alone.
    auto fcB = safe ? tc.addNode(FULLY_CONNECTED_NODE, {in}) : tc.addNode(NODE_RESHAPE, {fcA});
    auto add = tc.addNode(NODE_ADD_BINARY, {reshape, fcB});
    // The shapes are filled in by hand because this test runs no validation step.
    add->inputShapes = {NnDataShape({0, 4}, true, false), NnDataShape({0, 4}, true, false)};
    initScales(tc, {1, pow(2, 40), pow(2, 40), pow(2, 30), pow(2, 30)});
    StepScaleHandling step(tc);
    if (safe) {
      // The larger scale comes down to the smaller, 2^40 to 2^30. A reshape cannot rescale its
      // values, so the new scale passes through its output and input back to fcA, which can absorb
      // it.
      EXPECT_EQ(add->inputScaleFactors, (vector<double>{pow(2, 30), pow(2, 30)}));
      EXPECT_EQ(reshape->outputMetadata.scale, pow(2, 30));
      EXPECT_EQ(reshape->inputScaleFactors[0], pow(2, 30));
      EXPECT_EQ(fcA->outputMetadata.scale, pow(2, 30));
    } else {
      // With a shared producer the two input scales are left unequal, as they were seeded.
      EXPECT_EQ(add->inputScaleFactors, (vector<double>{pow(2, 40), pow(2, 30)}));
    }
  }
}

TEST(StepScaleHandlingTest, ProductsTolerancesAndPerFeatureScales)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = addInput(tc, NnDataShape({0, 4}, true, false));
  auto fcA = tc.addNode(FULLY_CONNECTED_NODE, {in});
  auto fcB = tc.addNode(FULLY_CONNECTED_NODE, {in});
  auto mul = tc.addNode(NODE_MUL_BINARY, {fcA, fcB});
  // The factors 4 and 2 already multiply to the output scale of 8. Unlike an addition, a product
  // has no need for equal input scales, so they stay different.
  initScales(tc, {1, 4, 2, 8});
  StepScaleHandling step(tc);
  EXPECT_EQ(mul->inputScaleFactors, (vector<double>{4, 2}));

  TensorCircuit near{TensorCircuitConfig()};
  auto in2 = addInput(near, NnDataShape({0, 4}, true, false));
  auto fc = near.addNode(FULLY_CONNECTED_NODE, {in2});
  auto fl = near.addNode(NODE_RESHAPE, {fc});
  initScales(near, {1, 1.0, 1.0});
  // A gap of 1e-12 is of the size that rounding leaves behind. The consumer keeps its own value
  // and is not overwritten with the producer's 1.0.
  fl->inputScaleFactors = {1.0 + 1e-12};
  StepScaleHandling step2(near);
  EXPECT_EQ(fl->inputScaleFactors[0], 1.0 + 1e-12);

  // A producer's per-feature output scales pass on to an interleaved fully connected consumer.
  TensorCircuit pf{TensorCircuitConfig()};
  auto in3 = addInput(pf, NnDataShape({0, 4}, true, false));
  auto conv = pf.addNode(CONV_2D_NODE, {in3});
  auto dense = addTyped<FcNode>(pf, FULLY_CONNECTED_NODE, {conv});
  // The two factors are set on the producer's output alone, after the seeding, so finding them at
  // the dense layer's input shows that the step carried them over.
  dense->interleaved = true;
  initScales(pf, {1, 1, 1});
  conv->outputPerFeatureScaleFactors = {0.5, 2};
  StepScaleHandling step3(pf);
  EXPECT_EQ(dense->inputPerFeatureScaleFactors, (vector<double>{0.5, 2}));
}

TEST(StepScaleHandlingTest, VerbosePrinting)
{
  TensorCircuit tc{TensorCircuitConfig()};
  NeuralNetConfig config;
  // The level is set and the configuration attached before the step is constructed, because the
  // printing happens inside the constructor.
  config.verbosity = 3;
  tc.neuralNetConfig = &config;
  auto in = addInput(tc, NnDataShape({0, 4}, true, false));
  auto fc1 = tc.addNode(FULLY_CONNECTED_NODE, {in});
  initScales(tc, {1, 2});
  // Capturing surrounds just the constructor, so the text holds what the step printed. No chain
  // index is assigned in this test, and it is printed as -1.
  testing::internal::CaptureStdout();
  StepScaleHandling step(tc);
  string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Layer 1, inputs scale factors: 0: 1, output scale factor: 2\n"), string::npos) << out;
  EXPECT_NE(out.find("Chain index at end of node 1: -1\n"), string::npos) << out;
}

TEST(PolyApproxNodeTest, ForwardPassesAndErrors)
{
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = addInput(tc, NnDataShape({0, 3}, true, false));
  auto p = addTyped<PolyApproxNode>(tc, NODE_POLY_APPROX, {in});
  // Validation gives the node an output shape equal to its input shape, as the approximation works
  // on each element separately.
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  EXPECT_EQ(p->outputShape, NnDataShape({0, 3}, true, false));
  DoubleTensor x = tensorOf({1, 3}, {0.5, 1, 2});

  p->function = PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT;
  p->approximationMethod = PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT;
  // Four iterations are compared with the same routine called directly, whose arguments are the
  // value, the iterations and the scale, and not with the true root. Eight iterations are enough
  // to compare with 1 / sqrt(2) itself.
  p->numIterations = 4;
  p->scale = 4;
  DoubleTensor y = p->tcComputeForwardPlain({x});
  EXPECT_NEAR(y.at(0, 1), PlainPolyApprox::goldschmitInverseSqrt(1, 4, 4), 1e-15);
  p->numIterations = 8;
  EXPECT_NEAR(p->tcComputeForwardPlain({x}).at(0, 2), 1 / sqrt(2.0), 1e-6);

  p->function = PolyApproxNode::FUNCTION_RELU;
  p->approximationMethod = PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS;
  // The approximation is symmetric around zero, so its bound is the larger end in size: max(|-10|,
  // |5|) = 10, the value handed to reluBySign15 below. That routine works in place, hence the copy
  // of x.
  p->minInput = -10;
  p->maxInput = 5;
  DoubleTensor expected = x;
  PlainPolyApprox::reluBySign15(expected, 10);
  expectTensorsNear(p->tcComputeForwardPlain({x}), expected, 1e-15);

  p->function = PolyApproxNode::FUNCTION_GELU;
  p->approximationMethod = PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID;
  // The method supports one bound, 30. A narrower range is refused as well, although it lies
  // within [-30,30].
  p->minInput = -20;
  p->maxInput = 20;
  EXPECT_EQ(errorOf([&] { p->tcComputeForwardPlain({x}); }), "GeLU approximation currently supports only range of [-30,30]");
  p->minInput = -30;
  p->maxInput = 30;
  EXPECT_NO_THROW(p->tcComputeForwardPlain({x}));

  // Both names are known, but not as a pair: the method is checked against the function it is
  // asked to approximate.
  p->function = "relu";
  p->approximationMethod = "goldschmidt";
  EXPECT_EQ(errorOf([&] { p->tcComputeForwardPlain({x}); }),
            "PolyApproxPlainLayer::forward() failed: Unsupported approximation method goldschmidt is specified in the "
            "TcNode object");
  // Function names are case-sensitive, and an unknown function is reported ahead of the method,
  // which is still the unsuitable one from above.
  p->function = "ReLU";
  EXPECT_EQ(errorOf([&] { p->tcComputeForwardPlain({x}); }),
            "PolyApproxPlainLayer::forward() failed: Unsupported function ReLU is specified in the TcNode object");
}

TEST(PolyApproxNodeTest, InputsOutsideTheRangeAreRefused)
{
  // Past the range the polynomial is garbage: at 1.1 times the range it already exceeds 1e30.
  TensorCircuit tc{TensorCircuitConfig()};
  auto in = addInput(tc, NnDataShape({0, 3}, true, false));
  auto p = addTyped<PolyApproxNode>(tc, NODE_POLY_APPROX, {in});
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
  // The messages quote the node's name, so that a user can find the layer at fault.
  p->name = "act";
  p->function = PolyApproxNode::FUNCTION_RELU;
  p->approximationMethod = PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS;
  p->minInput = 0;
  p->maxInput = 5;
  // The approximation runs over +-5 whatever side the declared range leaves out; values decrypted for a debug
  // comparison may pass the end by a little noise.
  for (double v : {-5.0, 5.0, 5 * (1 + 1e-7)}) {
    DoubleTensor x = tensorOf({1, 3}, {0, 1, v});
    DoubleTensor expected = x;
    PlainPolyApprox::reluBySign15(expected, 5);
    expectTensorsNear(p->tcComputeForwardPlain({x}), expected, 1e-15);
  }
  // -5.001 is past the end by a relative 2e-4, well above the 1e-7 tolerated in the loop before.
  // NaN fails every ordered comparison, so the range check has to be phrased in a way that still
  // refuses it.
  for (double v : {5.5, -5.001, std::nan("")}) {
    string error = errorOf([&] { p->tcComputeForwardPlain({tensorOf({1, 3}, {0, v, 1})}); });
    // A search from the back that may start no later than position 0 can match just at the
    // beginning, so this tests for a prefix.
    EXPECT_EQ(error.rfind("Node PolyApprox (act) approximates relu over the input range [0.000000, 5.000000] "
                          "(computed within +-5.000000), but received the input value " + to_string(v),
                          0),
              0u)
        << error;
    EXPECT_NE(error.find("Scale the model's inputs down"), string::npos) << error;
  }

  // 1/sqrt by Goldschmidt holds from where its iterations converge up to its scale: 20 iterations with scale 4
  // gave -inf for 20, 3325 for 0, inf for -1 and 3230 for 1e-8 (not 10000), returned as results.
  p->name = "norm";
  p->function = PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT;
  p->approximationMethod = PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT;
  p->numIterations = 20;
  p->scale = 4;
  // The lower bound is computed from the current iterations and scale, so it must be read after
  // both are set and goes stale when either changes.
  const double lowest = p->getLowestInverseSqrtInput();
  EXPECT_GT(lowest, 1e-8);
  EXPECT_LT(lowest, 1e-6);
  // Covers both ends: the scale itself, a tiny overshoot as noise would cause, and the lowest
  // accepted input.
  DoubleTensor inside = tensorOf({1, 5}, {4, 4 * (1 + 1e-7), 1, 0.01, lowest});
  DoubleTensor y = p->tcComputeForwardPlain({inside});
  for (int i = 0; i < 5; ++i)
    EXPECT_NEAR(y.at(0, i) * sqrt(inside.at(0, i)), 1, PolyApproxNode::CONVERGED_RELATIVE_ERROR);
  // Just below the bound the iterations have not converged.
  EXPECT_GT(fabs(PlainPolyApprox::goldschmitInverseSqrt(lowest * 0.99, 20, 4) * sqrt(lowest * 0.99) - 1),
            PolyApproxNode::CONVERGED_RELATIVE_ERROR);
  const string domain = "Node PolyApprox (norm) approximates 1/sqrt over the inputs in [" + shortNumber(lowest) +
                        ", 4] (from where its 20 iterations converge up to its scale), but received the input value ";
  // A refused input, the way the message prints it, and the advice that should follow.
  struct Case
  {
    double value;
    string shown, advice;
  };
  const string below = "Keep this layer's inputs at or above " + shortNumber(lowest) +
                      ", or import the model again with more numIterations or a smaller scale";
  const string above = "Scale this layer's inputs down, or import the model again with a larger scale";
  const string positive = "Keep this layer's inputs positive";
  // The advice depends on the side that was missed. Zero, negative numbers and NaN ask for
  // positive inputs, because no number of iterations and no scale would give them a 1/sqrt.
  for (const Case& c : {Case{20, "20", above}, Case{4.001, "4.001", above}, Case{1e-8, "1e-08", below},
                        Case{lowest * 0.99, shortNumber(lowest * 0.99), below}, Case{0, "0", positive},
                        Case{-1, "-1", positive}, Case{std::nan(""), "nan", positive}}) {
    // The bad value sits between two good ones, so the check has to look past the first element
    // and name the one that failed.
    string error = errorOf([&] { p->tcComputeForwardPlain({tensorOf({1, 3}, {1, c.value, 2})}); });
    EXPECT_EQ(error, domain + c.shown + ": its results would be wrong. " + c.advice);
  }
  // As advised: more iterations or a smaller scale reach 1e-8.
  auto atOneE8 = [&] { return p->tcComputeForwardPlain({tensorOf({1, 1}, {1e-8})}).at(0, 0); };
  p->numIterations = 26;
  EXPECT_NEAR(atOneE8(), 1e4, 1e4 * PolyApproxNode::CONVERGED_RELATIVE_ERROR);
  p->numIterations = 20;
  // What counts is the input relative to the scale: with 0.02 in place of 4, 1e-8 is a 200 times
  // larger fraction, and 20 iterations suffice again.
  p->scale = 0.02;
  EXPECT_NEAR(atOneE8(), 1e4, 1e4 * PolyApproxNode::CONVERGED_RELATIVE_ERROR);
}

namespace {

// Builds a node with values in all saved members, outside any circuit. The ends of the range
// differ in size, 7 against 7.5 or 30 against 7.5, so swapping them in the saved form would be
// noticed.
PolyApproxNode approxNode(const string& function, const string& method)
{
  PolyApproxNode p;
  p.name = "p";
  p.function = function;
  p.approximationMethod = method;
  p.numIterations = 3;
  p.scale = 0.1;
  // GeLU by sigmoid takes only ranges whose larger end is 30.
  p.minInput = method == PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID ? -30 : -7;
  p.maxInput = 7.5;
  p.tags = {"tagA"};
  return p;
}

// Returns the raw bytes as a string, so that they can be edited and fed back to loadError.
string savedForm(const PolyApproxNode& p)
{
  stringstream ss;
  p.save(ss);
  return ss.str();
}

// The form saved before the range was: no range mark among the tags, and no range after the scale.
string earlierSavedForm(const PolyApproxNode& p)
{
  string bytes = savedForm(p);
  const string& mark = PolyApproxNode::TAG_SAVED_INPUT_RANGE;
  size_t at = bytes.find(mark);
  // An entry consists of a 4-byte length, the text and one more byte; all three parts must go, or
  // the tags after it would be misread.
  size_t length = 4 + mark.size() + 1;
  // The mark sorts before "tagA": the tag count (8 bytes) sits just before the mark's length field.
  size_t count = at - 4 - 8;
  // Two tags are expected here, the range mark and tagA. Checking the count first reveals a
  // changed layout before the bytes are edited blindly.
  EXPECT_EQ(bytes[count], 2);
  // The erased bytes lie behind the count, so its index stays valid for the next line, which
  // lowers it from 2 to 1.
  bytes.erase(at - 4, length);
  bytes[count] = 1;
  // The final 16 bytes are the two doubles of the input range.
  return bytes.substr(0, bytes.size() - 16);
}

// Returns the message of a failed load, or an empty string. On success it also expects load to
// have consumed all the bytes. Callers that want to inspect the result pass their own node;
// otherwise a local one is used and dropped.
string loadError(const string& bytes, PolyApproxNode* loaded = nullptr)
{
  PolyApproxNode local;
  PolyApproxNode& target = loaded != nullptr ? *loaded : local;
  stringstream ss(bytes);
  return errorOf([&] { EXPECT_EQ(target.load(ss), static_cast<streamoff>(bytes.size())); });
}

} // namespace

TEST(PolyApproxNodeTest, SavedFormAndClone)
{
  // Every method keeps all six members, the range included, and its own tags without the range mark.
  for (const auto& [function, method] : vector<pair<string, string>>{
           {"1/sqrt", "goldschmidt"}, {"relu", "reluByRoots"}, {"gelu", "geluBySigmoid"}}) {
    SCOPED_TRACE(function);
    PolyApproxNode p = approxNode(function, method);
    PolyApproxNode loaded;
    EXPECT_EQ(loadError(savedForm(p), &loaded), "");
    EXPECT_EQ(loaded.function, p.function);
    EXPECT_EQ(loaded.approximationMethod, p.approximationMethod);
    EXPECT_EQ(loaded.numIterations, 3);
    EXPECT_EQ(loaded.scale, 0.1);
    EXPECT_EQ(loaded.minInput, p.minInput);
    EXPECT_EQ(loaded.maxInput, 7.5);
    EXPECT_EQ(loaded.tags, (set<string>{"tagA"}));
    // Saving writes the range mark to the stream without adding it to the node's own tags.
    EXPECT_EQ(p.tags, (set<string>{"tagA"}));

    // A form saved before the range was kept still loads where the range plays no part, and is refused
    // where the approximation would otherwise run over a made-up range.
    PolyApproxNode earlier;
    string error = loadError(earlierSavedForm(p), &earlier);
    // Goldschmidt takes its domain from the iterations and the scale, so a missing range does not
    // matter to it. The other two methods derive their bound from the range and must refuse.
    if (method == "goldschmidt") {
      EXPECT_EQ(error, "");
      EXPECT_EQ(earlier.numIterations, 3);
      EXPECT_EQ(earlier.tags, (set<string>{"tagA"}));
    } else {
      EXPECT_EQ(error, "Node p (" + function + " by " + method +
                           ") was saved without its input range, by an earlier version of the library, and cannot "
                           "be computed from it: import the model again from its ONNX file and save it anew");
    }
  }
  // The clone comes back as a more general node type, so a cast is needed to reach the range.
  // Leaving weights out must not reset these settings.
  auto clone = dynamic_pointer_cast<PolyApproxNode>(approxNode("relu", "reluByRoots").cloneWithoutWeights());
  EXPECT_EQ(clone->maxInput, 7.5);
  EXPECT_EQ(clone->minInput, -7);
}

// A saved model is untrusted input: what the importer refuses, a load refuses too.
TEST(PolyApproxNodeTest, LoadRefusesWhatTheImporterRefuses)
{
  // A method, the change that spoils an otherwise loadable node, and the beginning of the expected
  // message.
  struct Case
  {
    string method;
    function<void(PolyApproxNode&)> change;
    string error;
  };
  // Both limits of the iteration count are passed, 0 and far above 64. A minInput of 8 lies above
  // the maxInput of 7.5, which makes the range empty, and -20 gives max(20, 7.5) = 20 where 30 is
  // needed.
  vector<Case> cases = {
      {"goldschmidt", [](PolyApproxNode& p) { p.numIterations = 2147483647; },
       "Node p asks for 2147483647 Goldschmidt iterations: from 1 to 64 are supported"},
      {"goldschmidt", [](PolyApproxNode& p) { p.numIterations = 0; }, "Node p asks for 0 Goldschmidt iterations"},
      {"goldschmidt", [](PolyApproxNode& p) { p.scale = NAN; }, "Node p has a scale of nan for its Goldschmidt"},
      {"goldschmidt", [](PolyApproxNode& p) { p.scale = -4; }, "Node p has a scale of -4.000000 for its Goldschmidt"},
      {"reluByRoots", [](PolyApproxNode& p) { p.maxInput = INFINITY; }, "Node p has a non-finite input range"},
      {"reluByRoots", [](PolyApproxNode& p) { p.minInput = 8; }, "Node p has an empty input range"},
      {"geluBySigmoid", [](PolyApproxNode& p) { p.minInput = -1e12; },
       "Node p has an input range beyond what the approximation can honour"},
      {"geluBySigmoid", [](PolyApproxNode& p) { p.minInput = -20; },
       "Node p approximates gelu by geluBySigmoid over the input range [-20.000000, 7.500000], while that method "
       "supports only the range [-30, 30]: max(|minInput|, |maxInput|) must be 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The function name is a dummy, so these refusals follow from the method and the numbers
    // alone.
    PolyApproxNode p = approxNode("f", c.method);
    c.change(p);
    // Saving performs none of these checks, so the spoiled values reach the stream and it is load
    // that has to refuse them.
    string error = loadError(savedForm(p));
    // Compares just the beginning, since several expected texts stop before the end of the
    // message.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
}
