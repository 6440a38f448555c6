/*
 * Runs polynomial and iterative approximations on clear doubles, overwriting tensors element by
 * element. The activation functions scale the input into the interval their sign polynomials
 * expect, chain those polynomials, and turn the resulting sign into a gate on the original input.
 * The inverse square root uses a fixed number of steps, and a companion search finds how small an
 * input may be for that number to suffice.
 */
#include "math/PlainPolyApprox.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "math/DoubleTensor.h"

namespace ulvarix {

namespace {

// The expanded inner and outer sign polynomials of the encrypted ReLU; the
// outer one doubled, since the halving comes last here.
const std::vector<double> RELU_A = {
    3.85169741234183e-44,    18.0966285718807,       -4.597304169163771e-42, -434.038703274886,
    7.9629916037569e-41,     4154.97103545696,       -5.28977110396316e-40,  -18684.6943613149,
    1.67219551148917e-39,    44165.717788932896,     -2.6977742479850596e-39, -56552.7928983401,
    2.1412459138356895e-39,  37115.6122725781,       -6.617224559271979e-40, -9782.41933892781};
const std::vector<double> RELU_B = {
    -1.04501074063854e-46,  3.79753323360856,        4.2284220981801603e-45, -11.7718157771192,
    -2.2557111393663896e-44, 24.977108667834603,     4.4246287510686197e-44, -31.523884160399298,
    -4.13554194411645e-44,  23.7294863126722,        2.00060158783094e-44,   -10.433180019592301,
    -4.8604113271279603e-45, 2.46743976260838,       4.7125621405204895e-46, -0.24213010024761702};

// The sign polynomials g3, g1 and f3 expanded.
const std::vector<double> SIGN_G3 = {0, 4.4814453125, 0, -16.1884765625, 0, 25.013671875, 0, -12.55859375};
const std::vector<double> SIGN_G1 = {0, 2.076171875, 0, -1.3271484375};
// The coefficients sum to 1, so this odd polynomial maps 1 to 1 and -1 to -1.
const std::vector<double> SIGN_F3 = {0, 2.1875, 0, -2.1875, 0, 1.3125, 0, -0.3125};

// 1.702 over the input scale of the sigmoid by sign.
const double GELU_FACTOR = 0.03333329757058484;

// The index of a coefficient is its degree. pow(0, 0) is 1, so the constant term also counts at x
// = 0.
double polyValue(const std::vector<double>& coefs, double x)
{
  double res = 0;
  for (size_t i = 0; i < coefs.size(); ++i)
    res = std::fma(coefs[i], std::pow(x, static_cast<double>(i)), res);
  return res;
}

} // namespace

// Iterates on y = x / maxVal from the first guess 2 - y and undoes the scaling at the end. h stays
// equal to 0.5 * y * r * r, so updating it with g * g avoids using y again. For x = maxVal = 4, y
// and r are 1, g is 1 and the result is sqrt(1/4) = 0.5. One step is done even if iterations is
// below 1.
double PlainPolyApprox::goldschmitInverseSqrt(double x, int iterations, double maxVal)
{
  double y = x / maxVal;
  double r = 2 - y;
  double h = 0.5 * y * r * r;
  double g = 1.5 - h;
  r = r * g;
  for (int i = 1; i < iterations; ++i) {
    h = h * g * g;
    g = 1.5 - h;
    r = r * g;
  }
  return r * std::sqrt(1 / maxVal);
}

double PlainPolyApprox::goldschmitInverseSqrtLowestFraction(int iterations, double relativeError)
{
  auto converged = [&](double y) {
    return std::fabs(goldschmitInverseSqrt(y, iterations, 1) * std::sqrt(y) - 1) <= relativeError;
  };
  // The error is not monotonic near 1 for few steps: walk down in small steps to the first input that fails,
  // then bisect between it and the last that passed.
  const double step = std::exp2(-1.0 / 16);
  // At y = 1 the iteration is exact, so the walk starts from an input that passes.
  double passed = 1;
  double failed = passed * step;
  while (converged(failed)) {
    passed = failed;
    failed *= step;
    // Stops the walk before it leaves the range of normal doubles.
    if (failed < std::numeric_limits<double>::min())
      return passed;
  }
  // Keeps passed on the converging side and failed on the other. The geometric mean halves the
  // interval on a logarithmic scale, and returning passed stays on the converging side.
  for (int i = 0; i < 40; ++i) {
    double mid = std::sqrt(passed * failed);
    (converged(mid) ? passed : failed) = mid;
  }
  return passed;
}

void PlainPolyApprox::goldschmitInverseSqrt(DoubleTensor& t, int iterations, double maxVal)
{
  double* v = t.data();
  for (int i = 0; i < t.size(); ++i)
    v[i] = goldschmitInverseSqrt(v[i], iterations, maxVal);
}

void PlainPolyApprox::polyEvalPlainInPlace(DoubleTensor& t, const std::vector<double>& coefs)
{
  double* v = t.data();
  for (int i = 0; i < t.size(); ++i)
    v[i] = polyValue(coefs, v[i]);
}

void PlainPolyApprox::reluBySign15(DoubleTensor& t, double range)
{
  // Written as a negation so that NaN is rejected too.
  if (!(range > 0))
    throw std::invalid_argument("The range of the ReLU approximation must be positive, while it is " +
                                std::to_string(range));
  double* v = t.data();
  double inv = 1 / range;
  for (int i = 0; i < t.size(); ++i) {
    double x = v[i];
    double s = polyValue(RELU_B, polyValue(RELU_A, x * inv));
    // With s near 1 this gives x, and with s near -1 it gives 0: for x = -3 it is (3 - 3) * 0.5.
    v[i] = (s * x + x) * 0.5;
  }
}

void PlainPolyApprox::geluBySigmoid(DoubleTensor& t, double range)
{
  // GELU_FACTOR is fixed and maps 30 to just under 1, so another range would not fit the sign
  // polynomials.
  if (range != 30)
    throw std::runtime_error("GeLU approximation currently supports only range of [-30,30]");
  double* v = t.data();
  for (int i = 0; i < t.size(); ++i) {
    double x = v[i];
    double s = polyValue(SIGN_F3, polyValue(SIGN_G1, polyValue(SIGN_G3, x * GELU_FACTOR)));
    // (s + 1) * 0.5 turns the sign into a factor between about 0 and 1 that stands in for the
    // sigmoid.
    v[i] = (s + 1) * 0.5 * x;
  }
}

} // namespace ulvarix
