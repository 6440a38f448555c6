/*
 * Runs the function evaluator on encrypted 3 by 5 tensors and compares the decrypted result,
 * element by element, with the same function computed in the clear. The parameterised fixture
 * repeats its tests on every back end, with tolerances widened to that back end's precision.
 * Besides values, the tests follow the chain index, the zeroes in unused slots, the refusal of bad
 * input and the state of the input after a refusal. Two standalone suites build their own
 * contexts, one to force bootstrapping and one to run on a chain with no level to spare.
 */
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"
#include "support/BackEnds.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/PTileTensor.h"
#include "math/SortNetwork.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

// The exact sigmoid, used where the approximation itself is judged and not just the evaluation of
// its polynomial.
double sigmoidOf(double x) { return 1 / (1 + exp(-x)); }

// Values spread evenly over [lo, hi].
DoubleTensor spread(double lo, double hi)
{
  // The step is (hi - lo) / 14, so both ends are included. For spread(-1, 1) the middle value, i =
  // 7 at row 1 and column 2, is 0, which the comparison and sign checks have to step around.
  DoubleTensor t({3, 5});
  for (int i = 0; i < 15; ++i)
    t.at(i / 5, i % 5) = lo + (hi - lo) * i / 14;
  return t;
}

// Runs on every back end; the real one has more slots, which widen the last dim's tiles.
class TTFunctionEvaluatorTest : public testing::TestWithParam<backends::BackEnd>
{
protected:
  // Declared first because enc, fe and width are initialised from it, and shape in turn from
  // width.
  shared_ptr<HeContext> he = backends::context(GetParam(), 8, 40);
  TTEncoder enc{*he, NONE};
  TTFunctionEvaluator fe{*he};
  double eps = GetParam().eps;
  // Tile size of the last dim.
  int width = he->slotCount() / 4;
  // [3/4, 5/2] on 8 slots: three tiles, the last row of each unused.
  TTShape shape = TTShape({4, width});

  // A tolerance the mockup meets, widened to the back end's precision.
  double tol(double tolerance) const { return max(tolerance, eps); }

  // A chainIndex of -1 starts at the top of the chain. The member shape carries tile sizes alone,
  // so it can be passed again for each tensor.
  CTileTensor encrypt(const DoubleTensor& vals, int chainIndex = -1)
  {
    CTileTensor res(*he);
    enc.encodeEncrypt(res, shape, vals, chainIndex);
    return res;
  }

  // The eps parameter hides the member of the same name, so the caller decides the tolerance,
  // through tol() for an exact evaluation or as a plain number for an approximation.
  void expectApplied(const CTileTensor& res, const DoubleTensor& in, const function<double(double)>& f, double eps,
                     const string& what)
  {
    DoubleTensor out = enc.decryptDecodeDouble(res);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 5; ++j)
        EXPECT_NEAR(out.at(i, j), f(in.at(i, j)), eps) << what << " at " << in.at(i, j);
  }

  // The last row of every tile lies past the three rows.
  void expectUnusedZero(const CTileTensor& res, const string& what)
  {
    Encoder e(*he);
    for (int t = 0; t < res.getNumUsedTiles(); ++t) {
      vector<double> slots = e.decryptDecodeDouble(res.getTileByFlatIndex(t));
      // Row 3 of a tile starts at slot 3 * width: with 8 slots width is 2, and slots 6 and 7 are
      // checked.
      for (int s = 3 * width; s < 4 * width; ++s)
        EXPECT_NEAR(slots[s], 0, tol(1e-9)) << what << " slot " << s;
    }
  }
};

// Shared by the tensor and the single-tile evaluators, which must refuse an empty list with the
// same text.
const string emptyCoefficients = "A polynomial needs at least one coefficient, and the list of coefficients is empty";

// Horner's scheme with the lowest degree first. For {0, 1, 2, -1} at x = 1, r goes -1, 1, 2, 2,
// which is 0 + 1 + 2 - 1. An empty list gives 0.
double poly(const vector<double>& c, double x)
{
  double r = 0;
  // The signed cast lets i reach -1 and end the loop; an unsigned index would wrap around instead.
  for (int i = static_cast<int>(c.size()) - 1; i >= 0; --i)
    r = r * x + c[i];
  return r;
}

} // namespace

TEST_P(TTFunctionEvaluatorTest, RealPolynomials)
{
  DoubleTensor in = spread(-1, 1);
  struct Case
  {
    vector<double> coefs;
    EvalType type;
  };
  vector<Case> cases = {{{0, 1, 2, -1}, MIN_DEPTH},
                        {{5, -1, 0.5}, PATERSONSTOCKMAYER},
                        {{5, 0, 0, 0, 0, 0.25}, EFFICIENT_POWERS},
                        {{-2, 1, 1, 1}, NUMERICAL_STABILITY}};
  for (const Case& k : cases) {
    string what = "degree " + to_string(k.coefs.size() - 1) + " type " + to_string(k.type);
    CTileTensor x = encrypt(in);
    fe.polyEvalInPlace(x, k.coefs, k.type);
    expectApplied(x, in, [&](double v) { return poly(k.coefs, v); }, tol(1e-6), what);
    // A constant term added to whole tiles would show here, for example as 5 in the unused row of
    // the degree 2 case.
    expectUnusedZero(x, what);
  }
  CTileTensor x = encrypt(in);
  // The refusal has to come before x is changed, which the next check confirms by comparing x with
  // its input.
  EXPECT_EQ(errorOf([&] { fe.polyEvalInPlace(x, vector<double>{}, MIN_DEPTH); }), emptyCoefficients);
  expectApplied(x, in, [](double v) { return v; }, tol(1e-9), "refused");

  CTileTensor p = encrypt(in);
  fe.powInPlace(p, 3);
  expectApplied(p, in, [](double v) { return v * v * v; }, tol(1e-9), "pow");
}

TEST_P(TTFunctionEvaluatorTest, EncryptedCoefficients)
{
  DoubleTensor in = spread(-1, 1);
  Encoder e(*he);
  // Fills each slot of the tile with the coefficient, so it applies to every element, but also
  // reaches the unused slots, which the evaluation must still leave at zero.
  auto coef = [&](double v) {
    CTile c(*he);
    e.encodeEncrypt(c, vector<double>(he->slotCount(), v));
    return c;
  };
  vector<CTile> coefs = {coef(3), coef(-1), coef(2)};
  for (bool normalized : {false, true}) {
    CTileTensor x = encrypt(in);
    fe.polyEvalInPlace(x, coefs, normalized);
    // Normalized means an implied leading coefficient of 1 one degree above the list. At v = 1 the
    // three coefficients give 3 - 1 + 2 = 4 plain and 4 + 1 = 5 normalized.
    expectApplied(x, in, [&](double v) { return 3 - v + 2 * v * v + (normalized ? v * v * v : 0); }, tol(1e-6),
                  normalized ? "normalized" : "plain");
    expectUnusedZero(x, "encrypted coefficients");
  }
  // One coefficient: c0, or x + c0 when normalised; either in the used slots only.
  for (bool normalized : {false, true}) {
    CTileTensor single = encrypt(in);
    fe.polyEvalInPlace(single, vector<CTile>{coef(4)}, normalized);
    expectApplied(single, in, [normalized](double v) { return normalized ? v + 4 : 4; }, tol(1e-9),
                  normalized ? "x + c0" : "c0");
    expectUnusedZero(single, "one coefficient");
  }
  CTileTensor x = encrypt(in);
  EXPECT_EQ(errorOf([&] { fe.polyEvalInPlace(x, vector<CTile>{}, false); }), emptyCoefficients);
  CTile tile = x.getTileByFlatIndex(0);
  FunctionEvaluator tileFe(*he);
  // The single-tile evaluator is called directly, so its own refusal is covered and not just that
  // of the tensor version.
  EXPECT_EQ(errorOf([&] { tileFe.polyEvalInPlace(tile, vector<CTile>{}, false, false); }), emptyCoefficients);
  EXPECT_EQ(errorOf([&] { tileFe.polyEvalInPlace(tile, vector<double>{}, MIN_DEPTH); }), emptyCoefficients);
  EXPECT_EQ(errorOf([&] { tileFe.polyEval(tile, x.getTileByFlatIndex(0), vector<double>{}, PATERSONSTOCKMAYER); }),
            emptyCoefficients);
}

TEST_P(TTFunctionEvaluatorTest, Approximations)
{
  struct Case
  {
    string name;
    double lo, hi;
    function<void(CTileTensor&)> run;
    function<double(double)> expected;
    double eps;
  };
  // Gives the polynomial in v * factor as the expected value, not the true sigmoid, which is why
  // those cases can use a tight tolerance over [-8, 8].
  auto sig = [](const vector<double>& c, double factor) {
    // The returned lambda outlives this call and its parameters, so c and factor are copied into
    // it.
    return [c, factor](double v) { return poly(c, v * factor); };
  };
  // The sign inputs keep away from 0, where the approximation is not yet near -1 or 1; with the
  // bound 4, the range [-4, -0.4] scales to [-1, -0.1]. The binary form maps negatives to 0
  // instead of -1. In the last case 3 * sqrt(2) / sqrt(v) equals 3 / sqrt(v / 2): v = 8 gives 1.5,
  // and v / 2 stays within the bound 4.
  vector<Case> cases = {
      {"sigmoid3", -8, 8, [&](CTileTensor& x) { fe.sigmoidInPlace(x, SIGMOID_DEGREE_3_POLYNOMIAL); },
       sig(FunctionEvaluator::sig3Coeffs, FunctionEvaluator::sig3Factor), tol(1e-9)},
      {"sigmoid7", -8, 8, [&](CTileTensor& x) { fe.sigmoidInPlace(x, SIGMOID_DEGREE_7_POLYNOMIAL); },
       sig(FunctionEvaluator::sig7Coeffs, FunctionEvaluator::sig7Factor), tol(1e-9)},
      {"sigmoid9", -8, 8, [&](CTileTensor& x) { fe.sigmoidInPlace(x, SIGMOID_DEGREE_9_POLYNOMIAL); },
       sig(FunctionEvaluator::sig9Coeffs, FunctionEvaluator::sig9Factor), tol(1e-9)},
      {"sigmoid7 near", -5, 5, [&](CTileTensor& x) { fe.sigmoid7InPlace(x); }, sigmoidOf, 0.05},
      {"sign", 0.1, 1, [&](CTileTensor& x) { fe.signInPlace(x, 2, 2); }, [](double) { return 1.0; }, tol(1e-5)},
      {"sign negative scaled", -4, -0.4, [&](CTileTensor& x) { fe.signInPlace(x, 2, 2, 4); },
       [](double) { return -1.0; }, tol(1e-5)},
      {"sign binary", -1, -0.1, [&](CTileTensor& x) { fe.signInPlace(x, 3, 2, 1, true); }, [](double) { return 0.0; },
       tol(1e-5)},
      {"sqrt", 0.05, 1, [&](CTileTensor& x) { fe.sqrt(x, 6); }, [](double v) { return sqrt(v); }, 2e-2},
      {"inverse", 1, 10, [&](CTileTensor& x) { fe.inversePositive(x, 1, 10, 7); }, [](double v) { return 1 / v; },
       1e-2},
      {"relu", -3, 3, [&](CTileTensor& x) { fe.relu(x, -3, 3); }, [](double v) { return v > 0 ? v : 0; }, 6e-3},
      {"gelu", -3, 3, [&](CTileTensor& x) { fe.geluBySigmoid(x, 30); },
       [](double v) { return v / (1 + exp(-1.702 * v)); }, 0.045},
      {"inverse sqrt", 0.5, 4,
       [&](CTileTensor& x) { fe.goldschmitInverseSqrt(x, 4, 4, 1, 1); }, [](double v) { return 1 / sqrt(v); },
       1e-2},
      {"inverse sqrt factors", 1, 8,
       [&](CTileTensor& x) { fe.goldschmitInverseSqrt(x, 5, 4, 2, 3); },
       [](double v) { return 3 * sqrt(2) / sqrt(v); }, 3e-2},
  };
  for (const Case& k : cases) {
    DoubleTensor in = spread(k.lo, k.hi);
    CTileTensor x = encrypt(in);
    k.run(x);
    expectApplied(x, in, k.expected, k.eps, k.name);
  }

  // One operand rises while the other falls, so their difference runs from -2 to 2, which is the
  // bound 2 passed to compare.
  DoubleTensor a = spread(-1, 1);
  DoubleTensor b = spread(1, -1);
  CTileTensor cmp = fe.compare(encrypt(a), encrypt(b), 3, 3, 2);
  DoubleTensor res = enc.decryptDecodeDouble(cmp);
  for (int i = 0; i < 15; ++i) {
    double diff = a.at(i / 5, i % 5) - b.at(i / 5, i % 5);
    // The differences are 2/7 apart, about 0.29, so this skips just the middle pair, where the
    // operands are equal and the result is neither 0 nor 1.
    if (abs(diff) > 0.2) {
      EXPECT_NEAR(res.at(i / 5, i % 5), diff > 0 ? 1 : 0, tol(1e-3)) << diff;
    }
  }
}

TEST_P(TTFunctionEvaluatorTest, MultiplyMany)
{
  DoubleTensor in = spread(0.5, 1.5);
  int top = he->getTopChainIndex();
  vector<CTileTensor> four(4, encrypt(in));
  CTileTensor res(*he);
  fe.multiplyMany(res, four);
  expectApplied(res, in, [](double v) { return v * v * v * v; }, tol(1e-9), "four");
  // Four factors multiply in pairs and the two products once more, which costs two levels;
  // multiplying one after another would cost three.
  EXPECT_EQ(res.getChainIndex(), top - 2);

  // The factors sit at different chain indexes, so they have to be brought together before they
  // can be multiplied.
  vector<CTileTensor> mixed = {encrypt(in), encrypt(in, top - 3), encrypt(in), encrypt(in, top - 1)};
  fe.multiplyMany(res, mixed);
  expectApplied(res, in, [](double v) { return v * v * v * v; }, tol(1e-9), "mixed");

  // A single factor is passed through without a multiplication, so its chain index stays as it
  // was.
  fe.multiplyMany(res, {encrypt(in, top - 2)});
  EXPECT_EQ(res.getChainIndex(), top - 2);
  expectApplied(res, in, [](double v) { return v; }, tol(1e-9), "one");
  EXPECT_THROW(fe.multiplyMany(res, {}), assert_error);

  CTileTensor a = encrypt(in);
  // Two inputs at the top give a product at top - 1, the very index passed here, and the plain
  // square is expected.
  fe.multiplyAndBootstrapIfNeeded(a, encrypt(in), top - 1);
  expectApplied(a, in, [](double v) { return v * v; }, tol(1e-9), "plain multiplication");
}

TEST_P(TTFunctionEvaluatorTest, Errors)
{
  CTileTensor x = encrypt(spread(-1, 1));
  // The cast makes a value that names none of the supported degrees.
  EXPECT_THROW(fe.sigmoidInPlace(x, static_cast<SigmoidType>(7)), assert_error);
  EXPECT_EQ(errorOf([&] { fe.goldschmitInverseSqrt(x, 3, 0, 1, 1); }),
            "1/sqrt approximation failed: the given maxAbsVal (0.000000) is not positive.");
  EXPECT_EQ(errorOf([&] { fe.geluBySigmoid(x, 20); }), "GeLU approximation currently supports only range of [-30,30]");
  // This tensor has a complete shape but was given no encrypted values, so there is nothing to
  // evaluate.
  CTileTensor unpacked(*he, shapeOf({TTDim(3, 4), TTDim(5, 2)}));
  EXPECT_THROW(fe.sqrt(unpacked, 3), exception);
}

// Every function works slot by slot, and a complex-packed slot holds two elements: each refuses such an
// input before touching it.
TEST_P(TTFunctionEvaluatorTest, ComplexPackedInputsAreRefused)
{
  // A complex-packed tile takes 2 * width columns, so the 4 * width columns fill two tiles. The
  // packed dimension is dimension 1, the one the error text has to name.
  TTShape packed = shapeOf({TTDim(2, 4), TTDim(4 * width, width, 1, false, false, true)});
  DoubleTensor in({2, 4 * width});
  // i % 2 picks the row and i / 2 the column, so each element is written once. The values start at
  // 0.5 and rise, which keeps them positive.
  for (int i = 0; i < 2 * 4 * width; ++i)
    in.at(i % 2, i / 2) = 0.5 + 0.001 * i;
  CTileTensor coef(*he);
  enc.encodeEncrypt(coef, packed, in);
  vector<CTile> coefs(3, coef.getTileByFlatIndex(0));
  CTileTensor res(*he);
  // The first field is also the expected start of the error text, so both polyEvalInPlace
  // overloads carry the same name.
  vector<pair<string, function<void(CTileTensor&)>>> cases = {
      {"polyEvalInPlace", [&](CTileTensor& x) { fe.polyEvalInPlace(x, {0, 0, 1}); }},
      {"polyEvalInPlace", [&](CTileTensor& x) { fe.polyEvalInPlace(x, coefs, false); }},
      {"powInPlace", [&](CTileTensor& x) { fe.powInPlace(x, 3); }},
      {"sigmoid3InPlace", [&](CTileTensor& x) { fe.sigmoidInPlace(x, SIGMOID_DEGREE_3_POLYNOMIAL); }},
      {"sigmoid7InPlace", [&](CTileTensor& x) { fe.sigmoid7InPlace(x); }},
      {"sigmoid9InPlace", [&](CTileTensor& x) { fe.sigmoid9InPlace(x); }},
      {"signInPlace", [&](CTileTensor& x) { fe.signInPlace(x, 1, 1); }},
      {"compare", [&](CTileTensor& x) { fe.compare(x, x, 1, 1, 2); }},
      {"sqrt", [&](CTileTensor& x) { fe.sqrt(x, 3); }},
      {"inversePositive", [&](CTileTensor& x) { fe.inversePositive(x, 0.5, 1.5, 3); }},
      {"goldschmitInverseSqrt", [&](CTileTensor& x) { fe.goldschmitInverseSqrt(x, 2, 2, 1, 1); }},
      {"relu", [&](CTileTensor& x) { fe.relu(x, -1, 1); }},
      {"sigmoidBySignScaled", [&](CTileTensor& x) { fe.sigmoidBySignScaled(x, 30, 1); }},
      {"geluBySigmoid", [&](CTileTensor& x) { fe.geluBySigmoid(x, 30); }},
      {"computeLagrangeBasis", [&](CTileTensor& x) { fe.computeLagrangeBasis(res, x, {0, 1, 2}, 0); }},
      {"sortAlongDim", [&](CTileTensor& x) { fe.sortAlongDim(x, SortNetwork::createBatcherSort(1), 0, 1, 1); }},
      {"multiplyAndBootstrapIfNeeded",
       [&](CTileTensor& x) { fe.multiplyAndBootstrapIfNeeded(x, x, he->getTopChainIndex() - 1); }},
  };
  for (const auto& [name, run] : cases) {
    CTileTensor x(*he);
    enc.encodeEncrypt(x, packed, in);
    int chainIndex = x.getChainIndex();
    // A refusal must also be silent, so both output streams are captured around the call.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    string error;
    try {
      run(x);
    } catch (const invalid_argument& e) {
      error = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "") << name;
    // This function reports the refusal of the multiplication it calls, so the text starts
    // differently from its name.
    string prefix = name == "multiplyAndBootstrapIfNeeded" ? "Multiplying two complex-packed tile tensors" : name;
    // With a start position of 0, rfind looks for a match at index 0 alone, so the comparison with
    // 0 means "begins with".
    EXPECT_EQ(error.rfind(prefix + " failed: the tile tensor is complex packed in dimension 1 (", 0), 0u)
        << name << ": " << error;
    EXPECT_NE(error.find("Unpack it first"), string::npos) << name;
    // The refused input must keep both its chain index and its values.
    EXPECT_EQ(x.getChainIndex(), chainIndex) << name;
    expectNear(enc.decryptDecodeDouble(x), in, tol(1e-9));
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, TTFunctionEvaluatorTest, testing::ValuesIn(backends::all()), backends::nameOf);

TEST(TTFunctionEvaluatorBootstrapTest, BootstrapsAheadWhenShort)
{
  HeConfigRequirement req = sim::requirement(8, 12, true, 3);
  // Set apart from the starting indexes 5 and 4, so that a bootstrap shows in the chain index.
  req.bootstrapConfig->targetChainIndex = 10;
  auto bs = sim::mockup(req);
  TTEncoder benc(*bs, NONE);
  TTFunctionEvaluator bfe(*bs);
  DoubleTensor in = spread(-1, 1);
  CTileTensor x(*bs);
  TTShape shape({4, 2});
  benc.encodeEncrypt(x, shape, in, 5);
  // Depth 2 from chain index 5 ends at 3, which still suffices, so x is left alone. Depth 3 would
  // end at 2, so x is bootstrapped first and comes back at the target 10.
  TTFunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 2);
  EXPECT_EQ(x.getChainIndex(), 5);
  TTFunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(x, 3);
  EXPECT_EQ(x.getChainIndex(), 10);
  CTileTensor s(*bs);
  // Starting at 4 leaves too little for the four steps of this sign, which at three chain indexes
  // each take 12, so it has to bootstrap on the way.
  benc.encodeEncrypt(s, shape, in, 4);
  bfe.signInPlace(s, 2, 2);
  DoubleTensor out = benc.decryptDecodeDouble(s);
  for (int i = 0; i < 15; ++i)
    if (abs(in.at(i / 5, i % 5)) > 0.1) {
      EXPECT_NEAR(out.at(i / 5, i % 5), in.at(i / 5, i % 5) > 0 ? 1 : -1, 1e-3);
    }
}

TEST(TTFunctionEvaluatorSealTest, ASignTakesNoLevelForUnusedSlotsItsScalingZeroesOrItsDomainHolds)
{
  // Three rows in tiles of four, compared with a row broadcast over them: the difference's unused row holds the
  // row. Clearing it before the scaling, whose mask zeroes it anyway, took a chain index more than the steps and
  // the scaling, and a comparison at the top of a chain just that deep failed at chain index 0. Values a scalar
  // put there within the bound need no clearing at all.
  auto he = backends::context(backends::SEAL, 512, 4);
  TTEncoder enc(*he, NONE);
  TTFunctionEvaluator fe(*he);
  // Tiles of 4 by 128 fill the 512 slots, with a single column in use.
  TTShape rows({4, 128});
  rows.setOriginalSizes({3, 1});
  TTShape row({4, 128});
  row.setOriginalSizes({1, 1});
  DoubleTensor a({3, 1}), b({1, 1});
  a.at(0, 0) = -1;
  a.at(1, 0) = 1.5;
  a.at(2, 0) = 0.3;
  b.at(0, 0) = 0.3;
  for (bool plain : {false, true}) {
    CTileTensor ca(*he), cb(*he);
    PTileTensor pb(*he);
    enc.encodeEncrypt(ca, rows, a, 4);
    // Copies the row over the four tile rows, so the unused row of the difference holds 0 - 0.3 =
    // -0.3.
    const TTShape broadcast = row.getWithDuplicatedDim(0);
    if (plain)
      enc.encode(pb, broadcast, b, 4);
    else
      enc.encodeEncrypt(cb, broadcast, b, 4);
    // One step (3 chain indexes) and the scaling by 1/4 (one): the four the chain has.
    CTileTensor r = plain ? fe.compare(ca, pb, 0, 1, 4) : fe.compare(ca, cb, 0, 1, 4);
    EXPECT_EQ(r.getChainIndex(), 0);
    DoubleTensor got = enc.decryptDecodeDouble(r);
    // A single step is too coarse to reach 0 or 1, so the first two rows are checked for their
    // side of 0.5. Row 2 compares 0.3 with 0.3 and lands on 0.5 itself.
    EXPECT_LT(got.at(0, 0), 0.5);
    EXPECT_GT(got.at(1, 0), 0.5);
    EXPECT_NEAR(got.at(2, 0), 0.5, 1e-3);
  }
  CTileTensor shifted(*he);
  DoubleTensor centred({3, 1});
  // Adding the scalar 0.25 afterwards gives a / 2, that is -0.5, 0.75 and 0.15, and puts 0.25 into
  // the unused slots, within the bound 1 passed to signInPlace.
  for (int i = 0; i < 3; ++i)
    centred.at(i, 0) = a.at(i, 0) / 2 - 0.25;
  enc.encodeEncrypt(shifted, rows, centred, 3);
  shifted.addScalar(0.25);
  fe.signInPlace(shifted, 0, 1, 1);
  // Starting at 3, the one step uses the whole chain; clearing the unused slots would have needed
  // one index more.
  EXPECT_EQ(shifted.getChainIndex(), 0);
  DoubleTensor got = enc.decryptDecodeDouble(shifted);
  EXPECT_LT(got.at(0, 0), 0);
  EXPECT_GT(got.at(1, 0), 0);
}
