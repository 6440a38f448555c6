#ifndef TESTS_MATH_FUNCTIONS_FUNCTIONTESTUTILS_H_
#define TESTS_MATH_FUNCTIONS_FUNCTIONTESTUTILS_H_

// A mockup context with values in the clear, and shortcuts to move values in and out of tiles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/SimContexts.h"
#include "support/BackEnds.h"

namespace ulvarix::fntest {

// Tiles of one context: encryption of values into the first slots and decryption of those slots.
template <typename Context>
class ContextTiles
{
public:
  ContextTiles(std::shared_ptr<Context> context, int usedSlots) : he(std::move(context)), enc(*he), used(usedSlots)
  {}

  CTile encrypt(const std::vector<double>& values, int chainIndex = -1) const
  {
    CTile c(*he);
    enc.encodeEncrypt(c, values, chainIndex);
    return c;
  }

  CTile encrypt(double value, int chainIndex = -1) const
  {
    return encrypt(std::vector<double>(he->slotCount(), value), chainIndex);
  }

  // The slots a test uses.
  std::vector<double> decrypt(const CTile& c) const
  {
    std::vector<double> res = enc.decryptDecodeDouble(c);
    res.resize(std::min<size_t>(res.size(), used));
    return res;
  }

  int top() const { return he->getTopChainIndex(); }

  std::shared_ptr<Context> he;
  Encoder enc;
  int used;
};

class Clear : public ContextTiles<MockupContext>
{
public:
  explicit Clear(int slots = 8, int depth = 40, bool autoBootstrap = false, int minChainIndexForBootstrapping = -1)
      : ContextTiles(sim::mockup(sim::requirement(slots, depth, autoBootstrap, minChainIndexForBootstrapping)), slots)
  {}

  explicit Clear(const HeConfigRequirement& req) : ContextTiles(sim::mockup(req), req.numSlots) {}

  // Automatic bootstrapping at chain index minimum, landing at chain index target.
  static HeConfigRequirement bootstrapping(int depth, int minimum, int target)
  {
    HeConfigRequirement req = sim::requirement(8, depth, true, minimum);
    req.bootstrapConfig->targetChainIndex = target;
    return req;
  }
};

// Eight used slots on a back end of the tier; the real one has more slots, left zero or filled alike.
class OnBackEnd : public ContextTiles<HeContext>
{
public:
  OnBackEnd(const backends::BackEnd& backEnd, int depth)
      : ContextTiles(backends::context(backEnd, 8, depth), 8), eps(backEnd.eps)
  {}

  // Absolute precision of values of moderate size.
  double eps;

  // A tolerance met by the mockup, widened to what the back end can give.
  double tol(double tolerance) const { return std::max(tolerance, eps); }
};

inline void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, double eps,
                       const std::string& what = "")
{
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], eps) << what << " at slot " << i;
}

inline std::vector<double> applyEach(const std::vector<double>& xs, double (*f)(double))
{
  std::vector<double> res;
  for (double x : xs)
    res.push_back(f(x));
  return res;
}

inline double polyValue(const std::vector<double>& coefs, double x)
{
  double res = 0;
  for (int i = static_cast<int>(coefs.size()) - 1; i >= 0; --i)
    res = res * x + coefs[i];
  return res;
}

// Eight sample points spread over [-1, 1].
inline std::vector<double> samplePoints() { return {-1, -0.8, -0.45, -0.1, 0, 0.3, 0.65, 1}; }

} // namespace ulvarix::fntest

#endif
