#include <gtest/gtest.h>

#include <sstream>

#include "ai/HeProfileOptimizer.h"
#include "ai/OptimizerFakeModels.h"
#include "hebase/HeContext.h"

using namespace std;
using namespace ulvarix;

// The default context option and its measured cost table.
TEST(HeProfileOptimizerSealTest, DefaultContextOption)
{
  if (!HeContext::isRegisteredHeContext("SEAL_CKKS"))
    GTEST_SKIP() << "no SEAL context in this build";
  auto plain = make_shared<OptFakePlainModel>(PlainTensorMetadata({3, -1}, false, 1),
                                              vector<ModelMode>{makeMode("b", 2, 1)});
  plain->numSquares = 2;
  HeRunRequirements req;
  req.optimizeForBatchSize(16);
  stringstream out;
  optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile(true, out);
  ASSERT_TRUE(p.has_value()) << out.str();
  EXPECT_EQ(p->contextName, "SEAL_CKKS");
  EXPECT_EQ(p->optimalBatchSize, 16);
  EXPECT_EQ(p->heConfReq.securityLevel, 128);
  EXPECT_GE(p->heConfReq.multiplicationDepth, 2);
  EXPECT_GT(p->measures.predictCpuTime, 0);
  EXPECT_GT(p->measures.contextMemory, 0);
  // The SEAL back end can create the recommended context's requirement.
  EXPECT_TRUE(req.getHeContextOptions().front()->isConfigRequirementFeasible(p->heConfReq));
}
