/*
 * Checks the Paterson-Stockmeyer evaluation of Chebyshev series on encrypted tiles against
 * clear-text sums. A precomputation on the input tile fills the evaluator with baby and giant
 * steps, and the evaluation then combines them, so tests that pass only coefficients must prepare
 * the evaluator first. The mockup back end carries the sweeps over many coefficient counts, where
 * tolerances are tight; the real back end runs the sine and cosine rows. The split form evaluates
 * two real series as one complex polynomial and is held to the chain index of the plain form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <random>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/bootstrap/seal/Chebyshev.h"
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "BootstrapTestUtils.h"

using namespace ulvarix;
using namespace ulvarix::bootstrap_test;
using namespace std;

namespace {

// This is 2^40 + 15, handed to the utilities as first modulus over a mockup context; the real back
// end passes 0 instead.
const unsigned long long MOCK_PRIME = 1099511627791ULL;
using Coefs = vector<long double>;

// Clear reference, built with the recurrence T(i+1) = 2x T(i) - T(i-1). For c = {1, 2, 3} and x =
// 0.5 the terms are 1, 2 * 0.5 and 3 * -0.5, which sum to 0.5. The series must not be empty, since
// c[0] is read unchecked.
long double chebyshevSum(const Coefs& c, long double x)
{
  long double prev = 1, cur = x, sum = c[0];
  for (size_t i = 1; i < c.size(); ++i) {
    sum += c[i] * cur;
    long double next = 2 * x * cur - prev;
    prev = cur;
    cur = next;
  }
  return sum;
}

// Cosines stay within [-1, 1], where acos is defined and each T(i) is bounded by 1.
vector<double> inputs(int n)
{
  vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = cos(1.7 * i + 0.2);
  return v;
}

// Inputs encrypted at a chain index of a context of depth 17, and the bootstrap utilities over it.
struct EncryptedInputs
{
  // The context must stay declared first: members are initialised in this order, and the ones
  // below are built from it.
  shared_ptr<HeContext> he;
  SealBootstrapUtils utils;
  Encoder enc;
  vector<double> xs;
  CTile x;

  EncryptedInputs(const string& type, int slots, int chainIndex, unsigned long long firstMod)
      : he(context(type, slots, 17)), utils(*he, inMemoryConfig(1), firstMod), enc(*he), xs(inputs(slots)), x(*he)
  {
    enc.encodeEncrypt(x, xs, chainIndex);
  }
  // The evaluator receives raw pointers to the context and the utilities, so it must not outlive
  // this object.
  PatersonStockmeyerChHe evaluator() { return PatersonStockmeyerChHe{{}, {}, {}, he.get(), &utils}; }
};

EncryptedInputs onMockup() { return EncryptedInputs("Mockup_Mockup", 8, 17, MOCK_PRIME); }
EncryptedInputs onRealBackEnd() { return EncryptedInputs("SEAL_CKKS", 512, 12, 0); }

} // namespace

TEST(PatersonStockmeyerChHeTest, ChebyshevDivisionAndCoefficients)
{
  // T3 = 4x^3 - 3x, and dividing by T1 = x gives 4x^2 - 3 = 2 T2 - 1, hence the quotient {-1, 0,
  // 2} and a zero remainder.
  auto [q, r] = PatersonStockmeyerChHe::t_div({0, 0, 0, 1}, {0, 1});
  EXPECT_EQ(q, (Coefs{-1, 0, 2}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(static_cast<double>(r[0]), 0, 1e-18);
  // A dividend of lower degree than the divisor gives an empty quotient and comes back whole as
  // the remainder.
  auto [q2, r2] = PatersonStockmeyerChHe::t_div({1, 2, 3}, {0, 0, 0, 1});
  EXPECT_TRUE(q2.empty());
  EXPECT_EQ(r2, (Coefs{1, 2, 3}));
  // a = q * b + r holds pointwise for an arbitrary pair.
  Coefs a{0.3L, -1, 2, 0.5L, 4, -0.25L, 1.5L}, b{1, 0.5L, -2, 3};
  auto [q3, r3] = PatersonStockmeyerChHe::t_div(a, b);
  EXPECT_EQ(r3.size(), 3u);
  for (long double x : {-0.9L, -0.3L, 0.1L, 0.7L})
    EXPECT_NEAR(static_cast<double>(chebyshevSum(q3, x) * chebyshevSum(b, x) + chebyshevSum(r3, x)),
                static_cast<double>(chebyshevSum(a, x)), 1e-12);

  // An index past the end pads with zeros up to it; an index inside adds to the term there, 2 + 5
  // = 7.
  EXPECT_EQ(PatersonStockmeyerChHe::add_coef({1, 2}, 4, 5), (Coefs{1, 2, 0, 0, 5}));
  EXPECT_EQ(PatersonStockmeyerChHe::add_coef({1, 2}, 1, 5), (Coefs{1, 7}));
}

TEST(PatersonStockmeyerChHeTest, SplitsAndSteps)
{
  auto he = context("Mockup_Mockup", 8, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, inputs(8), 16);
  // Each row maps a coefficient count n to {k, m}. In these rows k * (2^m - 1) reaches the degree
  // n - 1: 27 coefficients fit with 4 * 7 = 28, while 32 need degree 31 and move to m = 4.
  vector<pair<int, pair<int, int>>> table = {{2, {1, 1}},  {3, {1, 2}},  {5, {1, 3}},  {13, {2, 3}}, {14, {2, 3}},
                                             {20, {3, 3}}, {27, {4, 3}}, {32, {4, 4}}, {50, {5, 4}}};
  for (const auto& [n, km] : table) {
    PatersonStockmeyerChHe ps{{}, {}, {}, he.get(), &u};
    ps.precompute(n, x);
    EXPECT_EQ(ps.k, km.first) << n;
    EXPECT_EQ(ps.m, km.second) << n;
    EXPECT_EQ(ps.babySteps.size(), static_cast<size_t>(km.first + 1));
    EXPECT_EQ(ps.giantSteps.size(), static_cast<size_t>(km.second + 1));
  }
  // With 14 coefficients: giant steps T2, T4, T8, T16 and odd steps T0, T2, T6, T14.
  PatersonStockmeyerChHe ps{{}, {}, {}, he.get(), &u};
  ps.precompute(14, x);
  Encoder enc(*he);
  vector<double> xs = inputs(8);
  // Uses T_d(cos t) = cos(d t), a reference independent of the recurrence in chebyshevSum.
  auto expectT = [&](const CTile& c, int degree) {
    auto values = enc.decryptDecodeDouble(c);
    for (int i = 0; i < 8; ++i)
      EXPECT_NEAR(values[i], cos(degree * acos(xs[i])), 1e-9) << "T" << degree;
  };
  // With k = 2, giant step i is T of 2 * 2^i and odd step i is T of 2 * (2^i - 1), so i = 3 gives
  // 16 and 14.
  int giant[] = {2, 4, 8, 16};
  int odd[] = {0, 2, 6, 14};
  for (int i = 0; i < 4; ++i) {
    expectT(ps.giantSteps[i], giant[i]);
    expectT(ps.oddGiantSteps[i], odd[i]);
  }
  for (int i = 0; i < 3; ++i)
    expectT(ps.babySteps[i], i);
}

TEST(PatersonStockmeyerChHeTest, EvaluatesRandomPolynomials)
{
  mt19937 gen(7);
  uniform_real_distribution<double> dist(-1, 1);
  auto in = onMockup();
  for (int n = 2; n <= 50; ++n) {
    Coefs c(n);
    for (auto& v : c)
      v = dist(gen);
    // The two-argument eval needs no separate precompute call; a new evaluator for each n keeps
    // steps of another count out.
    PatersonStockmeyerChHe ps = in.evaluator();
    auto values = in.enc.decryptDecodeDouble(ps.eval(c, in.x));
    for (int i = 0; i < 8; ++i)
      ASSERT_NEAR(values[i], static_cast<double>(chebyshevSum(c, in.xs[i])), 1e-8) << "n=" << n;
  }

  PatersonStockmeyerChHe ps = in.evaluator();
  // Prepared for 5 coefficients, eval refuses 3: the count has to match exactly, whereas
  // evalComplex also takes shorter lists.
  ps.precompute(5, in.x);
  EXPECT_EQ(errorOf([&] { ps.eval(Coefs{1, 2, 3}); }),
            "number of coefficients is different from the value declared in precompute method.");
  EXPECT_EQ(errorOf([&] { ps.sp1(Coefs{1}, 2); }),
            "unexpected call to sp1 with a constant polynomial. Need to call sp1_deg0 instead in this case.");
  EXPECT_EQ(errorOf([&] { ps.sp1_deg0(Coefs{1, 2, 3}, 3, 1.0); }),
            "sp1_deg0 can only be called with a polynomial of degree 0, and got degree = 2");
  // Negligible non-constant terms leave the constant.
  auto constant = in.enc.decryptDecodeDouble(ps.eval(Coefs{0.75L, 1e-16L, 0, -1e-17L, 0}));
  for (double v : constant)
    EXPECT_NEAR(v, 0.75, 1e-9);
}

TEST(PatersonStockmeyerChHeTest, SineAndCosineRowsOnRealCiphertexts)
{
  auto in = onRealBackEnd();
  PatersonStockmeyerChHe ps = in.evaluator();
  // One precomputation serves both rows, which works because each holds 14 coefficients.
  ps.precompute(14, in.x);
  auto cosValues = in.enc.decryptDecodeDouble(ps.eval(in.utils.cosCoefficients));
  auto sinValues = in.enc.decryptDecodeDouble(ps.eval(in.utils.sinCoefficients));
  for (int i = 0; i < 512; ++i) {
    ASSERT_NEAR(cosValues[i], cos(M_PI * in.xs[i]), 1e-5) << i;
    ASSERT_NEAR(sinValues[i], sin(M_PI * in.xs[i]), 1e-5) << i;
  }
}

namespace {

// An empty list stands for a zero part and is replaced before chebyshevSum could read its first
// element.
complex<long double> complexChebyshevSum(const Coefs& re, const Coefs& im, long double x)
{
  return {chebyshevSum(re.empty() ? Coefs{0} : re, x), im.empty() ? 0.0L : chebyshevSum(im, x)};
}

} // namespace

TEST(PatersonStockmeyerChHeTest, SplitEvaluationOfComplexPolynomials)
{
  mt19937 gen(11);
  uniform_real_distribution<double> dist(-1, 1);
  auto in = onMockup();
  int fitting = 0;
  for (int n = 2; n <= 50; ++n) {
    // Where splitting would cost more levels than the plain evaluation, the precomputation must
    // refuse the count.
    if (PatersonStockmeyerChHe::splitDepthOf(n - 1) > PatersonStockmeyerChHe::depthOf(n - 1)) {
      PatersonStockmeyerChHe ps = in.evaluator();
      EXPECT_THROW(ps.precomputeSplit(n, in.x), invalid_argument) << n;
      continue;
    }
    ++fitting;
    // Complex, real-only and odd (zero even terms, as sine's) coefficients; a zero top imaginary part.
    Coefs re(n), im(n - 1), odd(n, 0.0L);
    for (auto& v : re)
      v = dist(gen);
    for (auto& v : im)
      v = dist(gen);
    for (int i = 1; i < n; i += 2)
      odd[i] = dist(gen);
    // For odd n the loop above leaves the last index zero, because n - 1 is even; setting it keeps
    // the series at full degree.
    odd[n - 1] = 0.5L;
    PatersonStockmeyerChHe ps = in.evaluator();
    ps.precomputeSplit(n, in.x);
    // The four pairs share one precomputation, so an evaluation that altered the stored steps
    // would show up in the next pair.
    for (const auto& [a, b] : vector<pair<Coefs, Coefs>>{{re, im}, {re, {}}, {re, odd}, {odd, re}}) {
      CTile r = ps.evalComplex(a, b);
      ASSERT_EQ(r.getChainIndex(), 17 - PatersonStockmeyerChHe::depthOf(n - 1)) << n;
      auto values = in.enc.decryptDecodeComplex(r);
      for (int i = 0; i < 8; ++i) {
        complex<long double> expected = complexChebyshevSum(a, b, in.xs[i]);
        ASSERT_NEAR(values[i].real(), static_cast<double>(expected.real()), 1e-8) << "n=" << n;
        ASSERT_NEAR(values[i].imag(), static_cast<double>(expected.imag()), 1e-8) << "n=" << n;
      }
    }
  }
  // The reduction's degree 26 fits, and so do most others.
  EXPECT_LE(PatersonStockmeyerChHe::splitDepthOf(26), PatersonStockmeyerChHe::depthOf(26));
  // Guards against the loop passing by skipping: more than 20 of the 49 counts must really be
  // evaluated.
  EXPECT_GT(fitting, 20);

  PatersonStockmeyerChHe ps = in.evaluator();
  EXPECT_EQ(errorOf([&] { ps.evalComplex({1, 2}, {}); }), "evalComplex needs precomputeSplit first");
  ps.precomputeSplit(5, in.x);
  EXPECT_EQ(errorOf([&] { ps.evalComplex(Coefs(6, 1), {}); }),
            "evalComplex: 6 coefficients, more than the 5 prepared for");
  // The 1e-17 term is negligible, so both parts are constants; this is an error here, while eval
  // returns the constant.
  EXPECT_EQ(errorOf([&] { ps.evalComplex({0.5L, 1e-17L}, {0.25L}); }), "evalComplex: the polynomial is a constant");
  EXPECT_THROW(ps.precomputeSplit(1, in.x), invalid_argument);
}

TEST(PatersonStockmeyerChHeTest, SplitCisOnRealCiphertexts)
{
  // The narrow reduction's interpolants of cos and sin of 2 pi x, as one complex polynomial.
  auto in = onRealBackEnd();
  // The flag selects cosine (false) or sine (true); 27 coefficients make degree 26, the depth
  // checked below.
  Coefs cosRow = Chebyshev::interpolate(27, false, 2), sinRow = Chebyshev::interpolate(27, true, 2);
  PatersonStockmeyerChHe ps = in.evaluator();
  ps.precomputeSplit(27, in.x);
  CTile cis = ps.evalComplex(cosRow, sinRow);
  EXPECT_EQ(cis.getChainIndex(), 12 - PatersonStockmeyerChHe::depthOf(26));
  auto values = in.enc.decryptDecodeComplex(cis);
  for (int i = 0; i < 512; ++i) {
    ASSERT_NEAR(values[i].real(), cos(2 * M_PI * in.xs[i]), 1e-5) << i;
    ASSERT_NEAR(values[i].imag(), sin(2 * M_PI * in.xs[i]), 1e-5) << i;
  }
}
