#include <gtest/gtest.h>

#include <sstream>

#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/HeRunRequirements.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/NnTestNetworks.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"

using namespace std;
using namespace ulvarix;

// The optimiser lists the network's modes, plans each candidate by simulation and picks a profile that
// initialises the network.
TEST(NeuralNetProfileTest, OptimisedProfileInitialisesTheNetwork)
{
  if (!HeContext::isRegisteredHeContext("SEAL_CKKS"))
    GTEST_SKIP() << "no SEAL context in this build";
  for (const string& onnx : {denseSquareOnnx(), convOnnx()}) {
    NeuralNetPlain plain;
    plain.init(PlainModelHyperParams(), {make_shared<istringstream>(onnx)}, {"model.onnx"});
    HeRunRequirements req;
    req.optimizeForBatchSize(16);
    stringstream out;
    optional<HeProfile> p = HeProfileOptimizer(plain, req).getOptimizedProfile(false, out);
    ASSERT_TRUE(p.has_value()) << out.str();
    HeConfigRequirement conf = p->getHeConfigRequirement();
    conf.securityLevel = 0;
    MockupContext he;
    he.init(conf);
    shared_ptr<HeModel> model = plain.getEmptyHeModel(he);
    model->encodeEncrypt(plain, *p);
    EXPECT_TRUE(model->isInitialized()) << p->getModeName();
  }
}
