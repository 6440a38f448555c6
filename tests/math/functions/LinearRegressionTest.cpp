/*
 * Checks encrypted linear regression against least squares computed in the clear. clearFit gives
 * the reference coefficients, and the fixture packs samples along the slots, with one column per
 * tile. Simple fits collect their inputs through addInput before the fit, while multiple fits take
 * x and y as two tensors. The fits rely on an approximate inverse, so further tests cover the
 * range of Sxx it is prepared for, the refusal of samples outside that range, the depth spent and
 * the settings that are saved.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/LinearRegressionEstimator.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

// Least squares in the clear: {intercept, slopes...} for the columns of x.
std::vector<double> clearFit(const DoubleTensor& x, const DoubleTensor& y)
{
  int n = x.getDimSize(0), p = x.getDimSize(1);
  std::vector<double> mx(p, 0), cov(p * p, 0), cy(p, 0);
  double my = 0;
  for (int s = 0; s < n; ++s) {
    my += y.at(s, 0) / n;
    for (int i = 0; i < p; ++i)
      mx[i] += x.at(s, i) / n;
  }
  // Centering needs the finished means, hence a second pass over the samples. Neither cov nor cy
  // is divided by n, since the factor would cancel in the slopes.
  for (int s = 0; s < n; ++s)
    for (int i = 0; i < p; ++i) {
      cy[i] += (x.at(s, i) - mx[i]) * (y.at(s, 0) - my);
      for (int j = 0; j < p; ++j)
        cov[i * p + j] += (x.at(s, i) - mx[i]) * (x.at(s, j) - mx[j]);
    }
  std::vector<double> phi(p + 1);
  // Solved directly for one feature and by Cramer's rule for two. The second branch reads cov as a
  // 2 by 2 matrix, so x may have no more than two columns.
  if (p == 1) {
    phi[1] = cy[0] / cov[0];
  } else {
    double det = cov[0] * cov[3] - cov[1] * cov[2];
    phi[1] = (cy[0] * cov[3] - cov[1] * cy[1]) / det;
    phi[2] = (cov[0] * cy[1] - cy[0] * cov[2]) / det;
  }
  // The fitted line passes through the means: with my = 5, a slope of 3 and a feature mean of 1,
  // the intercept is 5 - 3 * 1 = 2.
  phi[0] = my;
  for (int i = 0; i < p; ++i)
    phi[0] -= phi[i + 1] * mx[i];
  return phi;
}

// Rows from up to but not including to, numbered from 0 in the result: 100 and 128 give 28 rows.
DoubleTensor rowsOf(const DoubleTensor& t, int from, int to)
{
  DoubleTensor res(std::vector<int>{to - from, t.getDimSize(1)});
  for (int r = from; r < to; ++r)
    for (int c = 0; c < t.getDimSize(1); ++c)
      res.at(r - from, c) = t.at(r, c);
  return res;
}

struct LinearRegressionFixture : public ::testing::Test
{
  fntest::Clear c{128, 60};
  TTEncoder enc{*c.he};

  std::shared_ptr<const CTileTensor> encrypt(const DoubleTensor& t) const
  {
    auto res = std::make_shared<CTileTensor>(*c.he);
    LinearRegressionEstimator::packDoubleTensor(*res, t);
    return res;
  }

  // A simple fit's coefficient is a single number, read here from the first decoded element.
  double first(const CTileTensor& t) const { return enc.decryptDecodeDouble(t).data()[0]; }
};

TEST_F(LinearRegressionFixture, simpleFitInOneOrTwoParts)
{
  DoubleTensor data = LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(2, 3, 0, 1, 128, 7);
  DoubleTensor x(std::vector<int>{128, 1}), y(std::vector<int>{128, 1});
  for (int r = 0; r < 128; ++r) {
    x.at(r, 0) = data.at(r, 0);
    y.at(r, 0) = data.at(r, 1);
  }
  // The reference is fitted to the simulated samples and not taken from the simulator's
  // parameters, which a fit on 128 samples need not return exactly.
  std::vector<double> expected = clearFit(x, y);

  LinearRegressionEstimator whole(*c.he);
  whole.addInput(encrypt(data));
  whole.fitSimpleLinearRegression();
  EXPECT_NEAR(first(whole.getPhi1()), expected[1], 1e-6);
  EXPECT_NEAR(first(whole.getPhi0()), expected[0], 1e-6);

  LinearRegressionEstimator parts(*c.he);
  // The 100 and 28 rows arrive as separate tensors, and the result must equal a fit on all 128.
  // The sums have to be pooled before the division; averaging two separate fits would give other
  // coefficients.
  parts.addInput(encrypt(rowsOf(data, 0, 100)));
  parts.addInput(encrypt(rowsOf(data, 100, 128)));
  parts.fitSimpleLinearRegression();
  EXPECT_NEAR(first(parts.getPhi1()), expected[1], 1e-6);
  EXPECT_NEAR(first(parts.getPhi0()), expected[0], 1e-6);

  LinearRegressionEstimator normal(*c.he);
  normal.distribution = LR_NORMAL_DISTRIBUTION;
  // The declared mean and deviation agree with the values passed to the simulator below. The
  // deviation matters for the inverse, as the expected range of Sxx follows from it.
  normal.meanX = 1;
  normal.stdX = 0.5;
  DoubleTensor nd = LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(-1, 0.5, 1, 0.5, 128, 3);
  normal.addInput(encrypt(nd));
  normal.fitSimpleLinearRegression();
  for (int r = 0; r < 128; ++r) {
    x.at(r, 0) = nd.at(r, 0);
    y.at(r, 0) = nd.at(r, 1);
  }
  expected = clearFit(x, y);
  EXPECT_NEAR(first(normal.getPhi1()), expected[1], 1e-6);
  EXPECT_NEAR(first(normal.getPhi0()), expected[0], 1e-6);

  LinearRegressionEstimator empty(*c.he);
  EXPECT_THROW(empty.fitSimpleLinearRegression(), assert_error);
  // x holds the feature alone, while addInput wants the feature and the response side by side in
  // two columns.
  EXPECT_EQ(tt::errorOf([&] { empty.addInput(encrypt(x)); }),
            "expecting input tensor to be of shape [samples/slotCount, 2/1]");
}

TEST_F(LinearRegressionFixture, rangesOfSxx)
{
  LinearRegressionEstimator lr(*c.he);
  double lo, hi;
  // For 1000 values uniform over a width of 1, Sxx is about 1000 / 12 = 83.33 with a standard
  // deviation of sqrt(1000 / 180) = 2.36. The bounds lie three deviations, 7.07, to either side.
  lr.getSxxRange(1000, lo, hi);
  EXPECT_NEAR(lo, 76.26, 0.01);
  EXPECT_NEAR(hi, 90.40, 0.01);
  lr.distribution = LR_NORMAL_DISTRIBUTION;
  lr.stdX = 2;
  // With 51 normal samples of deviation 2, Sxx is about 50 * 4 = 200 and its own deviation is 4 *
  // sqrt(2 * 50) = 40, so three deviations give 80 and 320.
  lr.getSxxRange(51, lo, hi);
  EXPECT_NEAR(lo, 80, 1e-9);
  EXPECT_NEAR(hi, 320, 1e-9);
  // Three samples give 2 * 4 = 8 with a deviation of 8, so three deviations down would be -16. A
  // sum of squares cannot be negative, and the lower bound stops at 0.
  lr.getSxxRange(3, lo, hi);
  EXPECT_EQ(lo, 0);
  lr.distribution = LR_UNKNOWN_DISTRIBUTION;
  lr.minX = -1;
  // With no known distribution, only the limits of x bound the spread. Ten values split evenly
  // between -1 and 1 reach Sxx = 10, the most a width of 2 allows, while equal values give 0.
  lr.getSxxRange(10, lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_NEAR(hi, 10, 1e-12);
}

TEST(LinearRegressionSamplesTest, simpleFitRefusesWhatItsInverseCannotHold)
{
  // x uniform over the declared [0, 1]: 16 evenly spread values have Sxx = 1.51, within the held range [0.26, 2.41].
  auto column = [](std::vector<double> v) {
    DoubleTensor t(std::vector<int>{static_cast<int>(v.size()), 1});
    for (size_t i = 0; i < v.size(); ++i)
      t.at(static_cast<int>(i), 0) = v[i];
    return t;
  };
  std::vector<double> spread, narrow, outside;
  for (int i = 0; i < 16; ++i) {
    spread.push_back(i / 15.0);
    // The same 16 steps squeezed into a width of 0.2 scale Sxx by 0.04, from 1.511 to 0.060444,
    // below the held range.
    narrow.push_back(0.4 + 0.2 * i / 15.0);
    // Steps of 2 / 15 first pass 1 at row 8, where the value is 16 / 15 = 1.066667; row 7 is still
    // at 0.933.
    outside.push_back(2 * i / 15.0);
  }
  auto check = [&](const std::vector<double>& v, int repeats = 1) {
    LinearRegressionEstimator::validateSimpleFitSamples(column(v), repeats, LR_UNIFORM_DISTRIBUTION, 0, 1, 0, 1, 5);
  };
  EXPECT_NO_THROW(check(spread));
  EXPECT_NO_THROW(check(spread, 3));
  auto refusal = [&](const std::vector<double>& v) { return tt::errorOf([&] { check(v); }); };
  EXPECT_NE(refusal(narrow).find("the spread of the feature, Sxx = sum of (x - mean)^2 = 0.060444"), std::string::npos);
  EXPECT_NE(refusal(outside).find("the feature at row 8 is 1.066667, outside the declared range [0.000000, 1.000000]"),
            std::string::npos);
  // Equal values have Sxx = 0, and they are reported by a message of their own instead of the one
  // about the spread.
  EXPECT_NE(refusal(std::vector<double>(16, 0.3)).find("every value of the feature is 0.300000"), std::string::npos);
  EXPECT_NE(refusal({0.1, NAN}).find("the feature at row 1 is nan, not a finite number"), std::string::npos);
  // Declared as the data lies, the same values are held.
  LinearRegressionEstimator::validateSimpleFitSamples(column(narrow), 1, LR_UNIFORM_DISTRIBUTION, 0.4, 0.61, 0, 1, 5);
}

TEST(LinearRegressionSamplesTest, simpleFitRefusesSpreadsLostInEncryptionNoise)
{
  double lo, hi;
  LinearRegressionEstimator::simpleFitNoiseHeldRange(40, lo, hi);
  EXPECT_NEAR(lo, 2.5e-4, 1e-6);
  EXPECT_NEAR(hi, 6.6667e5, 1e2);
  // Both ends of the range are where the noise bound reaches 1e-3: too small a spread and too
  // large a one each cost precision.
  for (double sxx : {lo, hi})
    EXPECT_NEAR(LinearRegressionEstimator::simpleFitNoiseBound(sxx, 40), 1e-3, 1e-9);
  // Fewer fractional bits narrow the range; more do not widen it past what was measured.
  double lo30, hi30, lo50, hi50;
  LinearRegressionEstimator::simpleFitNoiseHeldRange(30, lo30, hi30);
  LinearRegressionEstimator::simpleFitNoiseHeldRange(50, lo50, hi50);
  // Ten bits are a factor of 1024, so each end has to move inwards by more than 1000.
  EXPECT_GT(lo30, 1000 * lo);
  EXPECT_LT(hi30, hi / 1000);
  EXPECT_EQ(lo50, lo);
  EXPECT_EQ(hi50, hi);

  // 16 values evenly over [0.5, 0.5003], declared so: the inverse holds Sxx = 1.3e-7, the noise does not.
  DoubleTensor x(std::vector<int>{16, 1});
  for (int i = 0; i < 16; ++i)
    x.at(i, 0) = 0.5 + 0.0003 * i / 15.0;
  auto check = [&](int bits) {
    LinearRegressionEstimator::validateSimpleFitSamples(x, 1, LR_UNIFORM_DISTRIBUTION, 0.5, 0.5003, 0, 1, 5, bits);
  };
  // With 0 bits the noise check does not apply, and only the range of the inverse decides.
  EXPECT_NO_THROW(check(0));
  std::string refusal = tt::errorOf([&] { check(40); });
  EXPECT_NE(refusal.find("where the encryption noise of a context of 40 fractional bits"), std::string::npos) << refusal;
  // The message turns the bound on Sxx into a width of x. 16 uniform values have Sxx of about 16 /
  // 12 times the width squared, so 2.5e-4 gives sqrt(2.5e-4 * 12 / 16) = 0.0136931.
  EXPECT_NE(refusal.find("a width of x between 0.0136931 and"), std::string::npos) << refusal;
}

TEST_F(LinearRegressionFixture, multipleFit)
{
  DoubleTensor x, y;
  // The coefficients are the intercept followed by one slope per feature, so three of them give
  // the two columns checked next.
  LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(x, y, {1.5, -2, 0.5}, 0, 1, 100, 0.1, 11);
  ASSERT_EQ(x.getShape(), (std::vector<int>{100, 2}));
  std::vector<double> expected = clearFit(x, y);
  // Ties the clear fit itself to the simulated slope, so that the encrypted fit is not compared
  // with a wrong reference.
  EXPECT_NEAR(expected[1], -2, 0.1);

  LinearRegressionEstimator lr(*c.he);
  lr.setInverseApproximationPrecision(14);
  std::vector<std::shared_ptr<const CTileTensor>> in;
  // Fills in with the encrypted x and y, in the order that the fit expects them.
  lr.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(y)});
  lr.fitMultipleLinearRegression(in);
  fntest::expectNear(lr.decryptDecodePhi(), expected, 1e-6);
  // A second fit replaces the coefficients.
  lr.fitMultipleLinearRegression(in);
  EXPECT_EQ(lr.decryptDecodePhi().size(), 3u);
}

TEST_F(LinearRegressionFixture, multipleFitTakesTheDepthItStates)
{
  // The encoder and the fit refuse a shallower context by this count: it must be what the fit spends.
  for (int p : {1, 2, 3})
    for (int precision : {1, 2, 7}) {
      DoubleTensor x, y;
      // One intercept and p slopes. Their values do not matter here, since only the chain index of
      // the result is checked.
      std::vector<double> phi(p + 1, 0.5);
      LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(x, y, phi, 0, 1, 16, 0.1, 3);
      LinearRegressionEstimator lr(*c.he);
      lr.setInverseApproximationPrecision(precision);
      lr.fitMultipleLinearRegression({encrypt(x), encrypt(y)});
      EXPECT_EQ(lr.getPhis().front().getChainIndex(),
                c.he->getTopChainIndex() - LinearRegressionEstimator::multipleFitDepth(p, precision))
          << p << " features at precision " << precision;
    }
}

TEST_F(LinearRegressionFixture, inputChecks)
{
  LinearRegressionEstimator lr(*c.he);
  DoubleTensor x = tt::counting({10, 2}), y = tt::counting({10, 1}), shortY = tt::counting({9, 1});
  auto ex = encrypt(x), ey = encrypt(y);
  std::vector<std::shared_ptr<const CTileTensor>> in;
  try {
    lr.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
    // Reached only if the call did not throw. The catch names std::invalid_argument, so the type
    // is checked along with the text.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "encodeEncrypt failed: Expecting two inputs, but 1 were received");
  }
  EXPECT_EQ(tt::errorOf([&] { lr.fitMultipleLinearRegression({ex, ey, ey}); }),
            "LinearRegression fit failed. Exactly two inputs were expected. 3 inputs are received.");
  EXPECT_EQ(tt::errorOf([&] { lr.fitMultipleLinearRegression({ex, encrypt(shortY)}); }),
            "LinearRegression fit failed due to unmatching number of samples between xTrain and yTrain. xTrain has 10 "
            "samples, while yTrain has 9 smaples");
  // ex passed as y has the same 10 samples, so it gets past the check on sample counts and fails
  // on its two columns.
  EXPECT_EQ(tt::errorOf([&] { lr.fitMultipleLinearRegression({ex, ex}); }),
            "LinearRegression fit failed: the second dimension of yTrain must have an original size of 1.");
  auto packed = std::make_shared<CTileTensor>(*c.he);
  // Holds the same values as ex, but a tile size of 2 in the second dim puts both features into
  // one tile.
  enc.encodeEncrypt(*packed, TTShape({64, 2}), x);
  EXPECT_EQ(tt::errorOf([&] { lr.fitMultipleLinearRegression({packed, ey}); }),
            "LinearRegression fit expects 2 dimensional input with tile sizes [he.slotCount(), 1]");
}

TEST_F(LinearRegressionFixture, settingsAndSimulation)
{
  LinearRegressionEstimator lr(*c.he);
  lr.verbosity = 2;
  lr.distribution = LR_NORMAL_DISTRIBUTION;
  lr.minX = -3;
  lr.maxX = 4;
  lr.meanX = 0.5;
  lr.stdX = 2.5;
  lr.setInverseApproximationPrecision(9);
  std::stringstream ss;
  // Two 4-byte integers for verbosity and distribution, four 8-byte doubles and the 4-byte
  // precision: 8 + 32 + 4 = 44.
  EXPECT_EQ(lr.save(ss), 44);
  LinearRegressionEstimator back(*c.he);
  EXPECT_EQ(back.load(ss), 44);
  EXPECT_EQ(back.verbosity, 2);
  EXPECT_EQ(back.distribution, LR_NORMAL_DISTRIBUTION);
  EXPECT_EQ(back.minX, -3);
  EXPECT_EQ(back.maxX, 4);
  EXPECT_EQ(back.meanX, 0.5);
  EXPECT_EQ(back.stdX, 2.5);
  EXPECT_EQ(back.inverseApproximationPrecision, 9);
  for (int bad : {-7, 0, 41})
    EXPECT_THROW(back.setInverseApproximationPrecision(bad), std::invalid_argument) << bad;
  // 0 is refused by the setter but missing here, because in a saved form it means that no
  // precision was chosen.
  for (int bad : {-7, 41}) {
    // A saved form holding it is refused too, and leaves the settings as they were.
    LinearRegressionEstimator forged(*c.he);
    forged.verbosity = 1;
    // Written to the field directly, since the setter would throw. The verbosity of 1 differs from
    // the 2 in back, so a load that stored some settings before failing would show.
    forged.inverseApproximationPrecision = bad;
    std::stringstream fs;
    forged.save(fs);
    EXPECT_THROW(back.load(fs), std::invalid_argument) << bad;
    EXPECT_EQ(back.verbosity, 2);
    EXPECT_EQ(back.inverseApproximationPrecision, 9);
  }
  // The saved form holds only a precision the caller chose, 0 for none; forms that held the default 5 there load
  // as none chosen, others as chosen.
  auto lastInt = [](const std::string& form) {
    // The precision is the last field written, so it is the final four bytes.
    std::istringstream in(form.substr(form.size() - 4));
    return BinIoUtils::readInt32(in);
  };
  std::stringstream unset;
  LinearRegressionEstimator(*c.he).save(unset);
  EXPECT_EQ(lastInt(unset.str()), 0);
  for (int held : {0, 5, 7}) {
    std::string form = unset.str();
    std::ostringstream tail;
    BinIoUtils::writeInt32(tail, held);
    // Replaces those four bytes and keeps the length, so the rest of the form loads as before.
    form.replace(form.size() - 4, 4, tail.str());
    std::istringstream in(form);
    LinearRegressionEstimator loaded(*c.he);
    EXPECT_EQ(loaded.load(in), 44);
    EXPECT_EQ(loaded.inverseApproximationPrecision, held == 0 ? 5 : held) << held;
    EXPECT_EQ(loaded.isInverseApproximationPrecisionSet(), held == 7) << held;
  }

  auto flat = [](const DoubleTensor& t) { return t.getFlattened(true); };
  EXPECT_EQ(flat(LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(1, 2, 0, 1, 20, 5)),
            flat(LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(1, 2, 0, 1, 20, 5)));
  // Seeds 0 and 1 are expected to give the same samples, and the next check shows that seed 2
  // gives different ones.
  EXPECT_EQ(flat(LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(1, 2, 0, 1, 20, 0)),
            flat(LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(1, 2, 0, 1, 20, 1)));
  EXPECT_NE(flat(LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(1, 2, 0, 1, 20, 2)),
            flat(LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(1, 2, 0, 1, 20, 1)));
  DoubleTensor x, y;
  try {
    // A single coefficient is an intercept with no slope, which leaves no feature to simulate.
    LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(x, y, {1}, 0, 1, 10, 1, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Input simulation for LinearRegression failed: \"phi\" vector must be of size 2 "
                                     "or more. The given vector is of size 1.");
  }
}

} // namespace
} // namespace ulvarix
