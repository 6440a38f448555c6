#include <gtest/gtest.h>

#include <set>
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

// Decrypting an encrypted network, as built or as saved and loaded, gives back a plain network that predicts like
// the original, whatever mode packed its convolution and dense layers, with and without a dense bias or a batch
// normalisation.
TEST(NeuralNetProfileTest, DecryptedNetworkPredictsLikeTheOriginal)
{
  if (!HeContext::isRegisteredHeContext("SEAL_CKKS"))
    GTEST_SKIP() << "no SEAL context in this build";
  struct Case
  {
    int channels;
    bool denseBias, batchNorm;
  };
  set<string> decrypted;
  for (const Case& c : {Case{1, true, false}, Case{2, false, false}, Case{1, false, true}, Case{2, true, true}}) {
    DoubleTensor x({4, c.channels, 4, 4});
    x.initRandom(-1, 1, 0);
    auto input = make_shared<const DoubleTensor>(x);
    NeuralNetPlain plain;
    plain.init(PlainModelHyperParams(),
               {make_shared<istringstream>(convOnnx(2, c.channels, 0, 2, 3, c.denseBias, c.batchNorm))},
               {"model.onnx"});
    DoubleTensor expected = *plain.predict({input}).at(0);
    HeRunRequirements req;
    req.setNotSecure();
    req.optimizeForBatchSize(4);
    HeProfileOptimizer opt(plain, req);
    MockupContext lister;
    for (const ModelMode& mode : plain.getEmptyHeModel(lister)->getModelModes(plain)) {
      stringstream out;
      optional<HeProfile> p = opt.searchProfilesForMode(mode, false, out);
      if (!p.has_value())
        continue;
      SCOPED_TRACE(mode.name + ", " + to_string(c.channels) + " channels" + (c.denseBias ? "" : ", no dense bias") +
                   (c.batchNorm ? ", batch norm" : ""));
      MockupContext he;
      he.init(p->getHeConfigRequirement());
      shared_ptr<HeModel> model = plain.getEmptyHeModel(he);
      model->encodeEncrypt(plain, *p);
      // A saved network loads (its layers' checks pass in every packing) and decrypts alike.
      stringstream saved;
      model->save(saved);
      shared_ptr<HeModel> loaded = plain.getEmptyHeModel(he);
      loaded->load(saved);
      for (const shared_ptr<HeModel>& m : {model, loaded}) {
        auto back = dynamic_pointer_cast<NeuralNetPlain>(m->decryptDecode());
        ASSERT_TRUE(back != nullptr);
        ASSERT_TRUE(back->isInitialized());
        DoubleTensor got = *back->predict({input}).at(0);
        ASSERT_EQ(got.getShape(), expected.getShape());
        for (int i = 0; i < got.size(); ++i)
          EXPECT_NEAR(got.data()[i], expected.data()[i], 1e-9) << i;
      }
      decrypted.insert(mode.name);
    }
  }
  // The image-to-column, the interleaved and the regular packings all took part.
  for (const string mode : {"conv_image_to_col", "conv_inter_ext_size_plan_5D", "regular_5D"})
    EXPECT_EQ(decrypted.count(mode), 1u) << mode;
}
