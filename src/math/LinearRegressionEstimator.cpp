/*
 * Fits linear regressions on encrypted samples in closed form, and checks in the clear, before
 * encryption, that the data suit the fit. The simple fit sums the tile tensors gathered by
 * addInput and forms slope and intercept from their scatters; the multiple fit builds the
 * features' covariance system, hands it to LinearEquationsSolver and derives the intercept from
 * the solution. Both divide through an approximate inverse that holds over a limited range, so one
 * precision setting drives the fits, the range checks and the depth checks. Changes to the fits'
 * arithmetic must be repeated in the checks.
 */
#include "math/LinearRegressionEstimator.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <random>
#include <stdexcept>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/UlvarixTimer.h"
#include "math/DoubleTensor.h"
#include "math/LinearEquationsSolver.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"

namespace ulvarix {

namespace {

// The minimal-standard engine; seeding maps a residue of 0 to 1.
std::minstd_rand engineFor(int seed)
{
  // The modulus of the engine, 2^31 - 1. Adding it once more before the second remainder makes
  // negative seeds valid: -1 becomes 2147483646. Reducing here also keeps the conversion to the
  // unsigned result type from changing the residue.
  const long long m = 2147483647LL;
  long long s = ((static_cast<long long>(seed) % m) + m) % m;
  return std::minstd_rand(static_cast<std::minstd_rand::result_type>(s == 0 ? 1 : s));
}

// Samples (x, phi0 + phi1 * x + e) with x drawn from xs and standard normal noise e drawn first.
template <typename XDistribution>
DoubleTensor simulateSimpleLR(double phi0, double phi1, XDistribution xs, int numSamples, int seed)
{
  std::minstd_rand engine = engineFor(seed);
  std::normal_distribution<double> noise(0, 1);
  DoubleTensor res(std::vector<int>{numSamples, 2});
  for (int i = 0; i < numSamples; ++i) {
    // Both distributions draw from one engine, so the order of these two draws is part of what a
    // seed means; swapping them would yield other samples for the same seed.
    double e = noise(engine);
    double x = xs(engine);
    res.at(i, 0) = x;
    res.at(i, 1) = phi0 + phi1 * x + e;
  }
  return res;
}

// Six significant digits, small values included.
std::string num(double v)
{
  std::ostringstream out;
  out << std::setprecision(6) << v;
  return out.str();
}

int originalSize(const CTileTensor& t, int dim) { return t.getShape().getOriginalSizes()[dim]; }

} // namespace

LinearRegressionEstimator::LinearRegressionEstimator(const HeContext& he) : he(he), phi0(he), phi1(he) {}

void LinearRegressionEstimator::printByVerbosity(const std::string& text, Verbosity level) const
{
  if (verbosity >= level)
    std::cout << text << std::endl;
}

// ---- simple fit ----

void LinearRegressionEstimator::addInput(std::shared_ptr<const CTileTensor> input)
{
  const TTShape& shape = input->getShape();
  // Column 0 holds x and column 1 holds y. A tile size of 1 in the second dimension keeps them in
  // separate tiles, which lets the fit slice them apart.
  if (shape.getNumDims() != 2 || shape.getOriginalSizes()[1] != 2 || shape.getDim(1).getTileSize() != 1)
    shape.reportError("expecting input tensor to be of shape [samples/slotCount, 2/1]", -1);
  inputs.push_back(input);
}

void LinearRegressionEstimator::getSxxRange(int n, double& lo, double& hi) const
{
  getSxxRange(n, distribution, minX, maxX, stdX, lo, hi);
}

// Estimates where Sxx, the sum of (x - mean)^2 over n samples, lies for a declared distribution.
// The two known laws give the mean plus and minus three standard deviations, the unknown one the
// full range Sxx can take. The fit centres its inverse on the middle of this interval.
void LinearRegressionEstimator::getSxxRange(int n, int distribution, double minX, double maxX, double stdX,
                                            double& lo, double& hi)
{
  double r = maxX - minX;
  double mu, sigma;
  switch (distribution) {
  case LR_UNIFORM_DISTRIBUTION:
    // x has variance r^2/12 and (x - mean)^2 variance r^4/180.
    mu = n * r * r / 12;
    // For n = 100 and r = 1, mu is 8.333 and sigma 0.745, which gives a range of about [6.10,
    // 10.57].
    sigma = std::sqrt(n * r * r * r * r / 180);
    break;
  case LR_NORMAL_DISTRIBUTION:
    // Sxx / stdX^2 follows a chi-squared law with n - 1 degrees of freedom.
    mu = stdX * stdX * (n - 1);
    // For n = 101 and stdX = 2, mu is 400 and sigma 4 * sqrt(200) = 56.57, which gives a range of
    // about [230.3, 569.7].
    sigma = stdX * stdX * std::sqrt(static_cast<double>(2 * (n - 1)));
    break;
  default:
    lo = 0;
    // Sxx is largest with half of the samples at each end, every one r / 2 from the mean: 100
    // samples over a width of 2 give at most 100.
    hi = n * (r / 2) * (r / 2);
    return;
  }
  // For few samples three sigma exceed the mean: 4 uniform samples with r = 1 give 0.333 - 0.447.
  // A sum of squares cannot be negative, so the bound stops at 0.
  lo = std::max(mu - 3 * sigma, 0.0);
  hi = mu + 3 * sigma;
}

namespace {

// Gives the interval in which the inverse really meets the tolerance, as opposed to the one
// getSxxRange expects the data in. It is the middle of the expected interval times 1 - t and 1 +
// t. Each further iteration takes the square root of t, so the interval widens towards 0 on one
// side and twice the middle on the other.
void sxxHeldRange(int n, int distribution, double minX, double maxX, double stdX, int inverseApproximationPrecision,
                  double& lo, double& hi)
{
  double approxLo, approxHi;
  LinearRegressionEstimator::getSxxRange(n, distribution, minX, maxX, stdX, approxLo, approxHi);
  double s = 2 / (approxLo + approxHi);
  // |1 - s Sxx|^(2^k) <= tolerance.
  double t = std::pow(LinearRegressionEstimator::SIMPLE_FIT_INVERSE_TOLERANCE,
                      1.0 / std::pow(2.0, std::max(inverseApproximationPrecision, 1)));
  lo = (1 - t) / s;
  hi = (1 + t) / s;
}

} // namespace

void LinearRegressionEstimator::requireInverseApproximationPrecision(int precision)
{
  if (precision < 1 || precision > MAX_INVERSE_APPROXIMATION_PRECISION)
    throw std::invalid_argument("inverse_approximation_precision is " + std::to_string(precision) +
                                ": the inverse takes 1 to " + std::to_string(MAX_INVERSE_APPROXIMATION_PRECISION) +
                                " iterations (default 5)");
}

// Refuses a bad value before anything is stored. The flag matters beyond the number: once set,
// multipleFitPrecision stops choosing a precision by itself and save writes the value.
void LinearRegressionEstimator::setInverseApproximationPrecision(int precision)
{
  requireInverseApproximationPrecision(precision);
  inverseApproximationPrecision = precision;
  inverseApproximationPrecisionSet = true;
}

// The same derivation as for Sxx, with the solver's default bounds: s = 2 / 10.001, so the middle
// is 5.0005 and the upper end stays below 10.001 at whatever precision. More iterations gain
// mainly small determinants.
void LinearRegressionEstimator::multipleFitHeldRange(int precision, double& lo, double& hi)
{
  double s = 2 / (LinearEquationsSolver::DEFAULT_INVERSE_LOWER_BOUND + LinearEquationsSolver::DEFAULT_INVERSE_UPPER_BOUND);
  // |1 - s d|^(2^k) <= tolerance; 1 - t is formed from its logarithm, where t is too near 1 for the difference.
  double logT = std::log(MULTIPLE_FIT_INVERSE_TOLERANCE) / std::ldexp(1.0, std::max(precision, 1));
  // expm1 gives t - 1 directly. Computing 1 - exp(logT) would lose its digits at high precision,
  // where t is almost 1 and the lower end is what decides whether small determinants are accepted.
  lo = -std::expm1(logT) / s;
  hi = (1 + std::exp(logT)) / s;
}

// Computes in the clear the quantity the solver inverts, so the covariances are divided by n just
// as the fit divides them. For one feature with values 0 and 2 the variance is 1 and the result 1;
// doubling the values gives variance 4 and result 16, the k^(4 features) growth the error messages
// mention.
double LinearRegressionEstimator::squaredCovarianceDeterminant(const DoubleTensor& x)
{
  const int n = x.getDimSize(0);
  const int p = x.getDimSize(1);
  std::vector<double> mean(p, 0.0);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < p; ++c)
      mean[c] += x.at(r, c);
  for (double& m : mean)
    m /= n;
  std::vector<std::vector<double>> cov(p, std::vector<double>(p, 0.0));
  for (int r = 0; r < n; ++r)
    for (int i = 0; i < p; ++i)
      for (int j = 0; j < p; ++j)
        cov[i][j] += (x.at(r, i) - mean[i]) * (x.at(r, j) - mean[j]) / n;
  // Gaussian elimination with partial pivoting.
  double det = 1;
  for (int c = 0; c < p; ++c) {
    int pivot = c;
    for (int r = c + 1; r < p; ++r)
      if (std::abs(cov[r][c]) > std::abs(cov[pivot][c]))
        pivot = r;
    // With the largest remaining entry exactly 0 the matrix is singular. Dependent columns may
    // also leave a tiny non-zero pivot through rounding; their result then falls below every held
    // range instead of being reported as 0.
    if (cov[pivot][c] == 0)
      return 0;
    if (pivot != c) {
      std::swap(cov[pivot], cov[c]);
      det = -det;
    }
    det *= cov[c][c];
    for (int r = c + 1; r < p; ++r) {
      double f = cov[r][c] / cov[c][c];
      for (int k = c; k < p; ++k)
        cov[r][k] -= f * cov[c][k];
    }
  }
  return det * det;
}

// Levels the multiple fit spends from its inputs to its results. Three features at precision 5
// take 3 + 10 + 5 = 18, while at precision 1 they take 13, since a precision of 1 adds nothing.
// multipleFitPrecision and the advice in requireMultipleFitDepth solve this formula for the
// precision, so the three must change together.
int LinearRegressionEstimator::multipleFitDepth(int features, int precision)
{
  return features + 10 + (precision >= 2 ? precision : 0);
}

// Used on both sides: the data owner's check passes the context's top chain index and gets advice
// about the context and the data, the fit passes its inputs' chain index and gets advice about
// encrypting. needed is the least precision that holds the data, 0 when none does, and matters for
// the first kind alone.
void LinearRegressionEstimator::requireMultipleFitDepth(int features, int chainIndex, int precision,
                                                        bool atEncryption, int needed) const
{
  // Only automatic bootstrapping renews the fit's levels: its steps bootstrap nothing themselves.
  if (he.getAutomaticBootstrapping() || !he.getTraits().supports_explicit_chain_indices)
    return;
  const int depth = multipleFitDepth(features, precision);
  if (chainIndex >= depth)
    return;
  const std::string why = "Linear regression fit: with " + std::to_string(features) +
                          " features at inverse_approximation_precision " + std::to_string(precision) +
                          " the fit takes " + std::to_string(depth) + " levels of depth (" + std::to_string(features) +
                          " + 10 + the precision), and ";
  if (atEncryption) {
    std::string remedies = "make the context with a depth of " + std::to_string(depth) + " or more";
    // Unset, the precision is never below the default, so rescaling helps only data that need more; a precision
    // set to what this depth allows (a public fact) holds the data wherever it holds what they need.
    if (isInverseApproximationPrecisionSet() || needed > DEFAULT_INVERSE_APPROXIMATION_PRECISION)
      remedies += ", or rescale the features so that a lower precision holds their squared covariance determinant";
    // Inverts multipleFitDepth. With 3 features, chain index 16 leaves room 3 and allows precision
    // 3; 13 and 14 leave 0 and 1 and allow precision 1; anything lower gives 0, which no needed
    // precision above 0 can match, so the setter is not suggested.
    const int room = std::min(chainIndex - features - 10, MAX_INVERSE_APPROXIMATION_PRECISION);
    const int allowed = room >= 2 ? room : (room >= 0 ? 1 : 0);
    if (needed > 0 && allowed >= needed)
      remedies += ", or set_inverse_approximation_precision(" + std::to_string(allowed) +
                  "), the most this depth allows, which holds these data";
    throw std::invalid_argument(why + "the context's multiplication depth is " + std::to_string(chainIndex) + ": " +
                                remedies);
  }
  throw std::invalid_argument(why + "its inputs are at chain index " + std::to_string(chainIndex) +
                              ": encrypt them at chain index " + std::to_string(depth) +
                              " or higher (a context of that depth), or lower the precision where the data allow it");
}

// The held ranges are nested, each precision covering the one before, so the first match is the
// least. Returns 0 when none matches, which includes a NaN, since both of its comparisons are
// false.
int LinearRegressionEstimator::leastPrecisionHolding(double d2)
{
  for (int k = 1; k <= MAX_INVERSE_APPROXIMATION_PRECISION; ++k) {
    double lo, hi;
    multipleFitHeldRange(k, lo, hi);
    if (d2 >= lo && d2 <= hi)
      return k;
  }
  return 0;
}

namespace {

// Keeps the largest magnitude seen and where it was reached.
class LargestValue
{
public:
  // where is called just when a new largest value is found, so the many calls from inner loops
  // build no text. The value is stored as a magnitude, while the description shows it with its
  // sign.
  void see(double v, const std::function<std::string()>& where)
  {
    // A NaN fails the comparison, so it is tested apart and stored as infinity, which makes the
    // caller's range check fail.
    if (std::fabs(v) > largest || std::isnan(v)) {
      largest = std::isnan(v) ? std::numeric_limits<double>::infinity() : std::fabs(v);
      description = where() + " would be " + num(v);
    }
  }
  // Every partial sum the rotations of a sum over a first dim form: cyclic windows of 1, 2, 4, ... slots of the
  // column laid over tiles of `slots` slots, after the tiles were added slot to slot.
  void seeSums(const std::vector<double>& column, int slots, const std::string& what)
  {
    // With 4 slots the column 1, 2, 3, 4, 5, 6 folds to 6, 8, 3, 4. Its windows of two slots are
    // 14, 11, 7 and 10, the last one wrapping around, and the window of four is the total, 21.
    std::vector<double> folded(slots, 0.0);
    for (size_t r = 0; r < column.size(); ++r) {
      folded[r % slots] += column[r];
      // The first rows are merely placed in their slots; a sum exists from the second tile on.
      if (r >= static_cast<size_t>(slots))
        see(folded[r % slots], [&] { return "a partial sum of " + what + " over its tiles"; });
    }
    // prefix[i] sums the first i slots of the tile laid twice in a row, for windows that wrap around.
    std::vector<double> prefix(2 * slots + 1, 0.0);
    for (int i = 0; i < 2 * slots; ++i)
      prefix[i + 1] = prefix[i] + folded[i % slots];
    // Doubling the window reaches the full sum at len == slots, which relies on a power of two for
    // the slot count.
    for (int len = 2; len <= slots; len *= 2)
      for (int p = 0; p < slots; ++p) {
        const double v = prefix[p + len] - prefix[p];
        // Tested here already, so that no callback has to be wrapped for each window.
        if (std::fabs(v) > largest)
          see(v, [&] {
            return len == slots ? "the sum of " + what : "a partial sum of " + what + " (" + std::to_string(len) +
                                                             " slots from slot " + std::to_string(p) + ")";
          });
      }
    // With a single slot the window loop does not run, so the total has to be seen on its own.
    if (slots == 1)
      see(folded[0], [&] { return "the sum of " + what; });
  }

  double largest = 0;
  std::string description;
};

// The determinant of m (rows r, columns c, every minor once) as the cofactor expansion along the first remaining
// row computes it, with every minor, product and running sum it forms seen.
double expandDeterminant(const std::vector<std::vector<double>>& m, unsigned rows, unsigned cols,
                         std::map<std::pair<unsigned, unsigned>, double>& memo, LargestValue& seen,
                         const std::string& what)
{
  // The row always dropped is the first remaining one, so the columns alone tell minors of a
  // matrix apart. With the memo a 4 x 4 determinant evaluates 1 + 4 + 6 = 11 minors, the 2 x 2
  // ones being computed directly.
  const auto found = memo.find({rows, cols});
  if (found != memo.end())
    return found->second;
  // Lists the set bits in ascending order: binary 1011 gives 0, 1, 3. r[0] is thus the first
  // remaining row, and an index into c is a position among the remaining columns.
  auto members = [](unsigned set) {
    std::vector<int> res;
    for (int i = 0; set >> i; ++i)
      if ((set >> i) & 1)
        res.push_back(i);
    return res;
  };
  const std::vector<int> r = members(rows), c = members(cols);
  const int k = static_cast<int>(r.size());
  double res;
  if (k == 1) {
    res = m[r[0]][c[0]];
  } else if (k == 2) {
    const double a = m[r[0]][c[0]] * m[r[1]][c[1]], b = m[r[0]][c[1]] * m[r[1]][c[0]];
    seen.see(a, [&] { return "a product in " + what; });
    seen.see(b, [&] { return "a product in " + what; });
    res = a - b;
  } else {
    res = 0;
    for (int i = 0; i < k; ++i) {
      const double w = expandDeterminant(m, rows & ~(1u << r[0]), cols & ~(1u << c[i]), memo, seen, what) *
                       m[r[0]][c[i]];
      seen.see(w, [&] { return "a term of the cofactor expansion of " + what; });
      // The sign alternates with the position among the remaining columns, not with the column's
      // index in the full matrix. The first term is taken as it is, with no addition to 0.
      res = i == 0 ? w : (i % 2 == 1 ? res - w : res + w);
      seen.see(res, [&] { return "a partial sum of the cofactor expansion of " + what; });
    }
  }
  seen.see(res, [&] { return (k == static_cast<int>(m.size()) ? "" : "a minor of ") + what; });
  memo.emplace(std::make_pair(rows, cols), res);
  return res;
}

} // namespace

// Replays the encrypted fit on plain numbers and records the largest magnitude it forms, with a
// description for the error message. The coefficients and the intercept are tracked apart from the
// intermediate values, because the caller holds them to a different limit. y must have a value for
// each row of x, and the covariance determinant must not be 0; validateMultipleFitSamples sees to
// both first.
LinearRegressionEstimator::MultipleFitReach LinearRegressionEstimator::multipleFitReach(const DoubleTensor& x,
                                                                                        const DoubleTensor& y,
                                                                                        int slots)
{
  const int n = x.getDimSize(0);
  const int p = x.getDimSize(1);
  LargestValue seen, results;
  auto column = [&](int i) {
    std::vector<double> res(n);
    for (int r = 0; r < n; ++r)
      res[r] = x.at(r, i);
    return res;
  };
  auto sumOf = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
  auto feature = [](int i) { return "feature " + std::to_string(i); };

  // yc = y - sum(y) / n; Xc_i = X_i - sum(X_i) / n.
  std::vector<double> ys(y.data(), y.data() + n);
  // The rotations inside a sum form partial sums that can exceed the total: labels 100, 100, -100,
  // -100 add up to 0 but pass through 200 on the way.
  seen.seeSums(ys, slots, "the labels");
  const double sy = sumOf(ys);
  std::vector<double> yc(n);
  for (int r = 0; r < n; ++r)
    seen.see(yc[r] = ys[r] - sy / n, [&] { return "the centred label at row " + std::to_string(r); });
  std::vector<std::vector<double>> cols(p), centred(p);
  std::vector<double> sums(p);
  for (int i = 0; i < p; ++i) {
    cols[i] = column(i);
    seen.seeSums(cols[i], slots, feature(i));
    sums[i] = sumOf(cols[i]);
    centred[i].resize(n);
    for (int r = 0; r < n; ++r)
      seen.see(centred[i][r] = cols[i][r] - sums[i] / n,
               [&] { return "centred " + feature(i) + " at row " + std::to_string(r); });
  }
  // The scatters and the covariances, A and b of the system.
  std::vector<std::vector<double>> a(p, std::vector<double>(p));
  std::vector<double> b(p);
  std::vector<double> prod(n);
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) {
      // One factor is the raw column and the other the centred one, as in the fit. The products
      // depend on which of the two is centred, so the pairs (i, j) and (j, i) are both examined.
      for (int r = 0; r < n; ++r)
        seen.see(prod[r] = cols[i][r] * centred[j][r], [&] {
          return feature(i) + " times centred " + feature(j) + " at row " + std::to_string(r);
        });
      seen.seeSums(prod, slots, feature(i) + " times centred " + feature(j));
      a[j][i] = sumOf(prod) / n;
    }
    for (int r = 0; r < n; ++r)
      seen.see(prod[r] = cols[i][r] * yc[r],
               [&] { return feature(i) + " times the centred label at row " + std::to_string(r); });
    seen.seeSums(prod, slots, feature(i) + " times the centred labels");
    b[i] = sumOf(prod) / n;
  }
  // One bit for each row or column. Shifting a 32-bit value by 32 is undefined, hence the separate
  // case.
  const unsigned all = p >= 32 ? ~0u : (1u << p) - 1;
  std::map<std::pair<unsigned, unsigned>, double> memo;
  const double det = expandDeterminant(a, all, all, memo, seen, "the determinant of the features' covariance");
  const double d2 = det * det;
  seen.see(d2, [] { return "the squared determinant"; });
  // The inverse runs on s d2 and is scaled by s at the end: before that it approaches 1 / (s d2).
  const double s =
      2 / (LinearEquationsSolver::DEFAULT_INVERSE_LOWER_BOUND + LinearEquationsSolver::DEFAULT_INVERSE_UPPER_BOUND);
  // s is about 0.2, so the value before the last scaling is about five times the final inverse and
  // can be the one that exceeds the range.
  seen.see(1 / (s * d2), [] { return "the inverse of the squared determinant, before its last scaling,"; });
  seen.see(1 / d2, [] { return "the inverse of the squared determinant"; });
  seen.see(1 / det, [] { return "the inverse of the determinant"; });
  // Cramer's rule and the intercept, mean(y) - sum of phi_i mean(x_i), formed as (sum(y) - sum of phi_i sum(x_i)) / n.
  double rest = sy;
  for (int i = 0; i < p; ++i) {
    std::vector<std::vector<double>> ai(a);
    // Cramer's rule: column i of the matrix gives way to the right-hand side, as in the solver's
    // replaceColumn.
    for (int r = 0; r < p; ++r)
      ai[r][i] = b[r];
    // The minors change with the replaced column, so each numerator needs a memo of its own.
    std::map<std::pair<unsigned, unsigned>, double> memoI;
    const std::string numerator = "the numerator of coefficient " + std::to_string(i + 1) + " (Cramer's rule)";
    const double phi = expandDeterminant(ai, all, all, memoI, seen, numerator) / det;
    results.see(phi, [&] { return "coefficient " + std::to_string(i + 1) + " (of " + feature(i) + ")"; });
    seen.see(phi * sums[i], [&] { return "the sum of " + feature(i) + " times its coefficient"; });
    // Kept as a sum and divided by n at the very end, because the fit does the same and these
    // undivided values are larger than the intercept.
    rest -= phi * sums[i];
    seen.see(rest, [&] { return "the sum of the labels less the coefficients times the features' sums"; });
  }
  results.see(rest / n, [] { return "the intercept"; });
  return {results.largest, results.description, seen.largest, seen.description};
}

// Throws unless the multiple fit can be expected to give right results for these samples. The
// order matters: finite values first, since a NaN would spoil the later arithmetic, then the
// encoder's range, the determinant, the depth, and last the replay of the whole fit, which divides
// by the determinant and so needs it checked.
void LinearRegressionEstimator::validateMultipleFitSamples(const DoubleTensor& x, const DoubleTensor& y) const
{
  for (const DoubleTensor* t : {&x, &y})
    for (int i = 0; i < t->size(); ++i)
      if (!std::isfinite(t->data()[i]))
        throw std::invalid_argument(std::string("Linear regression fit: ") + (t == &x ? "xTrain" : "yTrain") +
                                    " holds " + std::to_string(t->data()[i]) + " at flat index " +
                                    std::to_string(i) + ", not a finite number");
  // The inputs by the rule every tile tensor encryption of the caller's values follows.
  const TTEncoder enc(he, NONE);
  const TTShape shape({he.slotCount(), 1});
  for (const DoubleTensor* t : {&x, &y}) {
    try {
      enc.requireWithinDeclaredRange(shape, *t, -1);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("Linear regression fit: ") + (t == &x ? "xTrain" : "yTrain") + ": " +
                                  e.what());
    }
  }
  // Shapes the fit refuses are left to its own checks.
  if (x.getShape().size() != 2 || x.getDimSize(0) < 1 || x.getDimSize(1) < 1)
    return;
  const double d2 = squaredCovarianceDeterminant(x);
  const int needed = leastPrecisionHolding(d2);
  // Stands for the precision the fit will use. If the caller set none, the fit takes as much as
  // its levels allow, so the least precision the data need is assumed here and the depth check
  // below decides whether there is room for it.
  int precision = inverseApproximationPrecision;
  if (!isInverseApproximationPrecisionSet() && needed > precision)
    precision = needed;
  double lo, hi;
  multipleFitHeldRange(precision, lo, hi);
  // Written as a negation so that a NaN determinant is refused as well.
  if (!(d2 >= lo && d2 <= hi)) {
    std::ostringstream msg;
    msg << std::setprecision(6) << "Linear regression fit: the squared determinant of the features' covariance is "
        << d2 << ", outside [" << lo << ", " << hi << "], where the fit's inverse holds within "
        << MULTIPLE_FIT_INVERSE_TOLERANCE << " relative at inverse_approximation_precision " << precision;
    if (needed > 0)
      msg << ": set_inverse_approximation_precision(" << needed << ") holds it (one level of depth a step)";
    else if (d2 == 0)
      msg << ": the features are linearly dependent (a constant column, or one column a combination of others), "
             "so the coefficients are not determined by the data";
    else
      msg << ": no precision holds it; rescale the features (multiplying every feature by k multiplies the "
             "squared determinant by k^(4 features))";
    throw std::invalid_argument(msg.str());
  }
  requireMultipleFitDepth(x.getDimSize(1), he.getTopChainIndex(), precision, true, needed);
  // What the fit forms must lie within the declared range at every step, or it wraps around and decrypts wrong.
  if (!he.getTraits().getValuesWrapPastRange() || y.size() != x.getDimSize(0))
    return;
  if (x.getDimSize(1) > MAX_CHECKED_FEATURES)
    throw std::invalid_argument("Linear regression fit: xTrain has " + std::to_string(x.getDimSize(1)) +
                                " features; the fit's determinants expand into 2^features minors, and the encoder "
                                "checks at most " + std::to_string(MAX_CHECKED_FEATURES));
  // Each value against what holds where the fit forms it. The results may come out at chain index 0, which holds
  // 2^integer bits; the fit forms every other value above it, where a chain holds 2^(integer + fractional bits)
  // and more (the first two primes less the scale and the sign), unless an automatic bootstrap may take it.
  const HeConfigRequirement req = he.getHeConfigRequirement().withDefaultPrecisions();
  const int bits = req.integerPartPrecision;
  // With 10 integer and 40 fractional bits the intermediate values may reach 2^49. Under automatic
  // bootstrapping they are held to the 2^10 of the results.
  const int stepBits = he.getAutomaticBootstrapping() ? bits : bits + req.fractionalPartPrecision - 1;
  const MultipleFitReach reach = multipleFitReach(x, y, he.slotCount());
  const double resultRatio = reach.results / std::ldexp(1.0, bits), stepRatio = reach.steps / std::ldexp(1.0, stepBits);
  if (resultRatio < 1 && stepRatio < 1)
    return;
  // The limit is strict, so a power of two needs one more bit: 7.9 needs 3, while 8 needs 4.
  // Anything below 1 counts as 1 bit.
  auto bitsHolding = [](double v) { return static_cast<int>(std::floor(std::log2(std::max(v, 1.0)))) + 1; };
  // The suggestion is in integer bits, so the extra bits the intermediate values enjoy are taken
  // off: 45 bits where the limits are 49 and 10 become 45 - 39 = 6.
  const int heldBy = std::max(bitsHolding(reach.results), bitsHolding(reach.steps) - (stepBits - bits));
  // Both limits may be exceeded; the message names the value that exceeds its own limit by the
  // larger factor.
  const bool result = resultRatio >= stepRatio;
  throw std::invalid_argument(
      "Linear regression fit: " + (result ? reach.resultsWhere : reach.stepsWhere) +
      ", outside the range the context holds where the fit forms it (|v| < 2^" +
      std::to_string(result ? bits : stepBits) +
      (result ? ", what chain index 0 holds, where the results come out"
              : he.getAutomaticBootstrapping() ? ", what a bootstrap takes" : ", above chain index 0") +
      "): the encrypted fit would wrap around and decrypt wrong. Make the context with " + std::to_string(heldBy) +
      " integer bits (integer_part_precision), the least that hold every value the fit forms from these data, or "
      "scale the labels down (the coefficients and the sums of the labels scale with them), or the features "
      "(multiplying every feature by k multiplies the squared determinant by k^(4 features))");
}

void LinearRegressionEstimator::getSxxHeldRange(int n, double& lo, double& hi) const
{
  sxxHeldRange(n, distribution, minX, maxX, stdX, inverseApproximationPrecision, lo, hi);
}

// Returns the slope first and the intercept second. For x = 0, 1, 2 and y = 1, 3, 5 the means are
// 1 and 3, sxx is 2, sxy is 4, so the slope is 2 and the intercept 3 - 2 * 1 = 1.
std::pair<double, double> LinearRegressionEstimator::simpleFitInClear(const DoubleTensor& x, const DoubleTensor& y)
{
  const int n = x.size();
  double meanX = 0, meanY = 0;
  for (int i = 0; i < n; ++i) {
    meanX += x.data()[i];
    meanY += y.data()[i];
  }
  meanX /= n;
  meanY /= n;
  double sxx = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    sxx += (x.data()[i] - meanX) * (x.data()[i] - meanX);
    sxy += (x.data()[i] - meanX) * (y.data()[i] - meanY);
  }
  const double slope = sxy / sxx;
  return {slope, meanY - slope * meanX};
}

void LinearRegressionEstimator::validateSimpleFitSamples(const DoubleTensor& x, int repeats) const
{
  validateSimpleFitSamples(x, repeats, distribution, minX, maxX, meanX, stdX, inverseApproximationPrecision);
}

// Refuses samples for which the simple fit's inverse would miss its tolerance. A normal
// distribution declares no range, so there the values are merely tested for being finite. repeats
// says how often the whole set is used, and fractionalBits above 0 adds the test against
// encryption noise.
void LinearRegressionEstimator::validateSimpleFitSamples(const DoubleTensor& x, int repeats, int distribution,
                                                         double minX, double maxX, double meanX, double stdX,
                                                         int inverseApproximationPrecision, int fractionalBits)
{
  const int rows = x.size();
  const double* v = x.data();
  const bool ranged = distribution != LR_NORMAL_DISTRIBUTION;
  double sum = 0;
  for (int i = 0; i < rows; ++i) {
    if (!std::isfinite(v[i]))
      throw std::invalid_argument("Linear regression fit: the feature at row " + std::to_string(i) + " is " +
                                  std::to_string(v[i]) + ", not a finite number");
    if (ranged && !(v[i] >= minX && v[i] <= maxX))
      throw std::invalid_argument(
          "Linear regression fit: the feature at row " + std::to_string(i) + " is " + std::to_string(v[i]) +
          ", outside the declared range [" + std::to_string(minX) + ", " + std::to_string(maxX) +
          "] (linear_regression_min_x, linear_regression_max_x) the closed-form fit's inverse is built for: "
          "declare a range that holds the data");
    sum += v[i];
  }
  // Without samples there is no spread to judge; this also keeps the mean from being divided by 0.
  if (rows == 0 || repeats < 1)
    return;
  const double mean = sum / rows;
  double sxx = 0;
  for (int i = 0; i < rows; ++i)
    sxx += (v[i] - mean) * (v[i] - mean);
  // Repeating the whole set leaves the mean unchanged and multiplies the sum of squares, so no
  // second pass is needed.
  sxx *= repeats;
  // Compared value by value, because the mean is rounded: three times 0.1 averages to
  // 0.10000000000000002, which leaves a tiny sxx above 0 for a constant feature.
  if (std::all_of(v, v + rows, [&](double e) { return e == v[0]; }))
    throw std::invalid_argument("Linear regression fit: every value of the feature is " + std::to_string(v[0]) +
                                ", a slope is not determined by the data");
  double lo, hi;
  sxxHeldRange(rows * repeats, distribution, minX, maxX, stdX, inverseApproximationPrecision, lo, hi);
  const std::string declared =
      ranged ? "linear_regression_min_x and linear_regression_max_x (" + std::to_string(minX) + ", " +
                   std::to_string(maxX) + ")"
             : "linear_regression_mean_x and linear_regression_std_x (" + std::to_string(meanX) + ", " +
                   std::to_string(stdX) + ")";
  // Two separate limits apply from here on: the interval where the iterations converge, reported
  // at the end, and the one where noise stays small, reported inside this branch.
  if (sxx >= lo && sxx <= hi && std::isfinite(hi) && hi > 0) {
    if (fractionalBits <= 0 || simpleFitNoiseBound(sxx, fractionalBits) <= SIMPLE_FIT_INVERSE_TOLERANCE)
      return;
    double noiseLo, noiseHi;
    simpleFitNoiseHeldRange(fractionalBits, noiseLo, noiseHi);
    const int n = rows * repeats;
    // For x uniform over a width w, Sxx is about n w^2 / 12.
    auto width = [n](double s) { return std::sqrt(12 * s / n); };
    throw std::invalid_argument(
        "Linear regression fit: the spread of the feature, Sxx = sum of (x - mean)^2 = " + num(sxx) +
        " over " + std::to_string(n) + " samples, lies outside [" + num(noiseLo) + ", " +
        num(noiseHi) + "], where the encryption noise of a context of " + std::to_string(fractionalBits) +
        " fractional bits keeps the encrypted slope within a relative " +
        num(SIMPLE_FIT_INVERSE_TOLERANCE) + " (the bound here is " +
        num(simpleFitNoiseBound(sxx, fractionalBits)) + "); for " + std::to_string(n) +
        " samples spread evenly, that is a width of x between " + num(width(noiseLo)) + " and " +
        num(width(noiseHi)) +
        ": rescale the feature into that width (and declare its range), use more fractional bits, or fit by "
        "gradient descent (use_linear_regression_estimator = False)");
  }
  throw std::invalid_argument(
      "Linear regression fit: the spread of the feature, Sxx = sum of (x - mean)^2 = " + num(sxx) +
      " over " + std::to_string(rows * repeats) + " samples, lies outside [" + num(lo) + ", " +
      num(hi) + "], where the closed-form fit's encrypted inverse holds 1/Sxx within a relative " +
      num(SIMPLE_FIT_INVERSE_TOLERANCE) + " for " + declared + " and inverse_approximation_precision " +
      std::to_string(inverseApproximationPrecision) +
      ": declare the distribution the data has, raise the precision, or fit by gradient descent "
      "(use_linear_regression_estimator = False)");
}

// Estimates the relative error noise puts on the slope. The first term is a fixed error that
// weighs more the smaller Sxx is, the second grows with Sxx, so both very small and very large
// spreads are bad. Each fractional bit below 40 doubles the bound: 30 bits give a scale of 1024,
// and above 40 it stays at 1.
double LinearRegressionEstimator::simpleFitNoiseBound(double sxx, int fractionalBits)
{
  const double scale = std::ldexp(1.0, 40 - std::min(fractionalBits, 40));
  return scale * (NOISE_SXX_ABSOLUTE / sxx + NOISE_INVERSE_RELATIVE * sxx);
}

void LinearRegressionEstimator::simpleFitNoiseHeldRange(int fractionalBits, double& lo, double& hi)
{
  // a / s + b s <= t for s between the roots of b s^2 - t s + a.
  const double scale = std::ldexp(1.0, 40 - std::min(fractionalBits, 40));
  const double a = scale * NOISE_SXX_ABSOLUTE, b = scale * NOISE_INVERSE_RELATIVE, t = SIMPLE_FIT_INVERSE_TOLERANCE;
  const double d = t * t - 4 * a * b;
  // Without two distinct roots the interval shrinks to the single point t / (2 b), the vertex of
  // the parabola.
  if (d <= 0) {
    lo = hi = t / (2 * b);
    return;
  }
  lo = (t - std::sqrt(d)) / (2 * b);
  hi = (t + std::sqrt(d)) / (2 * b);
}

void LinearRegressionEstimator::clearInputs() { inputs.clear(); }

// Needs at least one input, with samples that validateSimpleFitSamples would accept, as nothing
// about the encrypted values can be checked here. A first pass over the inputs gives the means, a
// second the scatters Sxy and Sxx; then phi1 = Sxy / Sxx and phi0 = mean(y) - phi1 * mean(x). n
// counts the samples of all inputs together.
void LinearRegressionEstimator::fitSimpleLinearRegression()
{
  UlvarixTimer timer("LinearRegressionEstimator::fit");
  always_assert(inputs.size() > 0);
  int n = 0;
  for (const auto& in : inputs)
    n += originalSize(*in, 0);

  printByVerbosity("Computing total mean:", VERBOSITY_LOW);
  CTileTensor total(he);
  for (size_t j = 0; j < inputs.size(); ++j) {
    printByVerbosity("  Computing sum of data of tile-tensor " + std::to_string(j), VERBOSITY_LOW);
    CTileTensor sum(*inputs[j]);
    sum.sumOverDim(0);
    if (j == 0)
      total = sum;
    else
      total.add(sum);
  }
  // Holds both means, that of x in column 0 and that of y in column 1, so one subtraction below
  // centres both columns.
  CTileTensor mean = total.getMultiplyScalar(1.0 / n);
  CTileTensor meanXs = mean.getSlice(1, 0, 1);
  CTileTensor meanYs = mean.getSlice(1, 1, 1);
  printByVerbosity("Computed total mean", VERBOSITY_LOW);
  printByVerbosity("Computing phi1:", VERBOSITY_LOW);

  CTileTensor sxy(he), sxx(he);
  for (size_t j = 0; j < inputs.size(); ++j) {
    printByVerbosity("  Computing residues of tile-tensor " + std::to_string(j), VERBOSITY_LOW);
    CTileTensor e(*inputs[j]);
    e.sub(mean);
    // Both branches leave e at the same chain index.
    if (e.getShape().containsUnknownUnusedSlots())
      e.clearUnknowns();
    else
      e.reduceChainIndex();
    CTileTensor dx = e.getSlice(1, 0, 1);
    CTileTensor dy = e.getSlice(1, 1, 1);
    // dy takes its product while dx still holds the plain deviations; squaring dx first would give
    // the wrong Sxy.
    dy.multiply(dx);
    dy.sumOverDim(0);
    dx.square();
    dx.sumOverDim(0);
    if (j == 0) {
      sxy = dy;
      sxx = dx;
    } else {
      sxy.add(dy);
      sxx.add(dx);
    }
  }

  phi1 = sxx;
  double lo, hi;
  getSxxRange(n, lo, hi);
  // The inverse is centred on the expected interval of Sxx. An Sxx outside it still works as long
  // as it lies in what getSxxHeldRange reports for the same settings.
  TTFunctionEvaluator(he).inversePositive(phi1, lo, hi, inverseApproximationPrecision);
  phi1.multiply(sxy);
  phi0 = phi1;
  phi0.multiply(meanXs);
  // Builds the intercept in place as -(phi1 * mean(x) - mean(y)). With slope 2 and means 1 and 3
  // that is 2, then -1, then 1.
  phi0.sub(meanYs);
  phi0.negate();
}

// ---- multiple fit ----

void LinearRegressionEstimator::validateInputShape(const CTileTensor& t) const
{
  const TTShape& shape = t.getShape();
  // One tile then holds slotCount consecutive samples of one column, the layout encodeEncrypt
  // produces.
  if (shape.getNumDims() != 2 || shape.getDim(0).getTileSize() != he.slotCount())
    shape.reportError("LinearRegression fit expects 2 dimensional input with tile sizes [he.slotCount(), 1]", -1);
}

void LinearRegressionEstimator::validateInputs(const std::vector<std::shared_ptr<const CTileTensor>>& ins) const
{
  if (ins.size() != 2)
    throw std::invalid_argument("LinearRegression fit failed. Exactly two inputs were expected. " +
                                std::to_string(ins.size()) + " inputs are received.");
  validateInputShape(*ins[0]);
  validateInputShape(*ins[1]);
  int xs = originalSize(*ins[0], 0);
  int ys = originalSize(*ins[1], 0);
  if (xs != ys)
    ins[1]->getShape().reportError(
        "LinearRegression fit failed due to unmatching number of samples between xTrain and yTrain. xTrain has " +
            std::to_string(xs) + " samples, while yTrain has " + std::to_string(ys) + " smaples",
        0);
  if (originalSize(*ins[1], 1) != 1)
    ins[1]->getShape().reportError(
        "LinearRegression fit failed: the second dimension of yTrain must have an original size of 1.", 1);
}

// Takes the features and the labels, in this order, and solves A w = b, where A holds the
// covariances of the features and b those between features and labels. The result goes to phis,
// the intercept first. Depth is checked before any encrypted work, because running out of levels
// midway would waste all of it.
void LinearRegressionEstimator::fitMultipleLinearRegression(
    const std::vector<std::shared_ptr<const CTileTensor>>& ins)
{
  UlvarixTimer timer("LinearRegressionEstimator::fitMultipleLinearRegression");
  validateInputs(ins);
  const CTileTensor& x = *ins[0];
  const CTileTensor& y = *ins[1];
  int n = originalSize(x, 0);
  int p = originalSize(x, 1);
  // Features and labels are multiplied with each other, so the lower of the two chain indices
  // decides how many levels there are.
  const int chainIndex = std::min(x.getChainIndex(), y.getChainIndex());
  const int precision = multipleFitPrecision(p, chainIndex);
  requireMultipleFitDepth(p, chainIndex, precision, false);
  int slots = he.slotCount();

  // The undivided sum is kept, because the intercept at the end is formed from sums too.
  CTileTensor sy = y.getSumOverDim(0);
  CTileTensor yc = y.getSub(sy.getMultiplyScalar(1.0 / n));
  std::vector<CTileTensor> cols, centred;
  for (int i = 0; i < p; ++i) {
    cols.push_back(x.getSlice(1, i, 1));
    centred.push_back(cols[i].getSub(cols[i].getSumOverDim(0).getMultiplyScalar(1.0 / n)));
  }

  // sum x_i (x_j - mean_j) is the scatter of columns i and j.
  std::vector<CTile> g, rhs;
  // Centring one factor is enough, since a centred column adds up to 0. For the column 0, 2 the
  // centred one is -1, 1: 0 * -1 + 2 * 1 = 2, the same as 1 + 1 with both centred. It saves a
  // subtraction and changes nothing in the result.
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j)
      g.push_back(cols[i].getMultiply(centred[j]).getSumOverDim(0).getTileByFlatIndex(0));
    rhs.push_back(cols[i].getMultiply(yc).getSumOverDim(0).getTileByFlatIndex(0));
  }
  // One matrix element for each tile, as the solver's constructor demands: tile size 1 along rows
  // and columns, and the slots in a third dimension of size 1.
  TTShape aShape({1, 1, slots});
  aShape.setOriginalSizes({p, p, 1});
  TTShape bShape({1, slots});
  bShape.setOriginalSizes({p, 1});
  CTileTensor a = CTileTensor::internalCreateFromCTileVector(he, aShape, g);
  CTileTensor b = CTileTensor::internalCreateFromCTileVector(he, bShape, rhs);
  // Dividing both sides by n leaves the solution as it is, but makes the determinant independent
  // of the number of samples, so that its square can lie within the solver's fixed bounds.
  a.multiplyScalar(1.0 / n);
  b.multiplyScalar(1.0 / n);

  LinearEquationsSolver solver(he, a, b);
  solver.verbosity = verbosity;
  solver.inversePrecision = precision;
  CTileTensor w(he);
  solver.solve(w);
  w.debugPrint("weights", static_cast<Verbosity>(verbosity), std::cout);

  phis.clear();
  // Holds the place of the intercept, so that coefficient i ends up at index i + 1.
  phis.emplace_back(he);
  for (int i = 0; i < p; ++i) {
    // Brings a weight into the layout of a feature column: the unused slots are cleared, the value
    // is copied across the slots, and the dimensions are swapped so that the slots run along the
    // first one. Duplicating without clearing would mix unknown values into every slot.
    CTileTensor wi = w.getSlice(0, i, 1);
    wi.clearUnknowns();
    wi.duplicateOverDim(1);
    wi.reorderDims({1, 0});
    phis.push_back(wi);
  }
  // The intercept: mean(y) - sum phi_i mean(x_i).
  phis[0] = sy;
  for (int i = 0; i < p; ++i) {
    CTileTensor xi = cols[i].getSumOverDim(0);
    xi.multiply(phis[i + 1]);
    phis[0].sub(xi);
  }
  // The single division by n turns sum(y) - sum of phi_i sum(x_i) into the intercept.
  phis[0].multiplyScalar(1.0 / n);
}

int LinearRegressionEstimator::multipleFitPrecision(int features, int chainIndex) const
{
  if (isInverseApproximationPrecisionSet())
    return inverseApproximationPrecision;
  // Told no precision, the fit takes the largest it can: a larger precision holds every squared determinant a
  // smaller one holds, so a server's estimator fits whatever the data owner's encoder accepted, and no precision
  // taken from the data need travel to it. Where levels renew (automatic bootstrapping) or are not counted, that
  // is the largest there is; elsewhere the inputs' levels bound it.
  if (he.getAutomaticBootstrapping() || !he.getTraits().supports_explicit_chain_indices)
    return MAX_INVERSE_APPROXIMATION_PRECISION;
  // The levels left after the fixed part of multipleFitDepth: 3 features at chain index 18 leave
  // 18 - 3 - 10 = 5. With fewer, the default is returned all the same, and requireMultipleFitDepth
  // then refuses the fit with an explanation.
  return std::max(std::min(chainIndex - features - 10, MAX_INVERSE_APPROXIMATION_PRECISION),
                  inverseApproximationPrecision);
}

// Expects the features first and the labels second. The samples are checked while they are still
// readable, since the fit itself works on ciphertexts and would return wrong numbers without
// noticing.
void LinearRegressionEstimator::encodeEncrypt(std::vector<std::shared_ptr<const CTileTensor>>& out,
                                              const std::vector<std::shared_ptr<const DoubleTensor>>& in) const
{
  if (in.size() != 2)
    throw std::invalid_argument("encodeEncrypt failed: Expecting two inputs, but " + std::to_string(in.size()) +
                                " were received");
  validateMultipleFitSamples(*in[0], *in[1]);
  TTShape shape({he.slotCount(), 1});
  TTEncoder enc(he, NONE);
  std::vector<std::shared_ptr<const CTileTensor>> res;
  for (const auto& t : in) {
    auto c = std::make_shared<CTileTensor>(he);
    enc.encodeEncrypt(*c, shape, *t, -1);
    res.push_back(c);
  }
  // Assigned at the end, so a failure while encrypting leaves out as it was.
  out = res;
}

std::vector<double> LinearRegressionEstimator::decryptDecodePhi() const
{
  TTEncoder enc(he, NONE);
  std::vector<double> res;
  // Gives the intercept followed by the coefficients in feature order, one value from each tensor.
  // Empty before a multiple fit has run; the results of the simple fit are not included.
  for (const CTileTensor& t : phis)
    res.push_back(enc.decryptDecodeDouble(t).data()[0]);
  return res;
}

void LinearRegressionEstimator::packDoubleTensor(CTileTensor& out, const DoubleTensor& in)
{
  // The context comes from the output tensor, as the method is static. Unlike encodeEncrypt it
  // does not check whether the samples suit a fit.
  const HeContext& h = out.getHeContext();
  TTEncoder(h, NONE).encodeEncrypt(out, TTShape({h.slotCount(), 1}), in, -1);
}

// ---- simulation ----

DoubleTensor LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(double phi0, double phi1, double minX,
                                                                          double maxX, int numSamples, int seed)
{
  return simulateSimpleLR(phi0, phi1, std::uniform_real_distribution<double>(minX, maxX), numSamples, seed);
}

DoubleTensor LinearRegressionEstimator::getSimulatedInputsNormalSimpleLR(double phi0, double phi1, double meanX,
                                                                         double stdX, int numSamples, int seed)
{
  return simulateSimpleLR(phi0, phi1, std::normal_distribution<double>(meanX, stdX), numSamples, seed);
}

// Makes samples of y = phi[0] + phi[1] x_0 + phi[2] x_1 + ... + noise, so phi has one entry more
// than there are features: {1, 2, 3} gives two features and y = 1 + 2 x_0 + 3 x_1 + noise.
void LinearRegressionEstimator::getSimulatedInputsNormalMultipleLR(DoubleTensor& xOut, DoubleTensor& yOut,
                                                                   const std::vector<double>& phi, double meanX,
                                                                   double stdX, int numSamples, double noiseStd,
                                                                   int seed)
{
  if (phi.size() < 2)
    throw std::invalid_argument("Input simulation for LinearRegression failed: \"phi\" vector must be of size 2 or "
                                "more. The given vector is of size " +
                                std::to_string(phi.size()) + ".");
  int p = static_cast<int>(phi.size()) - 1;
  std::minstd_rand engine = engineFor(seed);
  std::normal_distribution<double> noise(0, noiseStd);
  std::normal_distribution<double> xs(meanX, stdX);
  xOut = DoubleTensor(std::vector<int>{numSamples, p});
  yOut = DoubleTensor(std::vector<int>{numSamples, 1});
  for (int s = 0; s < numSamples; ++s) {
    // The noise is drawn before the features of its row. This order fixes which samples a seed
    // produces.
    double y = noise(engine) + phi[0];
    for (int i = 1; i <= p; ++i) {
      double x = xs(engine);
      xOut.at(s, i - 1) = x;
      y += phi[i] * x;
    }
    yOut.at(s, 0) = y;
  }
}

// ---- printing and persistence ----

void LinearRegressionEstimator::debugPrint(const std::string& title, Verbosity v, std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LinearRegressionEstimator", title);
  out << std::endl;
  out << "phi0=" << phi0 << std::endl;
  out << "phi1=" << phi1 << std::endl;
}

// Writes the settings and nothing of the inputs or the fitted coefficients. load reads the fields
// in this same order, so the two must change together. Returns the number of bytes written.
std::streamoff LinearRegressionEstimator::save(std::ostream& out) const
{
  std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, verbosity);
  BinIoUtils::writeInt32(out, distribution);
  BinIoUtils::writeDouble(out, minX);
  BinIoUtils::writeDouble(out, maxX);
  BinIoUtils::writeDouble(out, meanX);
  BinIoUtils::writeDouble(out, stdX);
  // Only a precision the caller chose: 0 stands for none.
  BinIoUtils::writeInt32(out, isInverseApproximationPrecisionSet() ? inverseApproximationPrecision : 0);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff LinearRegressionEstimator::load(std::istream& in)
{
  std::streamoff start = in.tellg();
  int v = BinIoUtils::readInt32(in);
  int dist = BinIoUtils::readInt32(in);
  double lo = BinIoUtils::readDouble(in);
  double hi = BinIoUtils::readDouble(in);
  double mean = BinIoUtils::readDouble(in);
  double std = BinIoUtils::readDouble(in);
  int precision = BinIoUtils::readInt32(in);
  // A refused form leaves the settings as they were. Forms saved before 0 stood for none hold the default 5 there
  // where none was chosen.
  const bool chosen = precision != 0 && precision != DEFAULT_INVERSE_APPROXIMATION_PRECISION;
  if (precision == 0)
    precision = DEFAULT_INVERSE_APPROXIMATION_PRECISION;
  // Comes after all the reads and before the first assignment; moving it down would leave a
  // half-loaded object when it throws.
  requireInverseApproximationPrecision(precision);
  verbosity = v;
  distribution = dist;
  minX = lo;
  maxX = hi;
  meanX = mean;
  stdX = std;
  inverseApproximationPrecision = precision;
  inverseApproximationPrecisionSet = chosen;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace ulvarix
