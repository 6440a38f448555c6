/*
 * Runs the homomorphic activation layer on small inputs and compares the decrypted result with
 * what its circuit node computes on plain doubles. A fixture builds an input node and a polynomial
 * node, the layer is created from the node's index and initialised from the node, and an encrypted
 * tile tensor passes through forward or backward before being unpacked. Later tests follow the
 * packed layout instead: how tagged nodes split and merge dimensions, and how compression around a
 * polynomial leaves the result unchanged. Node metadata has to be in place before the layer that
 * reads it is initialised.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/nn/NnLayerTestUtils.h"
#include "ai/nn/TensorCircuitUtils.h"
#include "ai/nn/layers/he/ActivationLayer.h"
#include "ai/tc/TcTestUtils.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;
using namespace ulvarix;

namespace {

/// A [batch, 4] input in a [4, batch] tile layout feeding a polynomial activation.
struct PolyFixture : LayerFixture
{
  shared_ptr<TcNode> in;
  shared_ptr<PolyNode> poly;
  // Packed dim 0 holds the 4 features in a tile of 4 and dim 1 the batch of 2 in a tile of 2, so
  // the whole input fits one tile of 8 slots.
  TTShape shape = shapeOf({{4, 4}, {2, 2}});
  TensorDimensionMapping layout = TensorDimensionMapping::createFromPerm({1, 0});

  PolyFixture(const string& type, const vector<double>& coefs, bool encrypted, double sIn = 1)
  {
    // The circuit keeps the address of the network's own config, so the setting changed through nn
    // on the next line is visible to the circuit too.
    tc.neuralNetConfig = &nn.getConfig();
    nn.getConfig().setNormalizePolyActivation(false);
    tc.getConfig().encryptedParameters = encrypted;
    in = tc.addNode(NODE_INPUT, {});
    in->outputMetadata.ttShape = shape;
    in->outputMetadata.tensorDimensionMapping = layout;
    in->outputMetadata.chainIndex = 7;
    in->outputMetadata.scale = sIn;
    poly = dynamic_pointer_cast<PolyNode>(tc.addNode(NODE_POLYNOMIAL, {in}));
    poly->inputShapes = {NnDataShape({0, 4}, false, false)};
    poly->outputShape = poly->inputShapes[0];
    poly->activationType = type;
    poly->coefs = coefs;
    // Taken from the node's own answer, so the type and coefficients have to be set first; {0, -1}
    // makes it true.
    poly->negation = poly->isNegate();
    poly->inputScaleFactors = {sIn};
    poly->outputMetadata.scale = 1;
    poly->setInputScaleFactor(sIn, 0);
  }

  shared_ptr<ActivationLayer> layer()
  {
    auto l = make_shared<ActivationLayer>(*he, nn, poly->index);
    l->init(*poly);
    return l;
  }

  DoubleTensor input() const
  {
    DoubleTensor x({2, 4});
    for (int i = 0; i < 8; ++i)
      x.data()[i] = -0.9 + 0.25 * i;
    return x;
  }

  shared_ptr<CTileTensor> encryptInput(const DoubleTensor& x, double scale) const
  {
    DoubleTensor s = x;
    s.multiplyScalar(scale);
    return make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*he, s, shape, layout, 7));
  }

  void expectForwardMatchesPlain(const ActivationLayer& l)
  {
    DoubleTensor x = input();
    CTileTensor out(*he);
    l.forwardWrapper({encryptInput(x, poly->inputScaleFactors[0])}, out);
    // Reading with the planned output scale undoes that scale, so the result compares directly
    // with the plain result of the unscaled x.
    DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), poly->outputMetadata.scale);
    expectTensorsNear(res, poly->tcComputeForwardPlain({x}), 1e-6);
  }
};

} // namespace

TEST(ActivationLayerTest, ClearCoefficientsFoldScales)
{
  // With an input scale of 2, x = -0.9 is encrypted as -1.8 and its bare square is 3.24. The
  // result has to read as 0.81 at output scale 1, so a factor of 1/4 must be folded in.
  PolyFixture square(PolyNode::squareActivation, {}, false, 2);
  square.expectForwardMatchesPlain(*square.layer());

  PolyFixture poly(PolyNode::polyActivation, {0.5, -1, 0.25}, false, 4);
  auto l = poly.layer();
  EXPECT_FALSE(l->isNormalizedPolyMode());
  EXPECT_EQ(l->getPolyEvalType(), MIN_DEPTH);
  EXPECT_TRUE(l->getEncryptedCoeffs().empty());
  poly.expectForwardMatchesPlain(*l);
  EXPECT_EQ(l->getOutputLayout(), poly.layout);
}

TEST(ActivationLayerTest, NegationEvaluatesThePositiveAndNegates)
{
  PolyFixture neg(PolyNode::polyActivation, {0, -1}, false, 3);
  auto l = neg.layer();
  EXPECT_TRUE(l->isNegate());
  EXPECT_TRUE(l->isNormalizedPolyMode());
  // The minus sign moves out of the coefficients and into a final negation. The extra parentheses
  // keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(neg.poly->actualCoeffs, (vector<double>{0, 1}));
  neg.expectForwardMatchesPlain(*l);
}

TEST(ActivationLayerTest, EncryptedCoefficients)
{
  PolyFixture f(PolyNode::polyActivation, {0.5, -1, 0.25}, true);
  auto l = f.layer();
  ASSERT_EQ(l->getEncryptedCoeffs().size(), 3u);
  for (const CTile& c : l->getEncryptedCoeffs())
    EXPECT_EQ(c.getChainIndex(), 7);
  EXPECT_EQ(l->getUsedTiles(), (map<int, int>{{7, 3}}));
  f.expectForwardMatchesPlain(*l);

  // The coefficients travel in the saved form; a shallow clone has none.
  stringstream ss;
  l->save(ss);
  // This layer is constructed but not initialised, so the coefficients it evaluates with can only
  // come from the stream.
  ActivationLayer loaded(*f.he, f.nn, f.poly->index);
  loaded.load(ss);
  EXPECT_EQ(loaded.getEncryptedCoeffs().size(), 3u);
  f.expectForwardMatchesPlain(loaded);
  EXPECT_TRUE(dynamic_pointer_cast<ActivationLayer>(l->shallowClone())->getEncryptedCoeffs().empty());

  // A square encrypts nothing and saves a count of 0.
  PolyFixture sq(PolyNode::squareActivation, {}, true);
  auto s = sq.layer();
  EXPECT_TRUE(s->getEncryptedCoeffs().empty());
  stringstream out;
  s->save(out);
  stringstream ref;
  // The qualified call skips virtual dispatch and writes just the base part, so whatever the
  // activation layer appends is the tail of the other stream: four zero bytes.
  s->HeLayer::save(ref);
  EXPECT_EQ(out.str().size(), ref.str().size() + 4);
  EXPECT_EQ(out.str().substr(ref.str().size()), string(4, '\0'));
}

TEST(ActivationLayerTest, BackwardMatchesPlain)
{
  for (const auto& [type, coefs] :
       {make_pair(PolyNode::squareActivation, vector<double>{}), make_pair(PolyNode::polyActivation, vector<double>{0.5, -1, 0.25})}) {
    PolyFixture f(type, coefs, false);
    auto l = f.layer();
    DoubleTensor x = f.input();
    DoubleTensor g({2, 4});
    // Runs from -0.3 to 0.4. For the square, the first element should give 2 * -0.9 * -0.3 = 0.54
    // as its input gradient.
    for (int i = 0; i < 8; ++i)
      g.data()[i] = 0.1 * i - 0.3;
    vector<shared_ptr<CTileTensor>> grads;
    auto cg = TensorCircuitUtils::packLogicalTensor(*f.he, g, f.shape, f.layout, 7);
    l->backwardWrapper(cg, {f.encryptInput(x, 1)}, grads);
    ASSERT_EQ(grads.size(), 1u);
    DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(*grads[0], f.layout, 1);
    expectTensorsNear(res, f.poly->tcComputeBackwardPlain(g, {x}).at(0), 1e-6);
  }
}

TEST(ActivationLayerTest, Refusals)
{
  PolyFixture f(PolyNode::polyActivation, {0.5, -1, 0.25}, true);
  auto l = f.layer();
  vector<shared_ptr<CTileTensor>> grads;
  auto x = f.encryptInput(f.input(), 1);
  EXPECT_THROW(l->backward(*x, {x}, grads), assert_error);
  // The type changes after init, yet forward reports the new name: the layer reads the type from
  // its node when it runs, not from a copy made by init.
  f.poly->activationType = "cube";
  CTileTensor out(*f.he);
  EXPECT_EQ(errorOf([&] { l->forward({x}, out); }), "Unsupported activation type: cube");
  EXPECT_THROW(l->getEstimatedMemoryUsageBytes(), assert_error);

  LayerFixture other;
  // Node 0 is an input node, not a polynomial one, so the cast to the expected node type fails
  // inside the constructor.
  other.tc.addNode(NODE_INPUT, {});
  EXPECT_THROW(ActivationLayer(*other.he, other.nn, 0), bad_cast);
}

#include "ai/ModelMode.h"
#include "ai/nn/TransformerCircuitSemantics.h"

TEST(ActivationLayerTest, TransformerRunsOfLargeActivations)
{
  // Entry i lists the packed dims that carry logical dim i. In regular, dim 1 sits in packed dim 1
  // and dim 2 spreads over packed dims 2 and 0. In split, dim 1 spreads over packed dims 2 and 1,
  // and dim 2 has none.
  TensorDimensionMapping regular = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  TensorDimensionMapping split = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {2, 1}, {}}, 3);
  struct Case
  {
    vector<string> tags;
    TensorDimensionMapping in, out;
  };
  // Without a tag the layout stays, a root turns regular into split, and an end turns split back
  // into regular. A node with both tags is laid out like a root.
  for (const Case& c : {Case{{}, regular, regular}, Case{{TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT}, regular, split},
                        Case{{TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END}, split, regular},
                        Case{{TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT,
                              TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END},
                             regular, split}}) {
    LayerFixture f;
    f.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
    f.tc.getConfig().encryptedParameters = false;
    auto in = f.tc.addNode(NODE_INPUT, {});
    LayerFixture::plan(*in, shapeOf({{2, 2}, {4, 4}, {1, 1}}), 5);
    in->outputMetadata.tensorDimensionMapping = c.in;
    auto poly = dynamic_pointer_cast<PolyNode>(f.tc.addNode(NODE_POLYNOMIAL, {in}));
    poly->activationType = PolyNode::squareActivation;
    poly->inputShapes = {NnDataShape({1, 4, 1}, false, true)};
    poly->tags.insert(c.tags.begin(), c.tags.end());
    poly->inputScaleFactors = {1};
    ActivationLayer l(*f.he, f.nn, poly->index);
    l.initCommonInfo(*poly, true);
    EXPECT_EQ(l.getOutputLayout(), c.out) << c.tags.size();
  }
}

namespace {

/// Runs a degree-5 polynomial activation on a context that compresses (automatic bootstrapping) or not.
/// The result's shape and its decrypted slots in tile layout.
struct PackedResult
{
  TTShape shape;
  // Kept in raw tile order, so a value that lands in a different slot shows up as a difference.
  DoubleTensor slots;
};

PackedResult runLargePoly(bool compressing, const char* tag, const TTShape& shape, const TensorDimensionMapping& layout,
                         const vector<int>& logical, bool checkAgainstClear = false)
{
  LayerFixture f(sim::mockup(sim::requirement(16, 16, compressing, 3)));
  f.tc.neuralNetConfig = &f.nn.getConfig();
  f.nn.getConfig().setNormalizePolyActivation(false);
  f.tc.getConfig().encryptedParameters = false;
  if (tag)
    f.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
  auto in = f.tc.addNode(NODE_INPUT, {});
  LayerFixture::plan(*in, shape, -1);
  in->outputMetadata.tensorDimensionMapping = layout;
  auto poly = dynamic_pointer_cast<PolyNode>(f.tc.addNode(NODE_POLYNOMIAL, {in}));
  poly->inputShapes = {NnDataShape(logical, false, true)};
  poly->outputShape = poly->inputShapes[0];
  poly->activationType = PolyNode::polyActivation;
  poly->coefs = {0.1, 0.5, 0.2, -0.1, 0.05, 0.01};
  if (tag)
    poly->tags.insert(tag);
  poly->inputScaleFactors = {1};
  poly->outputMetadata.scale = 1;
  poly->setInputScaleFactor(1, 0);
  ActivationLayer l(*f.he, f.nn, poly->index);
  l.init(*poly);
  // For an untagged node, the need to compress has to follow the context. With a tag both sides
  // are true, so nothing is demanded of a tagged run.
  EXPECT_EQ(poly->getRequiresCompress(shape) || tag, compressing || tag);

  DoubleTensor x(logical);
  for (int i = 0; i < x.size(); ++i)
    x.data()[i] = -0.9 + 0.1 * i;
  CTileTensor out(*f.he);
  l.forwardWrapper({make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, x, shape, layout, -1))},
                   out);
  if (checkAgainstClear) {
    expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, l.getOutputLayout(), 1),
                      poly->tcComputeForwardPlain({x}), 1e-6);
  }
  return {out.getShape(), f.decrypt(out)};
}

} // namespace

// The first call spreads eight values over four 8x2 tiles. Dim 0 uses 1 of its 8 places, so a tile
// has 2 of 16 slots filled and the eight values would fit in a single tile.
TEST(ActivationLayerTest, CompressionAroundLargePolynomials)
{
  // Tiles of dim 1 compressed into the slack of dim 0 around the polynomial.
  runLargePoly(true, nullptr, shapeOf({{1, 8}, {8, 2}}), identityMapping(2), {1, 8}, true);

  // A root of a large-activation run first spills dim 1 into dim 2; compression then works on the split tensor
  // and must hand back the split tensor, as the run without compression does.
  TensorDimensionMapping regular = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  // Dim 1 has 16 / 2 = 8 tiles while dim 2 uses 1 of its 4 places. Moved into dim 2, those 8 need
  // only 8 / 4 = 2 tiles.
  TTShape shape = shapeOf({{1, 2}, {16, 2}, {1, 4}});
  PackedResult plain = runLargePoly(false, TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT, shape, regular,
                                   {1, 16, 1});
  PackedResult compressed = runLargePoly(true, TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT, shape, regular,
                                        {1, 16, 1});
  ASSERT_EQ(compressed.shape.getOriginalSizes(false), plain.shape.getOriginalSizes(false));
  ASSERT_EQ(compressed.shape.getExternalSizes(), plain.shape.getExternalSizes());
  expectTensorsNear(compressed.slots, plain.slots, 1e-6);
}

TEST(ActivationLayerTest, LargeActivationRunSplitsAndMergesBack)
{
  LayerFixture f(sim::mockup(sim::requirement(16, 16)));
  f.tc.neuralNetConfig = &f.nn.getConfig();
  f.nn.getConfig().setNormalizePolyActivation(false);
  f.tc.getConfig().encryptedParameters = false;
  f.tc.getConfig().mode = ModelMode::TRANSFORMER_MODE;
  TensorDimensionMapping regular = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  TTShape shape = shapeOf({{1, 2}, {8, 2}, {1, 4}});
  auto in = f.tc.addNode(NODE_INPUT, {});
  LayerFixture::plan(*in, shape, -1);
  in->outputMetadata.tensorDimensionMapping = regular;
  shared_ptr<TcNode> prev = in;
  vector<shared_ptr<PolyNode>> polys;
  for (const char* tag :
       {TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT, TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END}) {
    auto poly = dynamic_pointer_cast<PolyNode>(f.tc.addNode(NODE_POLYNOMIAL, {prev}));
    poly->inputShapes = {NnDataShape({1, 8, 1}, false, true)};
    poly->outputShape = poly->inputShapes[0];
    poly->activationType = PolyNode::polyActivation;
    poly->coefs = {0.1, 0.5, 0.2};
    poly->tags.insert(tag);
    poly->inputScaleFactors = {1};
    poly->outputMetadata.scale = 1;
    poly->setInputScaleFactor(1, 0);
    polys.push_back(poly);
    prev = poly;
  }
  ActivationLayer root(*f.he, f.nn, polys[0]->index);
  root.init(*polys[0]);
  DoubleTensor x({1, 8, 1});
  for (int i = 0; i < x.size(); ++i)
    x.data()[i] = -0.9 + 0.2 * i;
  CTileTensor mid(*f.he), out(*f.he);
  root.forwardWrapper({make_shared<CTileTensor>(TensorCircuitUtils::packLogicalTensor(*f.he, x, shape, regular, -1))},
                      mid);
  // Dim 1 now fits one tile and spills its tile count into dim 2.
  EXPECT_EQ(mid.getShape().getOriginalSizes(false), (vector<int>{1, 2, 4}));
  // The split layout describes the split tensor: decrypting between the split and the merge reads the run's
  // values in order.
  expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(mid, root.getOutputLayout(), 1),
                    polys[0]->tcComputeForwardPlain({x}), 1e-6);
  // The end layer plans from its input node's metadata, so that node is given the shape, chain
  // index and layout root really produced. This has to happen before end is initialised, or it
  // would not find the split layout.
  LayerFixture::plan(*polys[0], mid.getShape(), mid.getChainIndex());
  polys[0]->outputMetadata.tensorDimensionMapping = root.getOutputLayout();
  ActivationLayer end(*f.he, f.nn, polys[1]->index);
  end.init(*polys[1]);
  EXPECT_EQ(end.getOutputLayout(), regular);
  end.forwardWrapper({make_shared<CTileTensor>(mid)}, out);
  EXPECT_EQ(out.getShape().getOriginalSizes(false), shape.getOriginalSizes(false));
  // Both nodes have the same coefficients, so the expected value is the polynomial applied twice,
  // read with the layout the run started from.
  expectTensorsNear(TensorCircuitUtils::extractLogicalTensor(out, regular, 1),
                    polys[1]->tcComputeForwardPlain({polys[0]->tcComputeForwardPlain({x})}), 1e-6);
}
