/*
 * Runs the encrypted logistic regression on a mockup context and holds it against the plain model
 * for prediction, training, saving and the switch from training to prediction. The usual path is
 * to build a plain model, encode it under a profile, create the encoder from the encoded model,
 * encrypt the inputs with it, run the model and decode the result. When a test drives training by
 * hand, it calls fitImpl per batch and then fitEnd before decoding. Objects that work together
 * must be built on the same context. Tolerances are absolute and leave room for the approximate
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ai/EncryptedPredict.h"
#include "ai/ModelIoEncoder.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/LoadUtils.h"
#include "math/EncryptedBatch.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"

using namespace std;
using namespace ulvarix;

namespace {

class LogisticRegressionTest : public ::testing::Test
{
protected:
  // The first argument gives 32 slots, so tile layouts in these tests multiply to 32, such as 4 *
  // 1 * 8, 8 * 1 * 4 or 32 * 1.
  HeConfigRequirement req = HeConfigRequirement::insecure(32, 40, 40, 20);
  shared_ptr<MockupContext> he = make_shared<MockupContext>();

  void SetUp() override { he->init(req); }

  // Builds the profile from the fixture's own requirement, so it suits models on the fixture's
  // context and not on a context set up differently.
  HeProfile profile(const TTShape& layout, const string& mode, bool encrypted = true)
  {
    return HeProfile::createForTest(req, layout, mode, -1, encrypted, false, NONE, false, "SEAL_CKKS");
  }

  // The weights cycle through -0.6, -0.3, 0, 0.3 and 0.6, with seed shifting the start, and the
  // bias is 0.2. A trainable model therefore starts from known nonzero values, not from zeros.
  static shared_ptr<LogisticRegressionPlain> plain(LRActivationType act, int n, bool trainable = false, int seed = 0)
  {
    PlainModelHyperParams hp;
    hp.logisticRegressionActivation = act;
    hp.numberOfFeatures = n;
    hp.trainable = trainable;
    auto m = make_shared<LogisticRegressionPlain>();
    DoubleTensor w({n, 1, 1});
    for (int i = 0; i < n; ++i)
      w.at(i, 0, 0) = 0.3 * ((i + seed) % 5) - 0.6;
    m->initFromTensor(hp, w, 0.2);
    return m;
  }

  // Values are repeatable and lie between -0.5 and about 0.41 before scaling. For b = 1 and f = 2,
  // (7 + 6) % 11 = 2 gives 2 / 11 - 0.5 = -0.318. Small inputs keep the logits in the range where
  // the sigmoid polynomials are meaningful.
  static shared_ptr<DoubleTensor> samples(int batch, int n, double scale = 1)
  {
    auto t = make_shared<DoubleTensor>(vector<int>{batch, n});
    for (int b = 0; b < batch; ++b)
      for (int f = 0; f < n; ++f)
        t->at(b, f) = scale * (((b * 7 + f * 3) % 11) / 11.0 - 0.5);
    return t;
  }

  /// Encrypts the samples by the model's encoder, predicts per batch and decodes.
  shared_ptr<const DoubleTensor> predict(const LogisticRegression& model, shared_ptr<const DoubleTensor> x)
  {
    // A fresh encoder is taken from the model on each call, so the inputs are packed for the mode
    // the model is in at that moment.
    return predictByBatches(*he, model, *model.createModelIoEncoder(), x);
  }
};

void expectNear(const DoubleTensor& actual, const DoubleTensor& expected, double eps)
{
  // On a shape mismatch this returns from the helper before the loop can read beyond the shorter
  // vector; the calling test itself goes on.
  ASSERT_EQ(actual.getShape(), expected.getShape());
  vector<double> a = actual.getFlattened(true);
  vector<double> e = expected.getFlattened(true);
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_NEAR(a[i], e[i], eps) << i;
}

} // namespace

TEST_F(LogisticRegressionTest, PredictsLikeThePlainModel)
{
  for (LRActivationType act : {LRActivationType::NONE, LRActivationType::SIGMOID_POLY_3,
                               LRActivationType::SIGMOID_POLY_7, LRActivationType::SIGMOID_POLY_9}) {
    for (bool encrypted : {true, false}) {
      auto p = plain(act, 10);
      // The plain model hands out a matching encrypted model through a base type, so a cast is
      // needed to reach the concrete one.
      auto model = dynamic_pointer_cast<LogisticRegression>(p->getEmptyHeModel(*he));
      if (encrypted)
        model->encodeEncrypt(*p, profile(TTShape({4, 1, 8}), "DEFAULT"));
      else
        model->encode(*p, profile(TTShape({4, 1, 8}), "DEFAULT", false));
      // Thirteen samples exceed the eight sample slots of a tile and ten features exceed the four
      // feature slots, so both dimensions are split and end in partly filled tiles.
      auto x = samples(13, 10);
      expectNear(*predict(*model, x), *p->predict({x})[0], 1e-4);
    }
  }
  auto p = plain(LRActivationType::NONE, 10);
  LogisticRegression model(*he);
  model.encodeEncrypt(*p, profile(TTShape({4, 1, 8}), "DEFAULT"));
  // Ten weights over tiles of four features take three tiles; the bias one.
  map<int, int> used = model.getUsedTiles();
  int total = 0;
  for (auto& e : used)
    total += e.second;
  EXPECT_EQ(total, 4);
}

TEST_F(LogisticRegressionTest, SignActivationGivesZeroOrOne)
{
  auto p = plain(LRActivationType::SIGN, 1);
  DoubleTensor w({1, 1, 1});
  // With a zero bias, inputs 1 and -1 give logits of 1000 and -1000, far enough from zero for a
  // smooth step to come close to its end values.
  w.at(0, 0, 0) = 1000;
  p->initFromTensor(PlainModelHyperParams(), w, 0);
  LogisticRegression model(*he);
  model.encodeEncrypt(*p, profile(TTShape({4, 1, 8}), "DEFAULT"));
  auto x = make_shared<DoubleTensor>(vector<int>{2, 1});
  x->at(0, 0) = 1;
  x->at(1, 0) = -1;
  auto out = predict(model, x);
  EXPECT_NEAR(out->at(0, 0), 1, 0.05);
  EXPECT_NEAR(out->at(1, 0), 0, 0.05);
}

TEST_F(LogisticRegressionTest, RefusesBadLayouts)
{
  auto p = plain(LRActivationType::NONE, 3);
  LogisticRegression twoDims(*he);
  // The weights have three dimensions, {3, 1, 1}, so a layout of two cannot hold them.
  EXPECT_THROW(twoDims.encodeEncrypt(*p, profile(TTShape({4, 8}), "DEFAULT")), invalid_argument);
  TTShape complete({4, 1, 8});
  // Fixing an original size on one dimension turns the layout into a description of a particular
  // tensor, whereas the model expects to fill in the sizes itself.
  complete.getDim(0).setOriginalSize(4, false);
  LogisticRegression completeDim(*he);
  try {
    completeDim.encodeEncrypt(*p, profile(complete, "DEFAULT"));
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Tile layout is expected to be incomplete");
  }
}

TEST_F(LogisticRegressionTest, GradientDescentMatchesPlainTraining)
{
  // Eight samples fill the first tile dimension exactly, which is why the encoder yields a single
  // batch. The three features sit in the last dimension, of size four.
  const int n = 3, batch = 8;
  auto p = plain(LRActivationType::SIGMOID_POLY_3, n, true);
  PlainModelHyperParams hp = p->getHyperParams();
  auto x = samples(batch, n, 2);
  auto y = make_shared<DoubleTensor>(vector<int>{batch, 1});
  for (int b = 0; b < batch; ++b)
    y->at(b, 0) = b % 2;

  LogisticRegression model(*he);
  model.encodeEncrypt(*p, profile(TTShape({8, 1, 4}), "FITMODE"));
  EXPECT_EQ(model.getFeaturesDim(), 2);
  auto encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  encoder->encodeEncrypt(in, {x, y});
  ASSERT_EQ(in.getNumBatches(), 1u);
  // Passing the same batch twice by hand stands for two epochs, and the plain model below is set
  // to two epochs to match.
  for (int epoch = 0; epoch < 2; ++epoch)
    model.fitImpl(in.getBatch(0).getItems());
  model.fitEnd();

  LogisticRegressionPlain reference;
  // The weights of p are still the starting values, since training changed the encrypted model and
  // not p.
  reference.initFromTensor(hp, p->getWeights(), p->getBias().at(0, 0, 0));
  PlainModelHyperParams fitHp = hp;
  fitHp.fitHyperParams.numberOfEpochs = 2;
  LogisticRegressionPlain trained;
  trained.initFromTensor(fitHp, p->getWeights(), p->getBias().at(0, 0, 0));
  trained.fit({x, y});

  auto decoded = dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->getActivation(), LRActivationType::SIGMOID_POLY_3);
  expectNear(decoded->getWeights(), trained.getWeights(), 1e-4);
  EXPECT_NEAR(decoded->getBias().at(0, 0, 0), trained.getBias().at(0, 0, 0), 1e-4);
  EXPECT_EQ(model.getEncryptedInternals().getNumItems(), 2u);

  try {
    // This context lacks the bootstrapping settings that TrainedModelSwitchesToPredictMode turns
    // on, and the switch after training is expected to throw.
    model.switchToPredictMode();
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_STREQ(e.what(), "switchToPredictMode: unable to switch between fit and predict mode ");
  }
}

TEST_F(LogisticRegressionTest, ClosedFormLinearFit)
{
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = LRActivationType::NONE;
  hp.trainable = true;
  hp.numberOfFeatures = 1;
  // These bounds state the range of x to the estimator, and the samples below span it exactly,
  // from 0 / 31 to 31 / 31.
  hp.linearRegressionMinX = 0;
  hp.linearRegressionMaxX = 1;
  LogisticRegressionPlain p;
  p.init(hp, {}, {});
  // The rest of the test is meaningful just for the closed-form path, so it stops here if the
  // settings select gradient descent.
  ASSERT_TRUE(p.isLinearRegressionFitByEstimator());

  LogisticRegression model(*he);
  model.encodeEncrypt(p, profile(TTShape({32, 1}), "FITMODE"));
  // The estimator needs no starting weights, so encoding the model produces no tiles.
  EXPECT_TRUE(model.getUsedTiles().empty());
  auto x = make_shared<DoubleTensor>(vector<int>{32, 1});
  auto y = make_shared<DoubleTensor>(vector<int>{32, 1});
  for (int i = 0; i < 32; ++i) {
    x->at(i, 0) = i / 31.0;
    // The points lie exactly on a line of slope 3 and intercept 2, so any deviation in the result
    // comes from the computation and not from the data.
    y->at(i, 0) = 2 + 3 * x->at(i, 0);
  }
  auto encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  encoder->encodeEncrypt(in, {x, y});
  for (size_t i = 0; i < in.getNumBatches(); ++i)
    model.fitImpl(in.getBatch(i).getItems());
  // Before the end nothing is packed, and a save carries no tile tensors.
  stringstream early;
  model.save(early);
  auto earlyLoaded = loadSaveableAs<LogisticRegression>(*he, early);
  EXPECT_TRUE(earlyLoaded->getUsedTiles().empty());

  // The weight and bias become available at this step, so decoding has to come after it.
  model.fitEnd();
  auto decoded = dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  EXPECT_NEAR(decoded->getWeights().getFlattened(true).at(0), 3, 0.05);
  EXPECT_NEAR(decoded->getBias().at(0, 0, 0), 2, 0.05);
}

TEST_F(LogisticRegressionTest, SaveAndLoadKeepPredictions)
{
  auto p = plain(LRActivationType::SIGMOID_POLY_9, 5);
  LogisticRegression model(*he);
  model.encodeEncrypt(*p, profile(TTShape({4, 1, 8}), "DEFAULT"));
  stringstream buf;
  model.save(buf);
  auto loaded = loadSaveableAs<LogisticRegression>(*he, buf);
  EXPECT_EQ(loaded->getNumFeatures(), 5);
  EXPECT_EQ(loaded->getActivation(), LRActivationType::SIGMOID_POLY_9);
  auto x = samples(6, 5);
  // Both sides are encrypted models with the same weights, so the tolerance can be far tighter
  // than the 1e-4 used against the plain model.
  expectNear(*predict(*loaded, x), *predict(model, x), 1e-9);

  // str() returns the whole buffer even though loading has already read from it. Half of it must
  // make loading fail, with the exception type left open.
  stringstream truncated(buf.str().substr(0, buf.str().size() / 2));
  EXPECT_ANY_THROW(loadSaveableAs<LogisticRegression>(*he, truncated));
}

TEST_F(LogisticRegressionTest, TrainedModelSwitchesToPredictMode)
{
  // Same sizes as the fixture's requirement, but with bootstrapping enabled. It needs a context of
  // its own, and the model, inputs and outputs below must all use that one.
  HeConfigRequirement bootReq = HeConfigRequirement::insecure(32, 40, 40, 20);
  bootReq.bootstrappable = true;
  bootReq.automaticBootstrapping = true;
  BootstrapConfig bs;
  bs.minChainIndexForBootstrapping = 2;
  bs.targetChainIndex = 30;
  bootReq.bootstrapConfig = bs;
  auto boot = make_shared<MockupContext>();
  boot->init(bootReq);

  const int n = 3, batch = 8;
  auto p = plain(LRActivationType::SIGMOID_POLY_3, n, true);
  LogisticRegression model(*boot);
  // The profile is created directly because the fixture's helper would use the requirement without
  // bootstrapping.
  model.encodeEncrypt(*p, HeProfile::createForTest(bootReq, TTShape({8, 1, 4}), "FITMODE", -1, true, false, NONE,
                                                   false, "SEAL_CKKS"));
  auto x = samples(batch, n, 2);
  auto y = make_shared<DoubleTensor>(vector<int>{batch, 1});
  for (int b = 0; b < batch; ++b)
    y->at(b, 0) = b % 2;
  EncryptedData in(*boot);
  model.createModelIoEncoder()->encodeEncrypt(in, {x, y});
  model.fitImpl(in.getBatch(0).getItems());
  // Training is closed before the switch, so the model enters predict mode with its final weights.
  model.fitEnd();

  LogisticRegressionPlain trained;
  trained.initFromTensor(p->getHyperParams(), p->getWeights(), p->getBias().at(0, 0, 0));
  trained.fit({x, y});

  model.switchToPredictMode();
  EXPECT_FALSE(model.isFitMode());
  EXPECT_EQ(model.getMode().name, "DEFAULT");
  // The internals can be read in fit mode, as GradientDescentMatchesPlainTraining does, but no
  // longer after the switch.
  EXPECT_THROW(model.getEncryptedInternals(), runtime_error);
  // A new encoder is needed after the switch: the training one packed samples together with
  // labels, while this one takes the samples alone.
  auto encoder = model.createModelIoEncoder();
  EncryptedData predictIn(*boot);
  encoder->encodeEncrypt(predictIn, {x});
  EncryptedData out(*boot);
  for (size_t i = 0; i < predictIn.getNumBatches(); ++i) {
    EncryptedBatch outBatch(*boot);
    outBatch.addItems(model.predictImpl(predictIn.getBatch(i).getItems()));
    out.addBatch(outBatch);
  }
  // The reference is a plain model for prediction, with the trained weights but without the
  // training settings.
  PlainModelHyperParams predictHp;
  predictHp.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
  LogisticRegressionPlain reference;
  reference.initFromTensor(predictHp, trained.getWeights(), trained.getBias().at(0, 0, 0));
  expectNear(*encoder->decryptDecodeOutput(out), *reference.predict({x})[0], 1e-4);
}

TEST_F(LogisticRegressionTest, TrainingRunThroughFit)
{
  const int n = 3, batch = 8;
  auto p = plain(LRActivationType::SIGMOID_POLY_3, n, true);
  PlainModelHyperParams hp = p->getHyperParams();
  // The epoch count is set before encoding, because fit takes it from the model's own settings
  // instead of being called once per epoch.
  hp.fitHyperParams.numberOfEpochs = 2;
  auto start = make_shared<LogisticRegressionPlain>();
  start->initFromTensor(hp, p->getWeights(), p->getBias().at(0, 0, 0));
  auto x = samples(batch, n, 2);
  auto y = make_shared<DoubleTensor>(vector<int>{batch, 1});
  for (int b = 0; b < batch; ++b)
    y->at(b, 0) = b % 2;

  LogisticRegression model(*he);
  model.encodeEncrypt(*start, profile(TTShape({8, 1, 4}), "FITMODE"));
  auto encoder = model.createModelIoEncoder();
  EncryptedData in(*he);
  encoder->encodeEncrypt(in, {x, y});
  // One call runs the whole training, and the result is decoded below without a separate fitEnd,
  // unlike in the tests that call fitImpl themselves.
  model.fit(in);

  LogisticRegressionPlain trained;
  trained.initFromTensor(hp, p->getWeights(), p->getBias().at(0, 0, 0));
  trained.fit({x, y});
  // Both epochs ran: the weights moved away from where they started.
  EXPECT_GT(std::abs(trained.getBias().at(0, 0, 0) - p->getBias().at(0, 0, 0)), 1e-3);
  auto decoded = dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
  ASSERT_TRUE(decoded);
  expectNear(decoded->getWeights(), trained.getWeights(), 1e-4);
  EXPECT_NEAR(decoded->getBias().at(0, 0, 0), trained.getBias().at(0, 0, 0), 1e-4);
}
