#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ai/arima/ArimaPlain.h"
#include "hebase/TestUtils.h"
#include "math/DoubleTensor.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

PlainModelHyperParams params(int p, int d, vector<double> phi, double mu, double theta1, int numValues)
{
  PlainModelHyperParams hp;
  hp.p = p;
  hp.d = d;
  hp.phi = phi;
  hp.mu = mu;
  hp.theta1 = theta1;
  hp.numValuesUsedForPrediction = numValues;
  return hp;
}

shared_ptr<DoubleTensor> series(const vector<double>& values)
{
  auto t = make_shared<DoubleTensor>();
  t->init(vector<int>{static_cast<int>(values.size()), 1}, values, false);
  return t;
}

double forecast(const PlainModelHyperParams& hp, const vector<double>& values)
{
  ArimaPlain m;
  m.init(hp, {}, {});
  return m.predict({series(values)}).at(0)->at(0, 0);
}

} // namespace

TEST(ArimaPlainTest, ForecastsByTheErrorRecursion)
{
  // e(1) = 4 - 0.5 * 2 = 3; forecast 0.5 * 4 + 0 * 3.
  EXPECT_DOUBLE_EQ(forecast(params(1, 0, {0.5}, 0, 0, 2), {2, 4}), 2);
  // With mu and theta1: e(1) = 4 - (1 + 0.5 * 2) = 2, e(2) = 1 - (1 + 0.5 * 4 + 0.25 * 2) = -2.5,
  // forecast 1 + 0.5 * 1 + 0.25 * -2.5.
  EXPECT_DOUBLE_EQ(forecast(params(1, 0, {0.5}, 1, 0.25, 3), {2, 4, 1}), 0.875);
  // Only the last numValuesUsedForPrediction values count, as for the encrypted model: over [4, 1],
  // e(1) = 1 - (1 + 0.5 * 4) = -2, forecast 1 + 0.5 * 1 + 0.25 * -2.
  EXPECT_DOUBLE_EQ(forecast(params(1, 0, {0.5}, 1, 0.25, 2), {2, 4, 1}), 1);
  EXPECT_DOUBLE_EQ(forecast(params(1, 0, {0.5}, 1, 0.25, 2), {7, -3, 2, 4, 1}), 1);
  // n' = p: the autoregressive part alone.
  EXPECT_DOUBLE_EQ(forecast(params(2, 0, {0.5, 0.25}, 1, 9, 2), {4, 8}), 1 + 0.5 * 8 + 0.25 * 4);
  // d = 1: differences [2, -1], e(1) = -1 - (0 + 0.5 * 2) = -2, forecast 0.5 * -1 + 0.1 * -2 plus the last value.
  EXPECT_DOUBLE_EQ(forecast(params(1, 1, {0.5}, 0, 0.1, 3), {1, 3, 2}), -0.5 - 0.2 + 2);
  // A one-value series leaves no difference: refused as too short for the orders, before any work.
  EXPECT_EQ(errorOf([] { forecast(params(1, 1, {0.5}, 0, 0, 1), {1}); }),
            "Input has shape [1,1], but expecting at least 2 elements for prediction");
  // No setting of the values used (0) asks for what the orders need, p + d: the last two values, one difference
  // -1 and no error term.
  EXPECT_DOUBLE_EQ(forecast(params(1, 1, {0.5}, 0, 0.1, 0), {1, 3, 2}), -0.5 + 2);
  EXPECT_EQ(errorOf([] { forecast(params(2, 1, {0.5, 0.1}, 0, 0, 0), {1, 3}); }),
            "Input has shape [2,1], but expecting at least 3 elements for prediction");
}

TEST(ArimaPlainTest, InitialisationChecks)
{
  struct Case
  {
    PlainModelHyperParams hp;
    string expected;
  };
  // Each setting left unset or out of range is named, as an invalid argument.
  PlainModelHyperParams defaults;
  // Its reason is listed whenever a model file is of no kind: it was an internal assertion.
  EXPECT_EQ(errorOf([&] { ArimaPlain().init(params(1, 0, {0.1}, 0, 0, 2), {make_shared<istringstream>("{}")},
                                            {"model.json"}); }),
            "ArimaPlain: 1 files or streams given, while the model takes none: its orders and coefficients are set in "
            "its hyperparameters");
  PlainModelHyperParams q2 = params(1, 0, {0.1}, 0, 0, 2);
  q2.q = 2;
  PlainModelHyperParams fit = params(1, 0, {}, NAN, NAN, 0);
  fit.trainable = true;
  vector<Case> cases = {
      {defaults, "ArimaPlain: num_values_used_for_prediction is -1 (unset): set it to the number of past values"},
      {params(11, 0, {}, 0, 0, 2), "ArimaPlain: p is 11, while the model takes 1 to 10 past values"},
      {params(1, 2, {0.1}, 0, 0, 2), "ArimaPlain: d is 2, while the model takes 0 or 1 differentiations"},
      {q2, "ArimaPlain: q is 2, while the model takes one past error (q = 1)"},
      {params(1, 0, {0.1}, NAN, 0, 2), "ArimaPlain: mu is not set (NaN)"},
      {params(2, 0, {0.1}, 0, 0, 2), "ArimaPlain: phi holds 1 coefficients, while p is 2"},
      {params(1, 0, {NAN}, 0, 0, 2), "ArimaPlain: phi holds a coefficient that is not set (NaN)"},
      // An infinite coefficient forecast inf as success.
      {params(1, 0, {0.1}, INFINITY, 0, 2), "ArimaPlain: mu is inf, while a coefficient must be a finite number"},
      {params(1, 0, {0.1}, 0, -INFINITY, 2), "ArimaPlain: theta1 is -inf, while a coefficient must be a finite"},
      {params(2, 0, {0.1, -INFINITY}, 0, 0, 2), "ArimaPlain: phi holds the coefficient -inf, while a coefficient"},
      {fit, "ArimaPlain: num_samples is -1 (unset), while a trainable model needs the length of the series"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_THROW(ArimaPlain().init(c.hp, {}, {}), invalid_argument);
    EXPECT_EQ(errorOf([&] { ArimaPlain().init(c.hp, {}, {}); }).rfind(c.expected, 0), 0u);
  }
  // A fit of no value could not even shape its input; one of fewer than p + d + 3 divided by zero.
  for (int n : {0, 3}) {
    fit.numSamples = n;
    EXPECT_EQ(errorOf([&] { ArimaPlain().init(fit, {}, {}); }),
              "ArimaPlain: num_samples is " + to_string(n) + ", while a trainable model needs the length of the series "
              "it fits, at least p + d + 3 = " + to_string(fit.p + fit.d + 3) + " (the fit's residuals, num_samples "
              "- d - p of them, need three for their lag-1 autocorrelation)");
  }
  fit.numSamples = 40;
  ArimaPlain trainable;
  trainable.init(fit, {}, {});
  EXPECT_EQ(trainable.getInputsPlainTensorMetadata().at(0).getShape(), vector<int>({40, 1}));
}

TEST(ArimaPlainTest, InputsAndPrinting)
{
  ArimaPlain m;
  m.init(params(1, 0, {0.5}, 0, 0.5, 3), {}, {});
  EXPECT_EQ(errorOf([&] { m.predict({series({1, 2})}); }),
            "Input has shape [2,1], but expecting at least 3 elements for prediction");
  stringstream out;
  m.debugPrint("t", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "ArimaPlain t:\nmu     = 0\nphi1   = 0.5\ntheta1 = 0.5\n");
  stringstream none;
  m.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}
