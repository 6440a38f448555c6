#include "math/bootstrap/seal/Chebyshev.h"

#include <cmath>
#include <stdexcept>

namespace ulvarix {

namespace {

const int ROW_COUNT = 52;

} // namespace

// Interpolation at the Chebyshev-Gauss-Lobatto points, computed in long double so that the
// rounded rows are the doubles of the exact rule.
std::vector<long double> Chebyshev::interpolate(int n, bool sine, long double angleFactor)
{
  if (n < 2)
    throw std::invalid_argument("Chebyshev interpolation needs at least two points");
  const long double pi = 3.141592653589793238462643383279502884L;
  const int bigN = n - 1;
  std::vector<long double> fx(n);
  for (int j = 0; j <= bigN; ++j) {
    long double x = std::cos(pi * j / bigN);
    fx[j] = sine ? std::sin(angleFactor * pi * x) : std::cos(angleFactor * pi * x);
  }
  std::vector<long double> c(n, 0.0L);
  for (int k = 0; k <= bigN; ++k) {
    // Parity makes half of the coefficients vanish; store them as exact zeros.
    if ((sine && k % 2 == 0) || (!sine && k % 2 == 1))
      continue;
    long double sum = 0;
    for (int j = 0; j <= bigN; ++j) {
      long double w = (j == 0 || j == bigN) ? 0.5L : 1.0L;
      // Reduce j*k modulo 2N before the cosine to keep the angle small.
      long long jk = (static_cast<long long>(j) * k) % (2 * bigN);
      sum += w * fx[j] * std::cos(pi * jk / bigN);
    }
    c[k] = 2.0L / bigN * sum;
    if (k == 0 || k == bigN)
      c[k] /= 2;
    // Rows are handed out as doubles.
    c[k] = static_cast<double>(c[k]);
  }
  return c;
}

namespace {

std::vector<std::vector<long double>> buildTable(bool sine)
{
  std::vector<std::vector<long double>> rows(ROW_COUNT, std::vector<long double>(1, 0.0L));
  for (int n = 4; n <= 50; ++n)
    rows[n] = Chebyshev::interpolate(n, sine, 1);
  return rows;
}

} // namespace

const std::vector<std::vector<long double>> manyCsins = buildTable(true);
const std::vector<std::vector<long double>> manyCcoss = buildTable(false);

void Chebyshev::checkIndex(int i) const
{
  if (i < minIndex)
    throw std::runtime_error("i too small");
  if (i > maxIndex)
    throw std::runtime_error("i too big");
}

std::vector<long double> Chebyshev::getCsin(int i) const
{
  checkIndex(i);
  return manyCsins.at(i);
}

std::vector<long double> Chebyshev::getCcos(int i) const
{
  checkIndex(i);
  return manyCcoss.at(i);
}

} // namespace ulvarix
