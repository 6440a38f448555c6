/*
 * Pins down the plain logistic regression that the encrypted one is measured against: loading,
 * prediction, refusal of bad settings and training. Small JSON texts are fed through string
 * streams, so most cases need no file. Predictions are compared with activation formulas written
 * out again in the test, and training with numbers worked out by hand. Errors are mostly matched
 * by their full text, so rewording a message in the model breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/utils/FileUtils.h"
#include "math/DoubleTensor.h"

using namespace std;
using namespace ulvarix;

namespace {

const string JSON4 = R"({"coef_": [[1.0, -2.0, 0.5, 3.0]], "intercept_": [0.25]})";

// A feature count of -1 leaves the number open, so it is taken from the loaded weights; a positive
// count must agree with them.
PlainModelHyperParams params(LRActivationType act = LRActivationType::NONE, int numFeatures = -1)
{
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = act;
  hp.numberOfFeatures = numFeatures;
  return hp;
}

// The stream carries the content, while the name "model.json" serves to tell the format by its
// extension. Exceptions from init pass through to the caller, which the refusal tests rely on.
shared_ptr<LogisticRegressionPlain> fromJson(const PlainModelHyperParams& hp, const string& text = JSON4)
{
  auto m = make_shared<LogisticRegressionPlain>();
  m->init(hp, {make_shared<istringstream>(text)}, {"model.json"});
  return m;
}

// The column count is read from the first row, so rows must not be empty.
shared_ptr<const DoubleTensor> matrix(const vector<vector<double>>& rows)
{
  auto t = make_shared<DoubleTensor>(vector<int>{(int)rows.size(), (int)rows[0].size()});
  t->init(rows);
  return t;
}

string expectThrowMessage(const function<void()>& f)
{
  try {
    f();
  } catch (const exception& e) {
    return e.what();
  }
  // Records a failure without leaving the function, so the caller still gets a string to compare.
  ADD_FAILURE() << "no exception";
  return "";
}

// Evaluates a polynomial by Horner's rule, with c[i] the coefficient of x^i. For c = {1, 2, 3} and
// x = 2, r goes 3, then 3 * 2 + 2 = 8, then 8 * 2 + 1 = 17. An empty c gives 0.
double poly(const vector<double>& c, double x)
{
  double r = 0;
  // The test compares i before lowering it, so the body sees size - 1 down to 0 and the unsigned
  // index never wraps inside the loop.
  for (size_t i = c.size(); i-- > 0;)
    r = r * x + c[i];
  return r;
}

} // namespace

TEST(LogisticRegressionPlainTest, LoadsJsonAndPredictsEveryActivation)
{
  // With weights 1, -2, 0.5, 3 and bias 0.25, the first row gives 2.5 + 0.25 = 2.75. The last
  // gives 3 * (-1 / 12) + 0.25 = 0, which tests the midpoint of the activations.
  auto x = matrix({{1, 1, 1, 1}, {0, 0, 0, 0}, {2, 0, -1, 0}, {0, 0, 0, -1.0 / 12}});
  // z = x·w + b for the rows above.
  vector<double> z = {2.75, 0.25, 1.75, 0};
  struct Case
  {
    LRActivationType act;
    function<double(double)> f;
  };
  vector<Case> cases = {
      {LRActivationType::NONE, [](double v) { return v; }},
      // The smooth step the encrypted model evaluates: four giant steps g(x) = (4589 x - 16577 x^3 + 25614 x^5 -
      // 12860 x^7) / 1024 and one baby step f(x) = (35 x - 35 x^3 + 21 x^5 - 5 x^7) / 16 on z / 2000, mapped to
      // [0, 1]; 0.5 at a zero logit.
      {LRActivationType::SIGN, [](double v) {
         // Near zero each giant step multiplies its input by about 4589 / 1024 = 4.48, so four of
         // them undo roughly a factor of 400 of this division.
         double s = v / 2000;
         for (int i = 0; i < 4; ++i)
           s = poly({0, 4589.0 / 1024, 0, -16577.0 / 1024, 0, 25614.0 / 1024, 0, -12860.0 / 1024}, s);
         s = poly({0, 35.0 / 16, 0, -35.0 / 16, 0, 21.0 / 16, 0, -5.0 / 16}, s);
         return (s + 1) / 2;
       }},
      {LRActivationType::SIGMOID_POLY_3, [](double v) { return poly({0.5, 1.20096, 0, -0.81562}, 0.125 * v); }},
      {LRActivationType::SIGMOID_POLY_7,
       [](double v) { return poly({0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739}, -0.125 * v); }},
      {LRActivationType::SIGMOID_POLY_9, [](double v) {
         return poly({0.5, 2.318583878945927, 0, -11.622557469576737, 0, 37.47469955977713, 0, -58.559563142590484, 0,
                      34.36770115907552},
                     0.1 * v);
       }}};
  for (const Case& c : cases) {
    // Passing 4 explicitly also shows that a feature count equal to the file's is accepted.
    auto m = fromJson(params(c.act, 4));
    EXPECT_EQ(m->getNumFeatures(), 4);
    auto out = m->predict({x});
    ASSERT_EQ(out[0]->getShape(), vector<int>({4, 1}));
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(out[0]->at(i, 0), c.f(z[i]), 1e-9) << static_cast<int>(c.act) << " row " << i;
  }
  // The polynomials approximate the sigmoid near zero.
  auto m = fromJson(params(LRActivationType::SIGMOID_POLY_9));
  // The first row has a logit of 2.75, whose true sigmoid is about 0.94. The loose tolerance is
  // for the polynomial's own approximation error, unlike the 1e-9 above, which compares equal
  // formulas.
  EXPECT_NEAR(m->predict({x})[0]->at(0, 0), 1 / (1 + exp(-2.75)), 0.01);
}

TEST(LogisticRegressionPlainTest, RefusesBadFilesAndSettings)
{
  EXPECT_EQ(expectThrowMessage([] { fromJson(params(LRActivationType::NONE, 5)); }),
            "Value loaded from json file, 4 contradicts previous setting of 5");
  EXPECT_THROW(fromJson(params(), R"({"coef_": [], "intercept_": [1]})"), invalid_argument);
  EXPECT_THROW(fromJson(params(), R"({"coef_": [[1]], "intercept_": []})"), invalid_argument);
  // A multi-class export holds a row and an intercept per class: not read as a binary model from its first row.
  const string threeClasses = R"({"coef_": [[1, 2], [3, 4], [5, 6]], "intercept_": [0, 1, 2]})";
  EXPECT_EQ(expectThrowMessage([&] { fromJson(params(), threeClasses); }),
            "Logistic regression JSON model holds 3 rows in \"coef_\", a model of 3 classes: only binary models (one "
            "row of coefficients) are supported");
  EXPECT_EQ(expectThrowMessage([] { fromJson(params(), R"({"coef_": [[1, 2]], "intercept_": [0, 1]})"); }),
            "Logistic regression JSON model holds 2 numbers in \"intercept_\", a model of 2 classes: only binary "
            "models (one intercept) are supported");

  LogisticRegressionPlain csv;
  EXPECT_EQ(expectThrowMessage([&] { csv.init(params(), {make_shared<istringstream>("1,2")}, {"w.csv"}); }),
            "Logistic regression initialization through stream is supported only from JSON or HDF5, .csv given");
  LogisticRegressionPlain txt;
  EXPECT_EQ(expectThrowMessage([&] { txt.initFromFiles(params(), {"weights.txt"}); }),
            "LogisticRegressionPlain::initFromFiles: The provided file named weights.txt has a name with invalid file "
            "extension. Extension must either be .json or .h5");

  // The JSON itself is a valid binary model, so the refusal comes from the class count in the
  // settings.
  PlainModelHyperParams three = params();
  three.numberOfClasses = 3;
  EXPECT_THROW(fromJson(three), invalid_argument);

  // Random weights and a weight file exclude each other: the first load is refused, while the same
  // settings without streams create a {3, 1, 1} tensor.
  PlainModelHyperParams random = params(LRActivationType::NONE, 3);
  random.initRandomWeights = true;
  EXPECT_THROW(fromJson(random), invalid_argument);
  LogisticRegressionPlain r;
  r.init(random, {}, {});
  EXPECT_EQ(r.getWeights().getShape(), vector<int>({3, 1, 1}));

  LogisticRegressionPlain none;
  // With no streams, no random weights and no training requested, there is nothing to build the
  // model from.
  EXPECT_THROW(none.init(params(), {}, {}), invalid_argument);

  // A trainable model may start without a file. Its feature count must then come from the
  // settings, and its weights and bias start at zero.
  PlainModelHyperParams trainable = params(LRActivationType::NONE, 3);
  trainable.trainable = true;
  LogisticRegressionPlain zeros;
  zeros.init(trainable, {}, {});
  EXPECT_EQ(zeros.getWeights().getFlattened(true), vector<double>({0, 0, 0}));
  EXPECT_EQ(zeros.getBias().at(0, 0, 0), 0);
  EXPECT_EQ(zeros.getInputsPlainTensorMetadata().size(), 2u);
}

TEST(LogisticRegressionPlainTest, LoadsFromJsonFile)
{
  string path = FileUtils::createUniqueTempDir() + "/model.json";
  {
    // The inner block closes the file, which flushes the buffered text before the model reads it.
    ofstream out(path);
    out << JSON4;
  }
  LogisticRegressionPlain m;
  m.initFromFiles(params(), {path});
  EXPECT_EQ(m.getWeights().getFlattened(true), vector<double>({1, -2, 0.5, 3}));
  EXPECT_EQ(m.getBias().at(0, 0, 0), 0.25);
}

TEST(LogisticRegressionPlainTest, GradientDescentMatchesHandComputation)
{
  PlainModelHyperParams hp = params(LRActivationType::NONE, 2);
  hp.trainable = true;
  // Keeps training on gradient steps instead of the closed-form linear estimator, so that the hand
  // computation below applies.
  hp.useLinearRegressionEstimator = false;
  hp.fitHyperParams.learningRate = 0.5;
  hp.fitHyperParams.fitBatchSize = 2;
  // Four samples in batches of two make two batches, and the iteration count has to match that.
  hp.fitHyperParams.numberOfIterations = 2;
  LogisticRegressionPlain m;
  m.init(hp, {}, {});
  auto x = matrix({{1, 0}, {0, 1}, {1, 1}, {2, 0}});
  auto y = matrix({{1}, {0}, {1}, {0}});
  // In the trace below d is prediction minus label, and the gradients are averaged over the two
  // samples of a batch before being scaled by the learning rate of 0.5.
  m.fit({x, y});
  // Batch 1 from zeros: d = (-1, 0); gW = (-0.5, 0); gb = -0.5; w = (0.25, 0), b = 0.25.
  // Batch 2: p = (0.5, 0.75); d = (-0.5, 0.75); gW = (0.5, -0.25); gb = 0.125;
  //          w = (0, 0.125), b = 0.1875.
  EXPECT_NEAR(m.getWeights().at(0, 0, 0), 0, 1e-12);
  EXPECT_NEAR(m.getWeights().at(1, 0, 0), 0.125, 1e-12);
  EXPECT_NEAR(m.getBias().at(0, 0, 0), 0.1875, 1e-12);

  // One iteration no longer matches the two batches the data splits into, so fit must refuse.
  hp.fitHyperParams.numberOfIterations = 1;
  LogisticRegressionPlain wrongIters;
  wrongIters.init(hp, {}, {});
  EXPECT_NE(expectThrowMessage([&] { wrongIters.fit({x, y}); }).find("divided into 2 batches"), string::npos);

  // Three labels cannot pair with four samples, and a single training step must reject that too.
  auto shortLabels = matrix({{1}, {0}, {1}});
  EXPECT_THROW(wrongIters.fitImpl({x, shortLabels}), runtime_error);
}
