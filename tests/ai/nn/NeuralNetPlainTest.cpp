/*
 * Exercises a plaintext neural network from import to prediction and training, using models small
 * enough to check by hand. The helpers build ONNX bytes or a Keras JSON string in memory and wrap
 * them as streams, which go to init with file names whose extensions select the importer. After a
 * successful init the tests read the resulting circuit, predict or fit, and compare with
 * hand-computed values. The failure tests pin error texts and check that a failed init leaves an
 * empty model that can be initialised again. Only the HDF5 test writes real files, since it needs
 * a weights file to load.
 */
#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <cstdio>
#include <fstream>

#include "ai/PlainTensorMetadata.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/OnnxTestUtils.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "hebase/utils/Assert.h"

using namespace std;
using namespace ulvarix;

namespace {

// x [N, 2] -> Gemm(W [2, 1], b [1]) -> y
string linearOnnx(const vector<float>& w = {1, 2}, float b = 0.5f)
{
  // The graph computes y = x0 * w0 + x1 * w1 + b, so with the defaults a row (1, 1) gives 1 + 2 +
  // 0.5 = 3.5. The -1 leaves the batch dimension open, which lets tests feed any number of rows.
  OnnxBuilder o;
  o.input("x", {-1, 2});
  o.init("W", {2, 1}, w).init("b", {1}, {b});
  o.node("Gemm", {"x", "W", "b"}, {"y"}, "fc");
  return o.bytes();
}

// The string stream keeps its own copy of the bytes, so passing a temporary such as linearOnnx()
// is fine.
shared_ptr<istream> streamOf(const string& s) { return make_shared<istringstream>(s); }

// Values are listed row by row with the last dimension varying fastest: shape {2, 2} with {1, 1,
// 0, 2} means the rows (1, 1) and (0, 2). The false passed here matches the false given to
// getFlattened, so inputs and results use the same order.
shared_ptr<const DoubleTensor> tensor(const vector<int>& shape, const vector<double>& values)
{
  auto t = make_shared<DoubleTensor>();
  t->init(shape, values, false);
  return t;
}

// One dense layer of one unit with a bias on two inputs, hence a [2, 1] kernel. The JSON holds no
// weights: they must come from an HDF5 file or be random. The layer name "dense" is also the group
// name used in the HDF5 test.
const string denseJson = R"({"class_name": "Sequential", "config": {"layers": [
  {"class_name": "InputLayer", "config": {"name": "in", "batch_input_shape": [null, 2]}},
  {"class_name": "Dense", "config": {"name": "dense", "units": 1, "use_bias": true}}]}})";

} // namespace

TEST(NeuralNetPlainTest, AcceptedFileCombinations)
{
  PlainModelHyperParams hp;
  PlainModelHyperParams random;
  random.initRandomWeights = true;
  struct Case
  {
    string name;
    PlainModelHyperParams hp;
    vector<string> names;
    string message;
  };
  // Each case breaks one rule on the number of files, their extensions or the random weights flag.
  // Messages are compared whole, so rewording one in the library means changing it here.
  vector<Case> cases = {
      {"none", hp, {}, "Neural network initialization takes at least one file/stream, none were given"},
      {"single json", hp, {"m.json"},
       "Neural network initialization from a single JSON file is supported only while initializing random weights, "
       "by setting the hyperparameters initRandomWeights flag to true."},
      {"csv", hp, {"m.csv"},
       "Neural network initialization from a single file: The provided file named m.csv has a name with invalid "
       "file extension. Extension must either be .json or .onnx"},
      {"two random", random, {"w.h5", "m.json"},
       "Neural network initialization from two files: cannot initialize random weights, Hyperparameters "
       "initRandomWeights flag was set to true"},
      {"two json", hp, {"a.json", "b.json"},
       "Neural network initialization from two files: The provided files named a.json and b.json have names with "
       "invalid file extensions. Extensions must be .h5 and .json"},
      {"three", hp, {"a.h5", "b.json", "c.onnx"},
       "Neural network initialization takes no more than two files/streams, 3 were given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vector<shared_ptr<istream>> streams;
    // One stream per name keeps the two lists the same length, so the refusal is about the
    // combination and not about a mismatch between them.
    for (size_t i = 0; i < c.names.size(); ++i)
      streams.push_back(streamOf(""));
    // A fresh network per case keeps one refusal from influencing the next.
    NeuralNetPlain nn;
    EXPECT_EQ(errorOf([&] { nn.init(c.hp, streams, c.names); }), c.message);
  }
}

TEST(NeuralNetPlainTest, OnnxPredictionAndMetadata)
{
  PlainModelHyperParams hp;
  NeuralNetPlain nn;
  nn.init(hp, {streamOf(linearOnnx())}, {"model.onnx"});
  EXPECT_TRUE(nn.getTensorCircuit().hasFlags({"init_arch", "plain_weights"}));
  // The rows are (1, 1), (0, 2) and (-1, 0), giving 1 + 2 + 0.5 = 3.5, 0 + 4 + 0.5 = 4.5 and -1 +
  // 0 + 0.5 = -0.5.
  auto out = nn.predict({tensor({3, 2}, {1, 1, 0, 2, -1, 0})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->getFlattened(false), (vector<double>{3.5, 4.5, -0.5}));

  vector<PlainTensorMetadata> meta = nn.getInputsPlainTensorMetadata();
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].getShape(), (vector<int>{-1, 2}));
  EXPECT_EQ(nn.getInputsBatchDim(), optional<int>(0));

  // Random weights from the same file stay within the requested range.
  PlainModelHyperParams rhp;
  rhp.initRandomWeights = true;
  rhp.minRandValue = 10;
  rhp.maxRandValue = 11;
  NeuralNetPlain r;
  r.init(rhp, {streamOf(linearOnnx())}, {"model.onnx"});
  // Node 0 is the input and node 1 the fully connected layer, whose weight 0 is W and weight 1 the
  // bias. The stored W is {1, 2}, outside [10, 11], so the check fails if the file's values are
  // kept.
  for (double v : r.getTensorCircuit().getNode(1).getPlainWeights().at(0).getFlattened(false)) {
    EXPECT_GE(v, 10);
    EXPECT_LE(v, 11);
  }

  // Identical networks compare equal; a changed weight does not.
  NeuralNetPlain same;
  same.init(hp, {streamOf(linearOnnx())}, {"model.onnx"});
  // The comparison reports on standard output, so capture has to start before the call. The two
  // tensors in the average are W and b.
  testing::internal::CaptureStdout();
  nn.compareWeights(same, true, 1e-9);
  string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("weight tensor #0 diff: 0"), string::npos);
  EXPECT_NE(printed.find("Average mse for 2 weight tensors: 0"), string::npos);
  NeuralNetPlain other;
  // The second weight is 3 instead of 2, a difference far above the 1e-9 tolerance, so the
  // comparison must throw even with its second argument false.
  other.init(hp, {streamOf(linearOnnx({1, 3}))}, {"model.onnx"});
  EXPECT_ANY_THROW(nn.compareWeights(other, false, 1e-9));
}

TEST(NeuralNetPlainTest, ImportFailuresAreNested)
{
  PlainModelHyperParams hp;
  NeuralNetPlain nn;
  // A plain try block is used because the exception object itself is needed to reach the one
  // nested in it.
  try {
    nn.init(hp, {streamOf("")}, {"model.onnx"});
    FAIL();
  } catch (const invalid_argument& e) {
    // The model given is the caller's: its refusal is a ValueError in Python.
    EXPECT_EQ(string(e.what()), "Neural network architecture initialization from ONNX failed: NN with a single "
                                "non-initializer input only is supported. Received NN with multiple inputs and no "
                                "non-initializer inputs");
    // rethrow_if_nested returns normally when nothing is nested, and the FAIL after it turns that
    // into a test failure.
    try {
      rethrow_if_nested(e);
      FAIL();
    } catch (const runtime_error& inner) {
      EXPECT_EQ(string(inner.what()).substr(0, 8), "NN with ");
    }
  }
  NeuralNetPlain missing;
  // The unopened ONNX file is reported with the bare message, while the JSON case below carries
  // the architecture prefix. The two expectations pin that difference.
  EXPECT_EQ(errorOf([&] { missing.initFromFiles(hp, {"/nonexistent/m.onnx"}); }),
            "Failed to open file /nonexistent/m.onnx");
  PlainModelHyperParams random;
  random.initRandomWeights = true;
  NeuralNetPlain json;
  EXPECT_EQ(errorOf([&] { json.initFromFiles(random, {"/nonexistent/m.json"}); }),
            "Neural network architecture initialization from JSON failed: Failed to open file /nonexistent/m.json");
  NeuralNetPlain h5;
  string msg = errorOf([&] { h5.init(hp, {streamOf("not hdf5"), streamOf(denseJson)}, {"w.h5", "m.json"}); });
  // Only the 49 characters of the prefix are compared, leaving the rest of the message free. The
  // JSON is valid, so this failure arises at the weights stage, after the architecture has been
  // accepted.
  EXPECT_EQ(msg.substr(0, 49), "Neural network loading weights from HDF5 failed: ");
  EXPECT_FALSE(h5.isInitialized());
}

TEST(NeuralNetPlainTest, FailedImportLeavesTheModelUninitialised)
{
  // The failure comes after the dense node was added to the circuit.
  OnnxBuilder o;
  o.input("x", {-1, 2});
  o.init("W", {2, 1}, {1, 2}).init("b", {1}, {0.5f});
  o.node("Gemm", {"x", "W", "b"}, {"h"}, "fc");
  o.node("ReduceSum", {"h"}, {"y"}, "rs");
  PlainModelHyperParams hp;
  // Verbose serves as a marker: it differs from the default, so later checks can tell whose
  // hyperparameters the network holds.
  hp.verbose = true;
  NeuralNetPlain nn;
  EXPECT_NE(errorOf([&] { nn.init(hp, {streamOf(o.bytes())}, {"model.onnx"}); })
                .find("ReduceSum node rs: Parsing axes for node rs"),
            string::npos);
  // A failed import has to roll back fully: predict refuses to run and the dense node already
  // added is gone. A leftover node would end up in the circuit built by the next init.
  EXPECT_FALSE(nn.isInitialized());
  EXPECT_EQ(errorOf([&] { nn.predict({tensor({1, 2}, {1, 1})}); }), "NeuralNetPlain has not been initialized yet");
  EXPECT_EQ(nn.getTensorCircuit().getNumNodes(), 0);

  // A second import with sound files succeeds, with the new hyperparameters, and predicts.
  nn.init(PlainModelHyperParams(), {streamOf(linearOnnx())}, {"model.onnx"});
  EXPECT_FALSE(nn.isVerbose());
  EXPECT_EQ(nn.predict({tensor({2, 2}, {1, 1, 0, 2})})[0]->getFlattened(false), (vector<double>{3.5, 4.5}));
  // Initialising an initialised model is refused and keeps it as it was.
  EXPECT_EQ(errorOf([&] { nn.init(hp, {streamOf(linearOnnx({5, 5}))}, {"model.onnx"}); }),
            "NeuralNetPlain has already been initialized");
  // Had the refused call taken effect, verbose would be true and the weights {5, 5} would give 5 +
  // 5 + 0.5 = 10.5 instead of 3.5.
  EXPECT_FALSE(nn.isVerbose());
  EXPECT_EQ(nn.predict({tensor({1, 2}, {1, 1})})[0]->getFlattened(false), (vector<double>{3.5}));

  // The same for a Keras architecture whose weights fail to load.
  PlainModelHyperParams random;
  random.initRandomWeights = true;
  NeuralNetPlain keras;
  EXPECT_NE(errorOf([&] { keras.init(hp, {streamOf("not hdf5"), streamOf(denseJson)}, {"w.h5", "m.json"}); }), "");
  EXPECT_FALSE(keras.isInitialized());
  keras.init(random, {streamOf(denseJson)}, {"m.json"});
  // The weights are random here, so only the output shape can be predicted.
  EXPECT_EQ(keras.predict({tensor({1, 2}, {1, 1})})[0]->getShape(), (vector<int>{1, 1}));
}

TEST(NeuralNetPlainTest, JsonWithHdf5Weights)
{
  const string path = "nn_plain_test_weights.h5";
  {
    // The inner scope closes the HDF5 file before the network opens it for reading.
    H5::H5File f(path, H5F_ACC_TRUNC);
    f.createGroup("dense");
    // Parents are created first, because HDF5 does not create missing intermediate groups by
    // default. The layer name appears twice in the path the weights are read from.
    f.createGroup("dense/dense");
    vector<hsize_t> kdims = {2, 1}, bdims = {1};
    vector<double> kernel = {2, -1}, bias = {0.25};
    H5::DataSpace ks(2, kdims.data()), bs(1, bdims.data());
    f.createDataSet("dense/dense/kernel:0", H5::PredType::NATIVE_DOUBLE, ks).write(kernel.data(), H5::PredType::NATIVE_DOUBLE);
    f.createDataSet("dense/dense/bias:0", H5::PredType::NATIVE_DOUBLE, bs).write(bias.data(), H5::PredType::NATIVE_DOUBLE);
  }
  const string jsonPath = "nn_plain_test_arch.json";
  {
    // Leaving this scope flushes and closes the JSON file before it is read back.
    ofstream out(jsonPath);
    out << denseJson;
  }
  PlainModelHyperParams hp;
  NeuralNetPlain nn;
  // The base sorts the files by extension.
  nn.initFromFiles(hp, {jsonPath, path});
  // With kernel (2, -1) and bias 0.25, the row (1, 1) gives 2 - 1 + 0.25 = 1.25 and (3, 2) gives 6
  // - 2 + 0.25 = 4.25. Swapped kernel entries would give different results.
  auto out = nn.predict({tensor({2, 2}, {1, 1, 3, 2})});
  EXPECT_EQ(out[0]->getFlattened(false), (vector<double>{1.25, 4.25}));
  // A Sequential input is synthesised from the batch input shape and named automatically.
  EXPECT_EQ(nn.getTensorCircuit().getNode(0).name, "Input_0_ulvarix_autonamed");
  remove(path.c_str());
  remove(jsonPath.c_str());

  PlainModelHyperParams random;
  random.initRandomWeights = true;
  NeuralNetPlain r;
  r.init(random, {streamOf(denseJson)}, {"m.json"});
  // With no weights file, the kernel shape follows from the architecture: two input features by
  // one unit.
  EXPECT_EQ(r.getTensorCircuit().getNode(1).getPlainWeights().at(0).getShape(), (vector<int>{2, 1}));
  EXPECT_TRUE(r.getTensorCircuit().getConfig().channelsLast);
}

TEST(NeuralNetPlainTest, TrainingStepsMatchGradientDescent)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.fitHyperParams.learningRate = 0.1;
  hp.fitHyperParams.numberOfEpochs = 1;
  NeuralNetPlain nn;
  nn.init(hp, {streamOf(linearOnnx({1, 2}, 0.5f))}, {"model.onnx"});
  vector<PlainTensorMetadata> meta = nn.getInputsPlainTensorMetadata();
  // A trainable network takes the labels as a second input, shaped like the output: open batch,
  // one value per sample.
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[1].getShape(), (vector<int>{-1, 1}));

  // Two samples, batch size 1: two plain SGD steps on (y - label)^2.
  vector<double> w = {1, 2};
  double b = 0.5;
  const vector<vector<double>> xs = {{1, 0}, {0, 1}};
  const vector<double> labels = {0, 1};
  for (size_t s = 0; s < xs.size(); ++s) {
    // Step one: y = 1.5, g = 3, so w0 becomes 0.7 and b 0.2. Step two: y = 2 + 0.2 = 2.2, g = 2.4,
    // so w1 becomes 1.76 and b -0.04. The second step uses the bias updated by the first, so a
    // single step over both samples would not match.
    double y = w[0] * xs[s][0] + w[1] * xs[s][1] + b;
    double g = 2 * (y - labels[s]);
    w[0] -= 0.1 * g * xs[s][0];
    w[1] -= 0.1 * g * xs[s][1];
    b -= 0.1 * g;
  }
  // Saving is switched on before fit so that the per-layer outputs and gradients can be inspected
  // afterwards.
  nn.setSaveLayersOutputs(true);
  nn.fit({tensor({2, 2}, {1, 0, 0, 1}), tensor({2, 1}, {0, 1})});
  const TcNode& fc = nn.getTensorCircuit().getNode(1);
  vector<double> gotW = fc.getPlainWeights().at(0).getFlattened(false);
  EXPECT_NEAR(gotW[0], w[0], 1e-9);
  EXPECT_NEAR(gotW[1], w[1], 1e-9);
  EXPECT_NEAR(fc.getPlainWeights().at(1).getFlattened(false).at(0), b, 1e-9);
  EXPECT_EQ(nn.getForwardLayersOutputs().size(), 2u);
  EXPECT_EQ(nn.getBackwardLayersInGradients().size(), 2u);
  // Entry 0 holds no gradients, and entry 1 holds a single tensor.
  EXPECT_TRUE(nn.getBackwardLayersInGradients()[0].empty());
  EXPECT_EQ(nn.getBackwardLayersInGradients()[1].size(), 1u);

  // Only the data tensor is passed; without labels a training call must be refused.
  EXPECT_THROW(nn.fitImpl({tensor({1, 2}, {1, 1})}), invalid_argument);
}

TEST(NeuralNetPlainTest, TrainingThroughUnsupportedBackwardAndTransformerHeads)
{
  OnnxBuilder o;
  o.input("x", {1, 1, 1, 1});
  o.init("W", {1, 1, 1, 1}, {2});
  auto& conv = o.node("Conv", {"x", "W"}, {"c"}, "conv");
  auto& ks = addAttr(conv, "kernel_shape", onnx::AttributeProto::INTS);
  // kernel_shape takes one entry per spatial dimension, so two ones describe a 1 x 1 kernel.
  ks.add_ints(1);
  ks.add_ints(1);
  // The reshape target has order 2. That gives the [1, 1] output the labels below match, and it is
  // what the attention head query rejects, since it expects order 3.
  o.init("shape", {2}, {1, 1});
  o.node("Reshape", {"c", "shape"}, {"r"}, "reshape");
  PlainModelHyperParams hp;
  hp.trainable = true;
  // The input declares a batch size of 1 instead of -1, and this flag goes with such a fixed size.
  hp.modelSpecifiedFixedBatchSize = true;
  NeuralNetPlain nn;
  nn.init(hp, {streamOf(o.bytes())}, {"m.onnx"});
  EXPECT_EQ(errorOf([&] { nn.getNumTransformerAttentionHeads(); }).substr(0, 50),
            "Expecting reshape to shapes of order 3. Got shape ");
  // Initialising this network as trainable succeeds; the unsupported backward step shows up only
  // when fit runs. The checks accept any node name after the prefix.
  string msg = errorOf([&] { nn.fit({tensor({1, 1, 1, 1}, {2}), tensor({1, 1}, {0})}); });
  EXPECT_EQ(msg.substr(0, 38), "Plain neural network backward pass of ");
  EXPECT_NE(msg.find("not implemented"), string::npos) << msg;
}
