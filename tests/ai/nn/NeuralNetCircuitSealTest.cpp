#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ai/ModelIoEncoder.h"
#include "ai/ModelLoaders.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/NnTestNetworks.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/EncryptedData.h"

using namespace std;
using namespace ulvarix;

namespace {

// The network of denseSquareOnnx in the clear.
double denseSquare(double x0, double x1)
{
  const double w1[2][3] = {{1, 0, -1}, {0.5, 1, 2}}, b1[3] = {0, 0.1, 0.2}, w2[3] = {1, -1, 0.5};
  double y = 0.3;
  for (int j = 0; j < 3; ++j) {
    double h = x0 * w1[0][j] + x1 * w1[1][j] + b1[j];
    y += h * h * w2[j];
  }
  return y;
}

// Encrypts the network for a circuit replay under the given strategy, and hands back what a server loads
// from the owner's saved model.
shared_ptr<HeModel> encryptSaveAndLoad(const HeContext& he, const NeuralNetPlain& plain, const HeProfile& base,
                                       const string& strategy)
{
  NeuralNet net(he);
  HeProfile profile = base;
  profile.circuitOptimization = true;
  profile.circuitSchedulingStrategy = strategy;
  profile.circuitNumThreads = 2;
  net.encodeEncrypt(plain, profile);
  EXPECT_TRUE(net.getIsCircuitOptimization());
  stringstream saved;
  net.save(saved);
  shared_ptr<HeModel> loaded = loadHeModel(he, saved);
  EXPECT_TRUE(loaded->getIsCircuitOptimization());
  return loaded;
}

// A network with encrypted weights, replayed as an optimised circuit under real CKKS: the weights are
// circuit inputs that every run reads again. The server runs the model the owner saved.
TEST(NeuralNetCircuitSealTest, SavedEncryptedWeightsServeManyPredictionsUnderEveryScheduler)
{
  const int slots = 512;
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 6, 40, 10);
  SealCkksContext he;
  he.init(req);
  auto plain = make_shared<NeuralNetPlain>();
  plain->init(PlainModelHyperParams(), {make_shared<istringstream>(denseSquareOnnx())}, {"model.onnx"});
  HeProfile profile = HeProfile::createForTest(req, TTShape({4, 2, slots / 8}), "regular_3D", 2, true, false, NONE,
                                               false, "SEAL_CKKS");

  // Every strategy that runs on processors alone: "gpu_mem" places the layers on GPUs and
  // "mtiles_on_cpu" runs all but the plaintext builds on one.
  for (const string strategy : {"", "heft", "emb", "dev_pres"}) {
    SCOPED_TRACE("strategy '" + strategy + "'");
    shared_ptr<HeModel> net = encryptSaveAndLoad(he, *plain, profile, strategy);
    ModelIoEncoder encoder(*net);
    for (int run = 0; run < 3; ++run) {
      auto in = make_shared<DoubleTensor>(vector<int>{5, 2});
      for (int s = 0; s < 5; ++s)
        for (int c = 0; c < 2; ++c)
          in->at(s, c) = sin(1.7 * s + 0.9 * c + run);
      EncryptedData inputs(he), outputs(he);
      encoder.encodeEncrypt(inputs, {in});
      net->predict(outputs, inputs);
      vector<double> got = encoder.decryptDecodeOutput(outputs)->getFlattened(false);
      ASSERT_EQ(got.size(), 5u);
      for (int s = 0; s < 5; ++s)
        EXPECT_NEAR(got[s], denseSquare(in->at(s, 0), in->at(s, 1)), 1e-3) << "run " << run << ", sample " << s;
    }
  }
}

TEST(NeuralNetCircuitSealTest, SavedConvolutionNetworkLoadsAndPredicts)
{
  const int slots = 512;
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 6, 40, 10);
  SealCkksContext he;
  he.init(req);
  auto plain = make_shared<NeuralNetPlain>();
  plain->init(PlainModelHyperParams(), {make_shared<istringstream>(convOnnx())}, {"model.onnx"});
  HeProfile profile = HeProfile::createForTest(req, TTShape({4, 4, slots / 16}), "conv_image_to_col", 2, true, false,
                                               NONE, false, "SEAL_CKKS");
  auto in = make_shared<DoubleTensor>(vector<int>{3, 1, 4, 4});
  in->initRandom(-1, 1, 0);
  vector<double> expected = plain->predict({in}).at(0)->getFlattened(false);
  for (const string strategy : {"", "heft"}) {
    SCOPED_TRACE("strategy '" + strategy + "'");
    shared_ptr<HeModel> net = encryptSaveAndLoad(he, *plain, profile, strategy);
    ModelIoEncoder encoder(*net);
    EncryptedData inputs(he), outputs(he);
    encoder.encodeEncrypt(inputs, {in});
    net->predict(outputs, inputs);
    vector<double> got = encoder.decryptDecodeOutput(outputs)->getFlattened(false);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected[i], 1e-3) << i;
  }
}

} // namespace
