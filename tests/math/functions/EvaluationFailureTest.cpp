/*
 * Drives in-place calls of FunctionEvaluator through a table of cases, each pairing a starting
 * chain index too low for the call with the call itself and, for some, a clear reference. One loop
 * encrypts the same eight values for each case, takes the tile's saved bytes before the call and
 * compares them after the throw. Where there is a reference, the call is repeated on a fresh tile,
 * which shows that the throw came from the chain index and not from the arguments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "math/FunctionEvaluator.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

std::string bytesOf(const CTile& c)
{
  std::ostringstream out;
  c.save(out);
  return out.str();
}

// Odd, with coefficients that sum to 16, so f3(1) = 1 and f3(-1) = -1. The slope 35(1 - x^2)^3 /
// 16 is not negative on [-1, 1], so repeated use pushes values towards their sign.
double f3(double x) { return (35 * x - 35 * std::pow(x, 3) + 21 * std::pow(x, 5) - 5 * std::pow(x, 7)) / 16; }

// In-place evaluations of several steps that run out of chain indexes partway, on the real back end: the
// tile keeps its value, chain index and saved form. Where a clear result is given, the same call from the
// top of the chain gives it.
TEST(EvaluationFailureTest, aFailedInPlaceEvaluationLeavesTheTileAsItWas)
{
  fntest::OnBackEnd c(backends::SEAL, 8);
  FunctionEvaluator fe(*c.he);
  struct Case
  {
    std::string name;
    int chainIndex;
    std::function<void(CTile&)> call;
    std::function<double(double)> clear;
  };
  CTile other = c.encrypt(0.25);
  std::vector<Case> cases = {
      {"sign", 5, [&](CTile& x) { fe.signInPlace(x, 0, 2, 2, false); }, [](double x) { return f3(f3(x / 2)); }},
      {"compare", 5, [&](CTile& x) { fe.compareInPlace(x, other, 0, 2, 2); },
       [](double x) { return (f3(f3((x - 0.25) / 2)) + 1) / 2; }},
      {"power", 2, [&](CTile& x) { fe.powInPlace(x, 8); }, [](double x) { return std::pow(x, 8); }},
      {"stable polynomial", 2,
       [&](CTile& x) { fe.polyEvalInPlace(x, {0.1, 0.5, 0, 0.25, 0, 0, 0, 0, 0.1}, NUMERICAL_STABILITY); },
       [](double x) { return 0.1 + 0.5 * x + 0.25 * std::pow(x, 3) + 0.1 * std::pow(x, 8); }},
      {"composite polynomial", 3,
       [&](CTile& x) { fe.compositePolynomialEvaluationInPlace(x, {{0, 0.5, 0, 0.5}, {0, 2, 0, -1}}); },
       [](double x) {
         // The first list is applied first: x = 0.6 gives y = 0.408, which the second list turns
         // into 0.748.
         double y = 0.5 * x + 0.5 * x * x * x;
         return 2 * y - y * y * y;
       }},
      {"square root", 2, [&](CTile& x) { fe.sqrt(x, 3); }, nullptr},
      {"inverse", 2, [&](CTile& x) { fe.inversePositive(x, 0.1, 1, 3); }, nullptr},
      {"relu", 4, [&](CTile& x) { fe.reluBySign15(x, 1); }, nullptr},
  };
  std::vector<double> xs = {0.9, -0.8, 0.6, -0.5, 0.3, 0.2, 0.75, 0.45};
  for (const Case& cs : cases) {
    CTile x = c.encrypt(xs, cs.chainIndex);
    std::string before = bytesOf(x);
    EXPECT_ANY_THROW(cs.call(x)) << cs.name;
    // Compared through EXPECT_TRUE so that a failure does not print both serialized tiles.
    EXPECT_TRUE(bytesOf(x) == before) << cs.name;
    EXPECT_EQ(x.getChainIndex(), cs.chainIndex) << cs.name;
    fntest::expectNear(c.decrypt(x), xs, 1e-6, cs.name);
    if (!cs.clear)
      continue;
    CTile top = c.encrypt(xs);
    cs.call(top);
    std::vector<double> expected;
    for (double v : xs)
      expected.push_back(cs.clear(v));
    fntest::expectNear(c.decrypt(top), expected, c.tol(1e-4), cs.name);
  }
}

} // namespace
} // namespace ulvarix
