#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/BootstrapPasses.h"
#include "support/PassCountingSealContext.h"

using namespace std;
using namespace ulvarix;

namespace {

HeConfigRequirement bootstrappable(int fractionalBits, int integerBits)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 21, fractionalBits, integerBits);
  req.bootstrappable = true;
  return req;
}

double worstError(const vector<double>& a, const vector<double>& b)
{
  double worst = 0;
  for (size_t i = 0; i < b.size(); ++i)
    worst = max(worst, fabs(a[i] - b[i]));
  return worst;
}

} // namespace

// The rule that the counting back ends and the optimiser apply to a requirement gives the passes the real back
// end takes on the chain it builds for that requirement: for the declared range and for narrower bounds, over
// splits whose first prime is widened (40/8, 40/1, 40/0, 45/3) and splits whose is not (40/20 at 60 bits,
// 30/20, 40/13, and 37/10 and 50/10, where bits take two passes). Each split also runs a bit tile bounded by 2 and a tile over its
// declared range, checked against the clear values.
TEST(BootstrapPassesTest, RequirementRuleAgreesWithTheRealBackEnd)
{
  struct Case
  {
    int fractionalBits;
    int integerBits;
    int declaredPasses;
    int bitPasses;
  };
  const vector<int> bounds = {-1, 0, 1, 2, 3, 5, 8, 12, 30};
  vector<double> bits(512);
  for (int i = 0; i < 512; ++i)
    bits[i] = (i * 5 + i / 7) % 2;
  for (const Case& t : vector<Case>{{40, 20, 2, 1},
                                    {40, 8, 2, 1},
                                    {40, 1, 1, 1},
                                    {40, 0, 1, 1},
                                    {45, 3, 2, 1},
                                    {30, 20, 2, 1},
                                    {40, 13, 2, 1},
                                    {37, 10, 2, 2},
                                    {50, 10, 2, 2}}) {
    const string name = to_string(t.fractionalBits) + "/" + to_string(t.integerBits);
    const HeConfigRequirement req = bootstrappable(t.fractionalBits, t.integerBits);
    EXPECT_EQ(BootstrapPasses::passCount(req, -1), t.declaredPasses) << name;
    EXPECT_EQ(BootstrapPasses::passCount(req, 1), t.integerBits >= 1 ? t.bitPasses : t.declaredPasses) << name;

    PassCountingSealContext he;
    he.init(req);
    const BootstrapEvaluator& bs = he.getBootstrapEvaluator();
    for (int b : bounds)
      EXPECT_EQ(BootstrapPasses::passCount(req, b), bs.passCount(b)) << name << " within 2^" << b;

    Encoder enc(he);
    const int low = he.getMinChainIndexForBootstrapping();
    vector<double> declared(512);
    for (int i = 0; i < 512; ++i)
      declared[i] = 0.9 * ldexp(1.0, t.integerBits) * sin(0.7 * i + 0.2);
    struct Run
    {
      const char* what;
      const vector<double>& values;
      int boundBits;
      double tolerance;
    };
    // Wide declared ranges lose absolute precision with their bound: 1e-4 up to 10 integer bits, twice as much
    // for each bit above.
    const double declaredTolerance = 1e-4 * ldexp(1.0, max(0, t.integerBits - 10));
    for (const Run& r : {Run{"bits", bits, 1, 1e-4}, Run{"declared range", declared, -1, declaredTolerance}}) {
      if (r.boundBits > t.integerBits)
        continue;
      CTile c(he);
      enc.encodeEncrypt(c, r.values, low);
      long long before = he.passesRun();
      if (r.boundBits < 0)
        c.bootstrap();
      else
        c.bootstrapBounded(r.boundBits);
      EXPECT_EQ(he.passesRun() - before, BootstrapPasses::passCount(req, r.boundBits)) << name << " " << r.what;
      EXPECT_LT(worstError(enc.decryptDecodeDouble(c), r.values), r.tolerance) << name << " " << r.what;
    }
  }
}

// Configurations that replace the reduction run one pass whatever the bound; duplicated real inputs run none.
TEST(BootstrapPassesTest, ConfigurationsWithoutAReduction)
{
  HeConfigRequirement req = bootstrappable(40, 20);
  BootstrapConfig config;
  config.useMockSinMod = true;
  req.bootstrapConfig = config;
  EXPECT_EQ(BootstrapPasses::passCount(req, -1), 1);
  config.useMockSinMod = false;
  config.duplicateRealInput = true;
  req.bootstrapConfig = config;
  EXPECT_EQ(BootstrapPasses::passCount(req, -1), 0);
}
