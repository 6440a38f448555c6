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

// The estimated context memory prices the keys the profile asks for once, as a live context holds them: whole,
// where the saved form keeps them seeded at half size. It is close to twice the saved size of the context the
// profile creates, plus the tables of its chain (tools/check_memory_estimates.py compares it with the resident
// memory itself).
TEST(HeProfileOptimizerSealTest, ContextMemoryIsTheResidentSizeOfTheSavedContext)
{
  if (!HeContext::isRegisteredHeContext("SEAL_CKKS"))
    GTEST_SKIP() << "no SEAL context in this build";
  auto plain = make_shared<OptFakePlainModel>(PlainTensorMetadata({16, -1}, false, 1),
                                              vector<ModelMode>{makeMode("b", 2, 1)});
  plain->sumDim = 0;
  for (bool defaultRotations : {false, true}) {
    SCOPED_TRACE(defaultRotations);
    HeRunRequirements req;
    req.setNotSecure();
    req.optimizeForBatchSize(32);
    optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile(false, cout);
    ASSERT_TRUE(p.has_value());
    HeConfigRequirement conf = p->heConfReq;
    ASSERT_EQ(conf.publicFunctions.rotate, CUSTOM_ROTATIONS);
    ASSERT_FALSE(conf.publicFunctions.rotationSteps.empty());
    int64_t estimate = p->measures.contextMemory;
    if (defaultRotations) {
      // The same context with every default rotation key, priced by the optimiser's own rule.
      conf.publicFunctions.rotate = DEFAULT_ROTATIONS;
      conf.publicFunctions.rotationSteps.clear();
      p->heConfReq = conf;
      estimate = HeProfileOptimizer(*plain, req).getContextMemory(*p);
    }
    auto he = HeContext::create("SEAL_CKKS", conf);
    stringstream saved;
    he->save(saved);
    const double size = static_cast<double>(saved.str().size());
    // Twice the saved size, and the tables of each level of the chain besides.
    const double tables = 170.0 * conf.numSlots * (conf.multiplicationDepth + 3);
    EXPECT_NEAR(static_cast<double>(estimate) / (2 * size + tables), 1.0, 0.1)
        << estimate << " estimated, " << size << " saved";
  }
}

// At 8192 slots only two primes of 20 bits exist: a model of depth 5 at 20 fractional bits has no profile
// there (4096 slots would hold it), while with the most feasible precision the chain takes wider primes and
// builds.
TEST(HeProfileOptimizerSealTest, ProfilesBuildWhereNarrowPrimesRunShort)
{
  if (!HeContext::isRegisteredHeContext("SEAL_CKKS"))
    GTEST_SKIP() << "no SEAL context in this build";
  auto plain = make_shared<OptFakePlainModel>(PlainTensorMetadata({3, -1}, false, 1),
                                              vector<ModelMode>{makeMode("b", 2, 1)});
  plain->numSquares = 5;
  for (bool widest : {false, true}) {
    SCOPED_TRACE(widest);
    HeRunRequirements req;
    req.optimizeForBatchSize(16);
    req.setFractionalPartPrecision(20, widest);
    req.setFixedNumSlots(8192);
    stringstream out;
    optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile(true, out);
    if (!widest) {
      EXPECT_FALSE(p.has_value()) << p->heConfReq.numSlots << " slots, depth " << p->heConfReq.multiplicationDepth;
      EXPECT_NE(out.str().find("(with 8192 slots, security level 128, fractional precision 20 and integer precision "
                               "10). Maximal depth feasible for SEAL_CKKS is 2"),
                string::npos)
          << out.str();
      continue;
    }
    ASSERT_TRUE(p.has_value()) << out.str();
    EXPECT_GE(p->heConfReq.multiplicationDepth, 5);
    EXPECT_GT(p->heConfReq.fractionalPartPrecision, 20);
    EXPECT_EQ(HeContext::create("SEAL_CKKS", p->heConfReq)->getTopChainIndex(), p->heConfReq.multiplicationDepth);
  }
}

// At 4096 slots 128-bit chains of depth 5 to 7 exist only with narrow primes; the cost table prices their
// contexts, so models that deep get a profile there, unless its outputs would be past the error allowed.
TEST(HeProfileOptimizerSealTest, DeepModelsGetProfilesAtFewSlots)
{
  if (!HeContext::isRegisteredHeContext("SEAL_CKKS"))
    GTEST_SKIP() << "no SEAL context in this build";
  for (int squares : {5, 7}) {
    SCOPED_TRACE(squares);
    auto plain = make_shared<OptFakePlainModel>(PlainTensorMetadata({3, -1}, false, 1),
                                                vector<ModelMode>{makeMode("b", 2, 1)});
    plain->numSquares = squares;
    HeRunRequirements req;
    req.optimizeForBatchSize(16);
    req.setFixedNumSlots(4096);
    req.setIntegerPartPrecision(2);
    req.setFractionalPartPrecision(16, true);
    stringstream out;
    optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile(true, out);
    // Seven squares on such narrow scales may leave outputs past the error the requested bits allow: then the
    // optimiser says so rather than offer noise.
    if (squares == 7 && !p.has_value()) {
      EXPECT_NE(out.str().find("The estimated output error of a chain of "), string::npos) << out.str();
      continue;
    }
    ASSERT_TRUE(p.has_value()) << out.str();
    EXPECT_EQ(p->heConfReq.numSlots, 4096);
    EXPECT_EQ(p->heConfReq.securityLevel, 128);
    EXPECT_GE(p->heConfReq.multiplicationDepth, squares);
    EXPECT_GT(p->measures.contextMemory, 0);
    EXPECT_EQ(HeContext::create("SEAL_CKKS", p->heConfReq)->getTopChainIndex(), p->heConfReq.multiplicationDepth);
  }
}
