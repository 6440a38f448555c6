/*
 * Checks the power-basis polynomial evaluators and the power functions of the bootstrap utilities
 * on really encrypted tiles. Each test builds a fixture with one encrypted input, runs the
 * operation and compares the decrypted slots with the same function applied to the clear inputs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "BootstrapTestUtils.h"

using namespace ulvarix;
using namespace ulvarix::bootstrap_test;
using namespace std;

namespace {

vector<double> inputs(int n)
{
  vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = 0.9 * cos(1.1 * i + 0.3);
  return v;
}

double plain(const vector<double>& a, double x) { return SealBootstrapUtils::polyEvalPlainHorner(a, x); }

struct Fixture
{
  // Real encryption: a coefficient counts when it exceeds one over the default scale.
  shared_ptr<HeContext> he = context("SEAL_CKKS", 512, 17);
  // Built from the context, so it has to stay declared after it, as do the encoder and the tile.
  SealBootstrapUtils u{*he, inMemoryConfig(1), 0};
  Encoder enc{*he};
  vector<double> xs = inputs(512);
  CTile x{*he};
  Fixture() { enc.encodeEncrypt(x, xs, -1); }

  // A failed ASSERT returns from this helper only, so the calling test goes on to its next check.
  void expectValues(const CTile& c, const function<double(double)>& f, double eps = 1e-6)
  {
    auto values = enc.decryptDecodeDouble(c);
    for (int i = 0; i < 512; ++i)
      ASSERT_NEAR(values[i], f(xs[i]), eps) << i;
  }
};

} // namespace

TEST(PolynomialEvaluationTest, EveryEvaluatorComputesThePolynomial)
{
  Fixture t;
  // Coefficients run from the constant term up: 1 + 2 * 2 + 3 * 4 = 17.
  EXPECT_EQ(SealBootstrapUtils::polyEvalPlainHorner({1, 2, 3}, 2), 17);
  vector<double> a{0.5, -1, 0, 2, 0.25, 0, -0.75, 1.5};
  auto p = [&](double v) { return plain(a, v); };
  t.expectValues(t.u.polyEval(a, t.x), p);
  // The in-place form overwrites its argument, so it gets a copy and t.x stays usable for the
  // checks after it.
  CTile inPlace2 = t.x;
  t.u.polyEvalInPlace2(a, inPlace2);
  t.expectValues(inPlace2, p);
  t.expectValues(t.u.polyEvalCoefFirst(a, t.x), p);
  t.expectValues(t.u.polyEvalHorner(a, t.x), p);
  t.expectValues(t.u.polyEval({0, 1}, t.x), [](double v) { return v; });
  t.expectValues(t.u.polyEvalCoefFirst({0, 0, 1}, t.x), [](double v) { return v * v; });

  // Both coefficients lie far below one over the scale, so the list counts as zero and is refused
  // like an empty one.
  vector<double> zero{1e-20, 1e-20};
  CTile untouched = t.x;
  EXPECT_EQ(errorOf([&] { t.u.polyEvalInPlace(zero, untouched); }), "Can't evaluate zero polynomial to Ctxt");
  EXPECT_EQ(errorOf([&] { t.u.polyEvalInPlace2({}, untouched); }), "Can't evaluate zero polynomial to Ctxt");
  t.expectValues(untouched, [](double v) { return v; });
}

TEST(PolynomialEvaluationTest, Powers)
{
  Fixture t;
  t.expectValues(t.u.pow(t.x, 0), [](double) { return 1.0; });
  CTile one = t.u.pow(t.x, 1);
  // The first power needs no product and so must not use up a level.
  EXPECT_EQ(one.getChainIndex(), t.x.getChainIndex());
  for (int d : {2, 3, 5, 7, 12})
    t.expectValues(t.u.pow(t.x, d), [d](double v) { return std::pow(v, d); });
  // 72 = 64 + 8: six squarings reach x^64, passing x^8 on the way, and one more product joins the
  // two.
  CTile x72 = t.u.pow(t.x, 72);
  // Seven products, one level each.
  EXPECT_EQ(x72.getChainIndex(), t.x.getChainIndex() - 7);
  t.expectValues(x72, [](double v) { return std::pow(v, 72); });
  EXPECT_EQ(errorOf([&] { t.u.pow(t.x, -1); }), "d must be >= 0");

  // Indexed by exponent, so it needs 6 entries to hold x^5.
  vector<shared_ptr<CTile>> memo(6);
  CTile out(*t.he);
  CTile x = t.x;
  t.u.recursiveExp(out, x, 5, memo);
  t.expectValues(out, [](double v) { return std::pow(v, 5); });
  // The filled entries fit the splits 5 = 2 + 3, 3 = 1 + 2 and 2 = 1 + 1; x^4 is not needed and
  // its entry stays null.
  EXPECT_TRUE(memo[1] && memo[2] && memo[3] && memo[5]);
  EXPECT_FALSE(memo[0] || memo[4]);
}
