/*
 * Runs small networks through encoding, encryption and prediction on a mockup context and compares
 * the output with the plain forward pass. The fixture supplies the steps: plainOf parses a model,
 * profileFor picks a mode the network offers for it, encodeEncrypt fills the network, and
 * expectMatchesPlain sends samples through an encoder made from that network. Other tests save and
 * reload, forge saved bytes, ask for a plan that cannot exist and decode the weights again. A
 * network must be encrypted or loaded before it predicts.
 */
#include <gtest/gtest.h>

#include "hebase/TestUtils.h"
#include "hebase/utils/CheckedSection.h"

#include <sstream>

#include "ai/ModelIoEncoder.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetIoEncoderImpl.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/NnTestNetworks.h"
#include "ai/nn/layers/he/HeLayer.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/InternalFlags.h"
#include "math/EncryptedData.h"

using namespace std;
using namespace ulvarix;

namespace {

class NeuralNetInferenceTest : public ::testing::Test
{
protected:
  // 64 slots, and the tile sizes of each layout used below multiply to that: 4 * 2 * 8, 4 * 4 * 4
  // and 1 * 2 * 2 * 4 * 4.
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 12, 40, 10);
  // Networks and encrypted data are built on this context by reference; as a fixture member it
  // outlives the locals of a test.
  shared_ptr<MockupContext> he;

  void SetUp() override
  {
    he = make_shared<MockupContext>();
    he->init(req);
  }

  shared_ptr<NeuralNetPlain> plainOf(const string& onnx, bool debug = false)
  {
    auto plain = make_shared<NeuralNetPlain>();
    PlainModelHyperParams hp;
    hp.debugMode = debug;
    plain->init(hp, {make_shared<istringstream>(onnx)}, {"model.onnx"});
    return plain;
  }

  // Takes the batch dimension from the mode, or -1 if it names none. An unknown mode is recorded
  // as a failure without stopping the test, so the caller goes on with a default profile.
  HeProfile profileFor(const NeuralNet& net, const NeuralNetPlain& plain, const string& modeName, TTShape layout)
  {
    for (const ModelMode& m : net.getModelModes(plain))
      if (m.name == modeName)
        return HeProfile::createForTest(req, layout, modeName, m.inputsBatchDim.value_or(-1), true, false, NONE,
                                        false, "SEAL_CKKS");
    ADD_FAILURE() << "no mode " << modeName;
    return HeProfile();
  }

  // Encrypts the network in its regular mode and returns its saved form.
  string encryptAndSave(NeuralNet& net, const NeuralNetPlain& plain)
  {
    net.encodeEncrypt(plain, profileFor(net, plain, "regular_3D", TTShape({4, 2, 8})));
    stringstream ss;
    net.save(ss);
    return ss.str();
  }

  shared_ptr<DoubleTensor> samples(const vector<int>& shape)
  {
    auto t = make_shared<DoubleTensor>(shape);
    t->initRandom(-1, 1, 0);
    return t;
  }

  // Runs the network encrypted and compares with the plain forward pass.
  void expectMatchesPlain(const NeuralNet& net, const NeuralNetPlain& plain, const shared_ptr<DoubleTensor>& in)
  {
    // The encoder comes from the network under test, so for a loaded network it relies on what was
    // saved.
    ModelIoEncoder encoder(net);
    EncryptedData inputs(*he), outputs(*he);
    encoder.encodeEncrypt(inputs, {in});
    net.predict(outputs, inputs);
    shared_ptr<const DoubleTensor> res = encoder.decryptDecodeOutput(outputs);
    auto expected = plain.predict({in});
    vector<double> a = res->getFlattened(false), b = expected.at(0)->getFlattened(false);
    // A size mismatch returns from this helper only, before the loop could run past the shorter
    // vector; the calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
      EXPECT_NEAR(a[i], b[i], 1e-3) << i;
  }
};

} // namespace

TEST_F(NeuralNetInferenceTest, DenseSquareNetworkMatchesPlainForwardPass)
{
  auto plain = plainOf(denseSquareOnnx());
  NeuralNet net(*he);
  vector<ModelMode> modes = net.getModelModes(*plain);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].name, "regular_3D");
  EXPECT_EQ(modes[0].inputsBatchDim, optional<int>(2));

  net.encodeEncrypt(*plain, profileFor(net, *plain, "regular_3D", TTShape({4, 2, 8})));
  ASSERT_TRUE(net.isInitialized());
  EXPECT_EQ(net.getInputLayerIndex(), 0);
  EXPECT_GT(net.getInputScale(), 0);
  EXPECT_TRUE(net.getTensorCircuit().hasFlags({"confidential_info_cleared"}));
  EXPECT_FALSE(net.getTensorCircuit().hasFlags({"plain_weights"}));
  // Five samples of two features; dimension 2 of the layout, which holds the batch, has size 8, so
  // they fit in one tile.
  expectMatchesPlain(net, *plain, samples({5, 2}));
}

TEST_F(NeuralNetInferenceTest, SavedNetworkPredictsAsTheOriginal)
{
  auto plain = plainOf(denseSquareOnnx());
  NeuralNet net(*he);
  stringstream ss(encryptAndSave(net, *plain));
  auto loaded = dynamic_pointer_cast<NeuralNet>(Saveable::load(*he, ss));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getInputLayerIndex(), net.getInputLayerIndex());
  EXPECT_EQ(loaded->getLeadingFirstLayerIndex(), net.getLeadingFirstLayerIndex());
  EXPECT_EQ(loaded->getLastLayerIndex(), net.getLastLayerIndex());
  EXPECT_EQ(loaded->getInputScale(), net.getInputScale());
  EXPECT_EQ(loaded->getOutputScale(), net.getOutputScale());
  EXPECT_EQ(loaded->getLayers().size(), net.getLayers().size());
  // Its context refers to its own circuit and to itself.
  EXPECT_EQ(&loaded->getNeuralNetContext().getNeuralNet(), loaded.get());
  // Addresses are compared, since a reference to some equal circuit elsewhere would pass a
  // comparison of contents.
  EXPECT_EQ(&loaded->getNeuralNetContext().getTensorCircuit(), &loaded->getTensorCircuit());
  expectMatchesPlain(*loaded, *plain, samples({3, 2}));
}

TEST_F(NeuralNetInferenceTest, SavedLayerIndexesMustBeTheCircuitsOwn)
{
  auto plain = plainOf(denseSquareOnnx());
  NeuralNet net(*he);
  const string good = encryptAndSave(net, *plain);
  // The three indexes follow the header and the part every model writes.
  // (Written as a checked section, as in the saved model: its length, then the part, whose nested objects go
  // without checksums of their own.)
  stringstream header, part;
  net.saveHeader(header);
  CheckedSection::write(part, "", [&](ostream& o) { net.HeModel::saveImpl(o); });
  // The last four bytes close the section written on its own here; in the saved model the indexes
  // stand in their place, hence the - 4.
  const size_t at = header.str().size() + part.str().size() - 4;
  // Reads four bytes stored lowest first, starting at the highest, so 03 00 00 00 gives 3. The
  // cast to unsigned char keeps a byte of 0x80 or more from filling the upper bits with ones.
  auto int32At = [&good](size_t pos) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b)
      v = (v << 8) | static_cast<unsigned char>(good[pos + b]);
    return static_cast<int32_t>(v);
  };
  const vector<int> indexes = {net.getInputLayerIndex(), net.getLeadingFirstLayerIndex(), net.getLastLayerIndex()};
  // Proves the offset before anything is forged; a wrong one would change other data, and the
  // refusals below would show nothing about the indexes.
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(int32At(at + 4 * k), indexes[k]);
  const int n = net.getTensorCircuit().getNumNodes();
  // n is one past the last node, while the last value is a real node but the wrong one: with n =
  // 4, index 3 becomes 0. A range check alone would let that through, so the load has to compare
  // with the circuit.
  for (int k = 0; k < 3; ++k)
    for (int value : {n, -1, 1000000, (indexes[k] + 1) % n}) {
      string forged = good;
      // Mirrors int32At, lowest byte first; as unsigned, -1 becomes four bytes of ff.
      for (int b = 0; b < 4; ++b)
        forged[at + 4 * k + b] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * b)) & 0xff);
      NeuralNet target(*he);
      // Changed bytes no longer match a checksum taken over them; resealing is there to let the
      // load get as far as the index.
      istringstream in(hetest::resealed(forged));
      EXPECT_THROW(target.load(in), runtime_error) << "index " << k << " = " << value;
      // Left unusable rather than half loaded; a sound load still goes in.
      EXPECT_FALSE(target.isInitialized());
      EncryptedData inputs(*he), outputs(*he);
      EXPECT_THROW(target.predict(outputs, inputs), runtime_error);
      istringstream again(good);
      target.load(again);
      EXPECT_EQ(target.getLastLayerIndex(), net.getLastLayerIndex());
    }
}

TEST_F(NeuralNetInferenceTest, InitialisationRefusals)
{
  auto plain = plainOf(denseSquareOnnx());
  {
    NeuralNet net(*he);
    TTShape layout({4, 2, 8});
    // A layout in a profile gives tile sizes only; one dimension that already has an original size
    // is enough for a refusal.
    layout.getDim(0).setOriginalSize(4);
    HeProfile p = profileFor(net, *plain, "regular_3D", layout);
    EXPECT_THROW(net.encodeEncrypt(*plain, p), invalid_argument);
  }
  {
    // This changes the plain model that both blocks share, so it has to come after the first one.
    plain->getNeuralNetConfig().setExtraLowMemory(true);
    NeuralNet net(*he);
    EXPECT_EQ(errorOf([&] { net.encodeEncrypt(*plain, profileFor(net, *plain, "regular_3D", TTShape({4, 2, 8}))); }),
              "Extra low memory only supported for lazy encoding");
  }
}

TEST_F(NeuralNetInferenceTest, DebugModeKeepsPlainWeightsAndComparesLayers)
{
  auto plain = plainOf(denseSquareOnnx(), true);
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, profileFor(net, *plain, "regular_3D", TTShape({4, 2, 8})));
  // Debug mode turns both flags round compared with an ordinary run: the plain weights stay and
  // the clearing is left out.
  EXPECT_TRUE(net.getTensorCircuit().hasFlags({"plain_weights"}));
  EXPECT_FALSE(net.getTensorCircuit().hasFlags({"confidential_info_cleared"}));
  net.setPlainModelForDebug(plain);
  expectMatchesPlain(net, *plain, samples({2, 2}));
}

TEST_F(NeuralNetInferenceTest, ConvolutionNetworkByImageColumns)
{
  // With several filters the convolution's (position, filter) output must meet the dense weights of a
  // channels-first model, which are laid out as (filter, row, column).
  for (int filters : {1, 2}) {
    auto plain = plainOf(convOnnx(2, 1, 0, filters));
    NeuralNet net(*he);
    vector<string> names;
    for (const ModelMode& m : net.getModelModes(*plain))
      names.push_back(m.name);
    EXPECT_EQ(names, (vector<string>{"regular_5D", "conv_inter_ext_size_plan_5D",
                                     "conv_internal_stride_flattening_5D", "conv_image_to_col"}));
    net.encodeEncrypt(*plain, profileFor(net, *plain, "conv_image_to_col", TTShape({4, 4, 4})));
    ASSERT_TRUE(net.isInitialized()) << filters;
    expectMatchesPlain(net, *plain, samples({2, 1, 4, 4}));
  }
}

TEST_F(NeuralNetInferenceTest, ConvolutionNetworkInterleaved)
{
  auto plain = plainOf(convOnnx());
  for (const char* mode : {"regular_5D", "conv_inter_ext_size_plan_5D", "conv_internal_stride_flattening_5D"}) {
    NeuralNet net(*he);
    net.encodeEncrypt(*plain, profileFor(net, *plain, mode, TTShape({1, 2, 2, 4, 4})));
    ASSERT_TRUE(net.isInitialized()) << mode;
    expectMatchesPlain(net, *plain, samples({2, 1, 4, 4}));
  }
}

TEST_F(NeuralNetInferenceTest, VerbosePassTimesLayersByType)
{
  auto plain = plainOf(denseSquareOnnx());
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, profileFor(net, *plain, "regular_3D", TTShape({4, 2, 8})));
  ModelIoEncoder encoder(net);
  EncryptedData inputs(*he), outputs(*he);
  encoder.encodeEncrypt(inputs, {samples({2, 2})});

  // Verbosity and the timing flag are global, so the destructor resets them even when an assertion
  // or exception ends the test early; later tests would otherwise run with the changed settings.
  struct Restore
  {
    ~Restore()
    {
      NeuralNetConfig::verbosity = 0;
      ulvarixInternalFlags().timeEachTcNodeSeparately = true;
    }
  } restore;
  for (bool timeEach : {true, false}) {
    NeuralNetConfig::verbosity = 1;
    ulvarixInternalFlags().timeEachTcNodeSeparately = timeEach;
    testing::internal::CaptureStdout();
    net.predict(outputs, inputs);
    string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Layer type Fully_Connected") != string::npos, timeEach) << out;
    EXPECT_EQ(out.find("Layer type Polynomial") != string::npos, timeEach);
  }

  testing::internal::CaptureStdout();
  // The shares are of the sum 30 + 10 = 40: 10 / 40 is 25% and 30 / 40 is 75%.
  net.printTimeEstimationPerLayerType({{FULLY_CONNECTED_NODE, 30}, {NODE_POLYNOMIAL, 10}}, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nEstimated times (ms) per layer type:\nPolynomial: 10 (25%)\nFully_Connected: 30 (75%)\n");
}

TEST_F(NeuralNetInferenceTest, EncoderAndResources)
{
  auto plain = plainOf(denseSquareOnnx());
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, profileFor(net, *plain, "regular_3D", TTShape({4, 2, 8})));

  EXPECT_FALSE(net.getUsedTiles().empty());
  EXPECT_NE(dynamic_pointer_cast<NeuralNetIoEncoderImpl>(net.createIoEncoderImpl()), nullptr);
  // The flag follows the mode: off for the regular one here, on for conv_image_to_col below.
  EXPECT_FALSE(dynamic_pointer_cast<NeuralNetIoEncoderImpl>(net.createIoEncoderImpl())->getImageToColEnabled());

  auto convPlain = plainOf(convOnnx(2, 1, 0, 1));
  NeuralNet conv(*he);
  conv.encodeEncrypt(*convPlain, profileFor(conv, *convPlain, "conv_image_to_col", TTShape({4, 4, 4})));
  EXPECT_TRUE(dynamic_pointer_cast<NeuralNetIoEncoderImpl>(conv.createIoEncoderImpl())->getImageToColEnabled());
}

TEST_F(NeuralNetInferenceTest, NoFeasiblePlanLeavesTheModelUninitialised)
{
  // Two branches reach the addition through different strides, so no external sizes suit both.
  OnnxBuilder o;
  // ya comes from one step of stride 2, yc from two 2x2 kernels of stride 1 that take 4 rows to 3
  // and then 2. Both arrive as 2x2, so the addition itself is valid and only the plan fails.
  o.input("x", {-1, 1, 4, 4});
  o.init("a", {1, 1, 1, 1}, {1}).init("b", {1, 1, 2, 2}, {1, 1, 1, 1}).init("c", {1, 1, 2, 2}, {1, 1, 1, 1});
  auto& ca = o.node("Conv", {"x", "a"}, {"ya"}, "ca");
  attrInts(ca, "kernel_shape", {1, 1});
  attrInts(ca, "strides", {2, 2});
  attrInts(o.node("Conv", {"x", "b"}, {"yb"}, "cb"), "kernel_shape", {2, 2});
  attrInts(o.node("Conv", {"yb", "c"}, {"yc"}, "cc"), "kernel_shape", {2, 2});
  o.node("Add", {"ya", "yc"}, {"y"}, "add");
  auto plain = plainOf(o.bytes());
  NeuralNet net(*he);
  // No exception is expected here: a plan that cannot be found shows only in isInitialized, which
  // a caller has to ask.
  net.encodeEncrypt(*plain, profileFor(net, *plain, "conv_inter_ext_size_plan_5D", TTShape({1, 2, 2, 4, 4})));
  EXPECT_FALSE(net.isInitialized());
}

TEST_F(NeuralNetInferenceTest, DecryptDecodeGivesBackThePlainWeights)
{
  auto expectSameWeights = [](const TcNode& got, const TcNode& want) {
    ASSERT_EQ(got.getPlainWeights().size(), want.getPlainWeights().size()) << want.name;
    for (size_t k = 0; k < want.getPlainWeights().size(); ++k) {
      vector<double> a = got.getPlainWeights()[k].getFlattened(false), b = want.getPlainWeights()[k].getFlattened(false);
      ASSERT_EQ(a.size(), b.size()) << want.name << " " << k;
      for (size_t e = 0; e < a.size(); ++e)
        EXPECT_NEAR(a[e], b[e], 1e-4) << want.name << " " << k << " " << e;
    }
  };
  // The return type is spelled out because the lambda would otherwise return a copy of the node.
  // An unknown name throws, as there is no node to refer to.
  auto nodeNamed = [](const TensorCircuit& tc, const string& name) -> const TcNode& {
    for (int i = 0; i < tc.getNumNodes(); ++i)
      if (tc.getNode(i).name == name)
        return tc.getNode(i);
    throw out_of_range("no node " + name);
  };

  // The whole network decodes.
  auto plain = plainOf(denseSquareOnnx());
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, profileFor(net, *plain, "regular_3D", TTShape({4, 2, 8})));
  auto decoded = dynamic_pointer_cast<NeuralNetPlain>(net.decryptDecode());
  ASSERT_NE(decoded, nullptr);
  for (const char* name : {"fc1", "fc2"})
    expectSameWeights(nodeNamed(decoded->getTensorCircuit(), name), nodeNamed(plain->getTensorCircuit(), name));

  // After an image-to-column convolution the dense weights come back in the model's channels-first order.
  auto convPlain = plainOf(convOnnx(2, 1, 0, 2));
  NeuralNet conv(*he);
  conv.encodeEncrypt(*convPlain, profileFor(conv, *convPlain, "conv_image_to_col", TTShape({4, 4, 4})));
  int fcIndex = -1;
  // An entry without a layer is skipped; with several matches the last one stays.
  for (int i = 0; i < static_cast<int>(conv.getLayers().size()); ++i)
    if (conv.getLayers()[i] && conv.getLayers()[i]->getTcNode().getType() == FULLY_CONNECTED_NODE)
      fcIndex = i;
  ASSERT_GE(fcIndex, 0);
  const TcNode& fc = conv.getLayers()[fcIndex]->getTcNode();
  FcNode copy;
  // The shapes are set before decryptDecode fills the node: 8 weights, for 2 filters at 4
  // positions each, and one bias.
  copy.setPlainWeightShape(0, {8, 1});
  copy.setPlainWeightShape(1, {1});
  conv.getLayers()[fcIndex]->decryptDecode(copy);
  copy.name = fc.name;
  expectSameWeights(copy, nodeNamed(convPlain->getTensorCircuit(), "fc"));
}
