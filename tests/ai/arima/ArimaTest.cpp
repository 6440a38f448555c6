#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ai/ModelIoEncoder.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/TestUtils.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/LoadUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

const int SLOTS = 64;

class ArimaTest : public ::testing::Test
{
protected:
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, 120, 40, 10);
  shared_ptr<MockupContext> he;

  void SetUp() override
  {
    he = make_shared<MockupContext>();
    he->init(req);
  }

  HeProfile profile(bool encrypted) const
  {
    return HeProfile::createForTest(req, TTShape({SLOTS, 1}), "Default", 0, encrypted, false, NONE, false,
                                    "SEAL_CKKS");
  }

  static shared_ptr<DoubleTensor> series(const vector<double>& values)
  {
    auto t = make_shared<DoubleTensor>();
    t->init(vector<int>{static_cast<int>(values.size()), 1}, values, false);
    return t;
  }

  static shared_ptr<ArimaPlain> predictor(int p, int d, vector<double> phi, double mu, double theta1, int numValues,
                                          double varw = NAN)
  {
    PlainModelHyperParams hp;
    hp.p = p;
    hp.d = d;
    hp.phi = phi;
    hp.mu = mu;
    hp.theta1 = theta1;
    hp.varw = varw;
    hp.numValuesUsedForPrediction = numValues;
    auto m = make_shared<ArimaPlain>();
    m->init(hp, {}, {});
    return m;
  }

  static shared_ptr<ArimaPlain> trainable(int p, int d, int numSamples)
  {
    PlainModelHyperParams hp;
    hp.p = p;
    hp.d = d;
    hp.trainable = true;
    hp.numSamples = numSamples;
    hp.numValuesUsedForPrediction = 1;
    auto m = make_shared<ArimaPlain>();
    m->init(hp, {}, {});
    return m;
  }

  double runPrediction(const Arima& model, const shared_ptr<DoubleTensor>& in) const
  {
    ModelIoEncoder encoder(model);
    EncryptedData data(*he);
    encoder.encodeEncrypt(data, {in});
    EncryptedBatch out(*he);
    for (const auto& t : model.predictImpl(data.getBatch(0).getItems()))
      out.addItem(t);
    EncryptedData outputs(*he);
    outputs.addBatch(out);
    auto res = encoder.decryptDecodeOutput(outputs);
    EXPECT_EQ(res->getShape(), vector<int>({1, 1}));
    return res->at(0, 0);
  }

  shared_ptr<CTileTensor> encryptSeries(const Arima& model, const vector<double>& values) const
  {
    ModelIoEncoder encoder(model);
    EncryptedData data(*he);
    encoder.encodeEncrypt(data, {series(values)});
    return make_shared<CTileTensor>(*data.getFirstItem());
  }
};

// The forecast of a series equals the plain forecast over its last values.
TEST_F(ArimaTest, PredictionMatchesPlain)
{
  vector<double> values = {0.3, 0.1, 0.5, 0.2, 0.7, 0.4, 0.6, 0.2, 0.3, 0.5, 0.1, 0.8};
  struct Case
  {
    int p, d;
    vector<double> phi;
    int numValues;
  };
  for (const Case& c : vector<Case>{{1, 0, {0.6}, 5}, {2, 0, {0.5, -0.3}, 6}, {1, 1, {0.4}, 6}, {2, 0, {0.5, 0.2}, 2}}) {
    auto plain = predictor(c.p, c.d, c.phi, 0.1, 0.35, c.numValues);
    vector<double> last(values.end() - c.numValues, values.end());
    double expected = plain->predict({series(last)}).at(0)->at(0, 0);
    for (bool encrypted : {true, false}) {
      SCOPED_TRACE(to_string(c.p) + " " + to_string(c.d) + " " + to_string(encrypted));
      Arima model(*he);
      if (encrypted)
        model.encodeEncrypt(*plain, profile(true));
      else
        model.encode(*plain, profile(false));
      EXPECT_NEAR(runPrediction(model, series(values)), expected, 1e-6);
      // No varw: p + 2 coefficient tiles.
      int count = 0;
      for (const auto& e : model.getUsedTiles())
        count += e.second;
      EXPECT_EQ(count, c.p + 2);
    }
  }
}

vector<double> armaSeries(double scale, int count = 32, double phi = 0.7);

TEST_F(ArimaTest, InitialisationAndInputChecks)
{
  // The framework refuses a trainable model without encryption before the model sees it.
  EXPECT_THROW(Arima(*he).encode(*trainable(1, 0, 40), profile(false)), runtime_error);
  Arima(*he).encodeEncrypt(*trainable(1, 0, SLOTS), profile(true));
  EXPECT_EQ(errorOf([&] { Arima(*he).encodeEncrypt(*trainable(1, 0, SLOTS + 1), profile(true)); }),
            "Arima training is supported only for time-series of size at most numSlots.");
  EXPECT_EQ(errorOf([&] { Arima(*he).encodeEncrypt(*predictor(1, 0, {0.5}, 0, 0, SLOTS + 1), profile(true)); }),
            "Arima prediction is supported only for time-series of size at most numSlots.");
  EXPECT_NE(errorOf([&] { Arima(*he).encodeEncrypt(*predictor(1, 0, {0.5}, 0, 0, SLOTS), profile(true)); })
                .find("Arima prediction needs a slot after the series"),
            string::npos);
  auto modes = Arima(*he).getModelModes(*trainable(1, 0, 40));
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].minNumSlotsInTile, 40);

  Arima fit(*he);
  fit.encodeEncrypt(*trainable(2, 0, 40), profile(true));
  TTShape shape({SLOTS, 1});
  shape.setOriginalSizes({4, 1});
  EXPECT_EQ(errorOf([&] { fit.verifyInput(shape); }), "input series too short. Need at least p + d + 3 = 5 elements. "
                                                      "Preferably at least 32 for statistical significance.");
  shape.setOriginalSizes({5, 1});
  testing::internal::CaptureStdout();
  fit.verifyInput(shape);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("WARNING: The input series is too short (5 elements)"),
            string::npos);
  shape.setOriginalSizes({32, 1});
  testing::internal::CaptureStdout();
  fit.verifyInput(shape);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A fit input may carry the inverse of its series' scale as a second column, and for p = 1 the sign of its lag-1
  // autocovariance as a third; a prediction input may not.
  shape.setOriginalSizes({32, 2});
  fit.verifyInput(shape);
  shape.setOriginalSizes({32, 3});
  EXPECT_NE(errorOf([&] { fit.verifyInput(shape); }).find("has original size 3, while it should be 1 (or 2, the "
                                                           "series and its inverse scale)"),
            string::npos);
  {
    Arima first(*he);
    first.encodeEncrypt(*trainable(1, 0, 40), profile(true));
    TTShape three({SLOTS, 1});
    three.setOriginalSizes({32, 3});
    first.verifyInput(three);
    three.setOriginalSizes({32, 4});
    EXPECT_NE(errorOf([&] { first.verifyInput(three); })
                  .find("has original size 4, while it should be 1 (or 2, the series and its inverse scale, or 3 "
                        "with the sign of its lag-1 autocovariance)"),
              string::npos);
  }
  EXPECT_EQ(errorOf([&] { fit.predictImpl({encryptSeries(fit, armaSeries(2, 40))}); }),
            "coefficients are not computed yet. can not predict.");
  EXPECT_EQ(errorOf([&] { fit.decryptDecode(); }),
            "Arima::decryptDecode - this model is not encrypted or not trained.");

  Arima pred(*he);
  pred.encodeEncrypt(*predictor(1, 0, {0.5}, 0, 0, 5), profile(true));
  shape.setOriginalSizes({5, 2});
  EXPECT_NE(errorOf([&] { pred.verifyInput(shape); }).find("has original size 2, while it should be 1"), string::npos);
  shape.setOriginalSizes({6, 1});
  EXPECT_NE(errorOf([&] { pred.verifyInput(shape); })
                .find("The first dimension of the given tensor has original size 6, while it should be 5"),
            string::npos);
  EXPECT_EQ(errorOf([&] { runPrediction(pred, series({1, 2, 3, 4})); }),
            "Input has shape [4,1], but expecting at least 5 elements for prediction");
}

// Sample moments as the fit forms them: mean and variance over the series, autocovariances with
// the means of the two overlapping parts.
struct Moments
{
  double mean = 0, var = 0;
  vector<double> cov;
};

Moments moments(const vector<double>& x, int p)
{
  Moments m;
  int n = static_cast<int>(x.size());
  double sq = 0;
  for (double v : x) {
    m.mean += v / n;
    sq += v * v / n;
  }
  m.var = sq - m.mean * m.mean;
  for (int j = 0; j <= p; ++j) {
    int lag = j + 1, count = n - lag;
    double s = 0, a = 0, b = 0;
    for (int t = lag; t < n; ++t) {
      s += x[t] * x[t - lag] / count;
      a += x[t] / count;
      b += x[t - lag] / count;
    }
    m.cov.push_back(s - a * b);
  }
  return m;
}

// The rest of the method of moments in the clear: the AR residuals of slots p .. n-1, the moving-average
// coefficient from their lag-1 autocorrelation, and the noise variance from the first relation.
struct ClearFit
{
  double mu = 0, theta1 = 0, varw = 0;
};

ClearFit clearFit(const vector<double>& x, const vector<double>& phi)
{
  int n = static_cast<int>(x.size()), p = static_cast<int>(phi.size());
  Moments m = moments(x, p);
  ClearFit f;
  f.mu = m.mean;
  for (double ph : phi)
    f.mu -= ph * m.mean;
  vector<double> g;
  for (int t = p; t < n; ++t) {
    double h = f.mu;
    for (int k = 0; k < p; ++k)
      h += phi[k] * x[t - k - 1];
    g.push_back(x[t] - h);
  }
  double meanG = 0, sqG = 0, lagG = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    meanG += g[i] / (n - p);
    sqG += g[i] * g[i] / (n - p);
    if (i + 1 < g.size())
      lagG += g[i] * g[i + 1] / (n - p - 1);
  }
  double r = (lagG - meanG * meanG) / (sqG - meanG * meanG);
  f.theta1 = r * (0.7326498668393175 + 3.6117925383151372 * r * r);
  double top = m.cov[0] - phi[0] * m.var;
  for (int k = 1; k < p; ++k)
    top -= phi[k] * m.cov[k - 1];
  f.varw = top / f.theta1;
  return f;
}

// An ARMA(1,1)-like series of 32 values; scaled by 1 its inverted moments lie in [0.01, 2.5] for order
// 1, scaled by 2 also the solver's squared determinant for order 2. Below phi = -0.6 its lag-1 autocovariance is
// negative.
vector<double> armaSeries(double scale, int count, double phi)
{
  vector<double> x;
  double v = 0.5, prevNoise = 0;
  unsigned state = 7;
  for (int i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    double noise = ((state >> 16) % 1000) / 1000.0 - 0.5;
    v = phi * v + 0.8 * noise + 0.6 * prevNoise;
    prevNoise = noise;
    x.push_back(scale * v);
  }
  return x;
}

// The series whose first difference is x.
vector<double> integrated(const vector<double>& x)
{
  vector<double> y = {0.25};
  for (double v : x)
    y.push_back(y.back() + v);
  return y;
}

// Fits an order-1 model with d differencing steps on the given context and checks every coefficient
// against the clear method of moments on x, the differenced series; the model sees x integrated d times.
void checkOrderOneFit(const HeContext& he, const HeProfile& profile, int d, const vector<double>& x)
{
  Moments m = moments(x, 1);
  double phi1 = m.cov[1] / m.cov[0];
  ClearFit expected = clearFit(x, {phi1});
  vector<double> series = x;
  for (int i = 0; i < d; ++i)
    series = integrated(series);
  int n = static_cast<int>(series.size());
  PlainModelHyperParams hp;
  hp.p = 1;
  hp.d = d;
  hp.trainable = true;
  hp.numSamples = n;
  hp.numValuesUsedForPrediction = 1;
  ArimaPlain trainable;
  trainable.init(hp, {}, {});
  Arima model(he);
  model.encodeEncrypt(trainable, profile);
  ModelIoEncoder encoder(model);
  EncryptedData data(he);
  auto in = make_shared<DoubleTensor>();
  in->init(vector<int>{n, 1}, series, false);
  encoder.encodeEncrypt(data, {in});
  model.fitImpl({make_shared<CTileTensor>(*data.getFirstItem())});
  auto plain = dynamic_pointer_cast<ArimaPlain>(model.decryptDecode());
  ASSERT_NE(plain, nullptr);
  EXPECT_NEAR(plain->phi.at(0), phi1, 1e-3);
  EXPECT_NEAR(plain->mu, expected.mu, 1e-3);
  EXPECT_NEAR(plain->theta1, expected.theta1, 1e-3);
  // Only varw divides by theta1^2: outside the inverse's range it is not known.
  if (expected.theta1 * expected.theta1 >= Arima::FIT_INVERSE_LOWER_BOUND &&
      expected.theta1 * expected.theta1 <= Arima::FIT_INVERSE_UPPER_BOUND)
    EXPECT_NEAR(plain->varw, expected.varw, 1e-3);
  else
    EXPECT_TRUE(isnan(plain->varw));

  // Saved after the fit, the encrypted set comes back with its variance.
  stringstream ss;
  model.save(ss);
  auto loaded = loadSaveableAs<Arima>(he, ss, "Arima");
  EXPECT_TRUE(loaded->isCoefsComputed());
  EXPECT_TRUE(loaded->hasVarw());
  auto reloaded = dynamic_pointer_cast<ArimaPlain>(loaded->decryptDecode());
  EXPECT_NEAR(reloaded->phi.at(0), plain->phi.at(0), 1e-9);
  if (!isnan(plain->varw))
    EXPECT_NEAR(reloaded->varw, plain->varw, 1e-9);
}

TEST_F(ArimaTest, FitEstimatesByMoments)
{
  checkOrderOneFit(*he, profile(true), 0, armaSeries(1));
  // A negative lag-1 autocovariance was refused: the inverse takes only positive values, and the fit now inverts
  // its magnitude, with its sign from the encoder.
  for (int d : {0, 1}) {
    vector<double> x = armaSeries(1, 31, -0.85);
    ASSERT_LT(moments(x, 1).cov[0], 0);
    checkOrderOneFit(*he, profile(true), d, x);
  }
}

// Scaled too small or too large, a series' fit divided by quantities outside the range of the encrypted inverse and
// returned wrong coefficients as success; the encoder, which sees the series, scales it into that range itself and
// the fit unscales mu and varw, so the coefficients are those of the series as given.
TEST_F(ArimaTest, EncoderScalesSeriesIntoTheFitsRange)
{
  for (double scale : {0.05, 4.0}) {
    SCOPED_TRACE("scale " + to_string(scale));
    checkOrderOneFit(*he, profile(true), 0, armaSeries(scale, 32));
    checkOrderOneFit(*he, profile(true), 1, armaSeries(scale, 31));
  }
  Arima model(*he);
  model.encodeEncrypt(*trainable(1, 0, 32), profile(true));
  // The encoder packs the scaled series and the inverse of its factor: their product is the series.
  auto impl = model.createIoEncoderImpl();
  stringstream saved;
  impl->save(saved);
  auto loaded = loadSaveableAs<ArimaIoEncoderImpl>(*he, saved, "ArimaIoEncoderImpl");
  // For p = 1 the sign of the lag-1 autocovariance follows, in every slot of the series.
  for (double scale : {0.05, 1.0, 4.0})
    for (double phi : {0.7, -0.85}) {
      vector<double> x = armaSeries(scale, 32, phi);
      auto packed = loaded->preprocess({series(x)}, false).at(0);
      ASSERT_EQ(packed->getShape(), vector<int>({32, 3}));
      const double inverse = packed->at(0, 1);
      if (phi > 0)
        EXPECT_EQ(inverse == 1, scale == 1.0);
      for (int t = 0; t < 32; ++t) {
        EXPECT_EQ(packed->at(t, 1), inverse);
        EXPECT_EQ(packed->at(t, 2), phi > 0 ? 1 : -1);
        EXPECT_NEAR(packed->at(t, 0) * inverse, x[t], 1e-12 * max(1.0, fabs(x[t])));
      }
    }
  // Unscaling costs the fit no level: from one column or two, its coefficients end at the same chain index (the
  // sign of order 1 costs one).
  {
    Arima one(*he), three(*he);
    one.encodeEncrypt(*trainable(1, 0, 32), profile(true));
    three.encodeEncrypt(*trainable(1, 0, 32), profile(true));
    vector<double> x = armaSeries(4.0, 32);
    auto column = make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*column, one.getInputShapeHelper(), *series(x), one.getBaseChainIndex());
    one.fitImpl({column});
    three.fitImpl({encryptSeries(three, x)});
    EXPECT_EQ(three.getUsedTiles().begin()->first, one.getUsedTiles().begin()->first - 1);
  }
  for (int p : {2}) {
    Arima one(*he), two(*he);
    one.encodeEncrypt(*trainable(p, 0, 32), profile(true));
    two.encodeEncrypt(*trainable(p, 0, 32), profile(true));
    vector<double> x = armaSeries(4.0, 32);
    auto column = make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(*column, one.getInputShapeHelper(), *series(x), one.getBaseChainIndex());
    one.fitImpl({column});
    two.fitImpl({encryptSeries(two, x)});
    EXPECT_EQ(two.getUsedTiles().begin()->first, one.getUsedTiles().begin()->first) << "p = " << p;
  }
  // No factor helps a constant series, whose autocovariances and residuals are 0.
  ModelIoEncoder encoder(model);
  EncryptedData data(*he);
  const string error = errorOf([&] { encoder.encodeEncrypt(data, {series(vector<double>(32, 0.5))}); });
  EXPECT_EQ(error.rfind("Arima fit: the variance of the autoregression's residuals is 0, outside [0.01, 2.5]", 0), 0u)
      << error;
  EXPECT_NE(error.find("no scaling of the series brings every statistic of the fit into its range"), string::npos)
      << error;
  // Nor a series whose moments, which the fit unscales as they are, lie past the context's 2^10.
  const string large = errorOf([&] { encoder.encodeEncrypt(data, {series(armaSeries(100, 32))}); });
  EXPECT_EQ(large.rfind("Arima fit: the autocovariance of the series at lag 0 is ", 0), 0u) << large;
  EXPECT_NE(large.find("outside [-1024, 1024], the range of values the context holds (2^10)"), string::npos) << large;
  EXPECT_EQ(data.getNumBatches(), 0u);
}

// After differencing, only the n - 1 differences enter the moments, whatever power of two their windows
// round up to.
TEST_F(ArimaTest, DifferencedFitEstimatesByMomentsAtEveryLength)
{
  for (int n : {30, 33, 45, 64}) {
    SCOPED_TRACE("n = " + to_string(n));
    checkOrderOneFit(*he, profile(true), 1, armaSeries(1, n - 1));
  }
  // Differencing twice is not offered.
  for (int n : {30, 33})
    EXPECT_NE(errorOf([&] { trainable(1, 2, n); }).find("d is 2, while the model takes 0 or 1"), string::npos);
}

TEST_F(ArimaTest, FitEstimatesByMomentsUnderRealEncryption)
{
  const int sealSlots = 512;
  HeConfigRequirement sealReq = HeConfigRequirement::insecure(sealSlots, 56, 40, 10);
  SealCkksContext seal;
  seal.init(sealReq);
  HeProfile sealProfile = HeProfile::createForTest(sealReq, TTShape({sealSlots, 1}), "Default", 0, true, false, NONE,
                                                   false, "SEAL_CKKS");
  checkOrderOneFit(seal, sealProfile, 0, armaSeries(1));
  checkOrderOneFit(seal, sealProfile, 1, armaSeries(1, 29));
  checkOrderOneFit(seal, sealProfile, 0, armaSeries(1, 32, -0.85));
}

TEST_F(ArimaTest, FitThroughTheLinearSolver)
{
  vector<double> x = armaSeries(2);
  Moments m = moments(x, 2);
  // Yule-Walker system of order 2: [g1 g0; g2 g1] phi = [g2; g3].
  double g0 = m.var, g1 = m.cov[0], g2 = m.cov[1], g3 = m.cov[2];
  double det = g1 * g1 - g0 * g2;
  double phi1 = (g2 * g1 - g0 * g3) / det, phi2 = (g1 * g3 - g2 * g2) / det;
  Arima model(*he);
  model.encodeEncrypt(*trainable(2, 0, 32), profile(true));
  model.fitImpl({encryptSeries(model, x)});
  auto plain = dynamic_pointer_cast<ArimaPlain>(model.decryptDecode());
  EXPECT_NEAR(plain->phi.at(0), phi1, 1e-2 * max(1.0, fabs(phi1)));
  EXPECT_NEAR(plain->phi.at(1), phi2, 1e-2 * max(1.0, fabs(phi2)));
  // The later estimates follow from the fitted coefficients.
  ClearFit expected = clearFit(x, plain->phi);
  EXPECT_NEAR(plain->mu, expected.mu, 1e-3);
  EXPECT_NEAR(plain->theta1, expected.theta1, 1e-2);
  EXPECT_NEAR(plain->varw, expected.varw, 1e-2 * max(1.0, fabs(expected.varw)));
}

TEST_F(ArimaTest, EncoderAndSaving)
{
  auto plain = predictor(1, 0, {0.5}, 0.1, 0.2, 5, 0.3);
  for (bool encrypted : {true, false}) {
    Arima model(*he);
    if (encrypted)
      model.encodeEncrypt(*plain, profile(true));
    else
      model.encode(*plain, profile(false));
    auto impl = dynamic_pointer_cast<ArimaIoEncoderImpl>(model.createIoEncoderImpl());
    vector<double> values;
    for (int i = 0; i < 12; ++i)
      values.push_back(i);
    auto cut = impl->preprocess({series(values)}, false).at(0);
    EXPECT_EQ(cut->getFlattened(false), vector<double>({7, 8, 9, 10, 11}));
    auto out = make_shared<DoubleTensor>(vector<int>{SLOTS, 1});
    out->at(5, 0) = 42;
    EXPECT_EQ(impl->postprocess({out}).at(0)->at(0, 0), 42);

    stringstream ss;
    impl->save(ss);
    auto loadedImpl = loadSaveableAs<ArimaIoEncoderImpl>(*he, ss, "ArimaIoEncoderImpl");
    EXPECT_EQ(loadedImpl->getNumValuesUsedForPrediction(), 5);

    stringstream ms;
    model.save(ms);
    auto loaded = loadSaveableAs<Arima>(*he, ms, "Arima");
    EXPECT_EQ(loaded->getNumValuesUsedForPrediction(), 5);
    EXPECT_TRUE(loaded->hasVarw());
    EXPECT_EQ(loaded->getUsedTiles(), model.getUsedTiles());
    vector<double> last(values.end() - 5, values.end());
    EXPECT_NEAR(runPrediction(*loaded, series(values)), plain->predict({series(last)}).at(0)->at(0, 0), 1e-6);
  }
  // An untrained fit model saves and loads without coefficients.
  Arima fit(*he);
  fit.encodeEncrypt(*trainable(1, 0, 40), profile(true));
  stringstream fs;
  fit.save(fs);
  EXPECT_FALSE(loadSaveableAs<Arima>(*he, fs, "Arima")->isCoefsComputed());
}

} // namespace
