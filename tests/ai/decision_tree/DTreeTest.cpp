/*
 * Checks that the encrypted decision tree gives the results of its plain counterpart, running on a
 * mock-up HE context. A plain tree is loaded, its empty encrypted model is created and filled by
 * encodeEncrypt, samples go through the model's own encoder, and the decoded output is compared
 * with the plain prediction within a small tolerance. Further cases cover refused layouts, missing
 * inputs, saving and loading, trees that are a single leaf, and trees built straight from a JSON
 * file, where the caller brings the evaluator.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ai/EncryptedPredict.h"
#include "ai/ModelIoEncoder.h"
#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeFixtures.h"
#include "ai/decision_tree/DTreeNodeEvaluator.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::dtree_fixtures;

namespace {

class DTreeTest : public ::testing::Test
{
protected:
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 60, 40, 10);
  shared_ptr<MockupContext> he = make_shared<MockupContext>();

  // The fixture is created anew for each test, so each one starts with its own freshly initialised
  // context and nothing carries over.
  void SetUp() override { he->init(req); }

  shared_ptr<DTreePlain> plain()
  {
    PlainModelHyperParams hp;
    hp.storeThresholds = true;
    hp.gRep = 4;
    hp.fRep = 2;
    auto t = make_shared<DTreePlain>();
    t->init(hp, {make_shared<istringstream>(treeJson())}, {"tree.json"});
    return t;
  }

  // getEmptyHeModel gives a model without content, and encodeEncrypt fills it from the same plain
  // tree. The layout is a parameter so that tests can pass shapes the model must refuse; the
  // default puts 16 samples in one tile.
  shared_ptr<DTree> encrypted(const DTreePlain& p, const TTShape& layout = TTShape({16, 1}))
  {
    auto model = dynamic_pointer_cast<DTree>(p.getEmptyHeModel(*he));
    model->encodeEncrypt(p, HeProfile::createForTest(req, layout, "DEFAULT", 0, true, false, NONE, false, "SEAL_CKKS"));
    return model;
  }

  static shared_ptr<DoubleTensor> samples(int n)
  {
    auto x = make_shared<DoubleTensor>(vector<int>{n, 3});
    for (int r = 0; r < n; ++r) {
      // x0 repeats after 4 rows and x2 after 5, so the rows mix the branches. Row 3 gives x0 = 0.9
      // and x2 = 1.5, exactly the second threshold, so a tie is covered too. Column 1 holds large
      // values that no split reads.
      x->at(r, 0) = (r % 4) * 0.3;
      x->at(r, 1) = 100 + r;
      x->at(r, 2) = (r % 5) * 0.5;
    }
    return x;
  }

  shared_ptr<const DoubleTensor> predict(const DTree& model, shared_ptr<const DoubleTensor> x)
  {
    return predictByBatches(*he, model, *model.createModelIoEncoder(), x);
  }
};

} // namespace

TEST_F(DTreeTest, PredictsLikeThePlainTree)
{
  auto p = plain();
  auto model = encrypted(*p);
  EXPECT_EQ(model->getUsedFeatures(), set<int>({0, 2}));
  EXPECT_EQ(model->getLeaves().size(), 3u);
  EXPECT_EQ(model->getAllNodes().size(), 2u);
  EXPECT_EQ(model->getMaxDepth(), 2);
  int leafTiles = 0;
  for (auto& e : model->getUsedTiles())
    leafTiles += e.second;
  EXPECT_EQ(leafTiles, 3);

  // 17 samples: two batch tiles of 16 slots.
  auto x = samples(17);
  auto out = predict(*model, x);
  auto expected = p->predict({x})[0];
  ASSERT_EQ(out->getShape(), vector<int>({17, 1}));
  // The leaves hold 0.25, 0.5 and 1.0, so 0.02 leaves room for approximation error and still tells
  // any two of them apart.
  for (int r = 0; r < 17; ++r)
    EXPECT_NEAR(out->at(r, 0), expected->at(r, 0), 0.02) << r;
}

TEST_F(DTreeTest, InputsAndLayouts)
{
  auto p = plain();
  EXPECT_THROW(encrypted(*p, TTShape({16, 2})), invalid_argument);
  EXPECT_THROW(encrypted(*p, TTShape({16, 1, 1})), invalid_argument);

  auto model = encrypted(*p);
  map<string, CTile> inputs;
  DoubleTensor x({4, 3});
  model->encodeEncryptInput(inputs, x);
  // There is one input per feature, the unused column 1 included.
  EXPECT_EQ(inputs.size(), 3u);
  // A split reads x2, so its absence has to be reported by name.
  inputs.erase("x2");
  CTile out(*he);
  try {
    model->predict(out, inputs, model->getEvaluator());
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_STREQ(e.what(), "DTree: Classification failed because value of the variable: x2 is not found in the "
                           "given input.");
  }

  // The client encoder keeps only the used columns, mapped.
  auto encoder = dynamic_pointer_cast<XGBoostIoEncoderImpl>(model->createIoEncoderImpl());
  auto wide = samples(3);
  // With true the values pass through unchanged: feature 2 moves to column 1, since features 0 and
  // 2 are the ones kept. With false, below, they are mapped as well, and x0 = 0 becomes 0.25.
  auto kept = encoder->preprocess({wide}, true)[0];
  ASSERT_EQ(kept->getShape(), vector<int>({3, 2}));
  EXPECT_EQ(kept->at(2, 1), wide->at(2, 2));
  auto mapped = encoder->preprocess({wide}, false)[0];
  EXPECT_DOUBLE_EQ(mapped->at(0, 0), 0.25);
}

TEST_F(DTreeTest, SaveAndLoad)
{
  auto p = plain();
  auto model = encrypted(*p);
  stringstream buf;
  model->save(buf);
  auto loaded = loadSaveableAs<DTree>(*he, buf);
  EXPECT_EQ(loaded->getUsedFeatures(), model->getUsedFeatures());
  EXPECT_EQ(loaded->getLeaves().size(), 3u);
  try {
    // A loaded tree cannot build the client encoder, so the encoder used below comes from the
    // original model.
    loaded->createIoEncoderImpl();
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_NE(string(e.what()).find("loaded from a buffer"), string::npos);
  }
  // Prediction still works on client-encoded inputs.
  auto x = samples(5);
  auto encoder = model->createModelIoEncoder();
  EncryptedData in(*he);
  encoder->encodeEncrypt(in, {x});
  // Five samples fit in one batch of 16, so batch 0 is the whole input. predictImpl returns bare
  // items, which are put back into a batch and an EncryptedData for the encoder to decode.
  auto res = loaded->predictImpl(in.getBatch(0).getItems());
  EncryptedData out(*he);
  EncryptedBatch batch(*he);
  batch.addItems(res);
  out.addBatch(batch);
  auto decoded = encoder->decryptDecodeOutput(out);
  auto expected = p->predict({x})[0];
  for (int r = 0; r < 5; ++r)
    EXPECT_NEAR(decoded->at(r, 0), expected->at(r, 0), 0.02) << r;

  stringstream truncated(buf.str().substr(0, buf.str().size() - 10));
  EXPECT_ANY_THROW(loadSaveableAs<DTree>(*he, truncated));
}

TEST_F(DTreeTest, SingleLeafTree)
{
  const string json = R"({"n_features_": 2, "tree_": {"node_count": 1, "max_depth": 0,
    "nodes": [[-1, -1, -2, -2.0]], "values": [[[1.0, 3.0]]]}})";
  auto p = make_shared<DTreePlain>();
  p->init(PlainModelHyperParams(), {make_shared<istringstream>(json)}, {"t.json"});
  auto model = dynamic_pointer_cast<DTree>(p->getEmptyHeModel(*he));
  model->encodeEncrypt(*p, HeProfile::createForTest(req, TTShape({16, 1}), "DEFAULT", 0, true, false, NONE, false,
                                                    "SEAL_CKKS"));
  EXPECT_TRUE(model->getLeaves().empty());
  EXPECT_TRUE(model->getAllNodes().empty());
  CTile replaced(*he);
  // Starting from 5.0 shows that predict overwrites the output rather than adding to it. No inputs
  // are passed, as no feature is read.
  Encoder(*he).encodeEncrypt(replaced, 5.0);
  model->predict(replaced, {}, model->getEvaluator());
  EXPECT_NEAR(Encoder(*he).decryptDecodeDouble(replaced)[0], 0.75, 1e-9);

  // Built straight from the file, the leaf holds -1 everywhere and replaces the output.
  string path = FileUtils::createUniqueTempDir() + "/leaf.json";
  {
    ofstream f(path);
    f << json;
  }
  DTree fromFile(*he);
  fromFile.initFromJsonFile(path);
  EXPECT_TRUE(fromFile.getLeaves().empty());
  EXPECT_TRUE(fromFile.getAllNodes().empty());
  CTile out(*he);
  Encoder(*he).encodeEncrypt(out, 5.0);
  fromFile.predict(out, {}, make_shared<DTreeDefaultEvaluator>(*he, 10, 4, 1));
  EXPECT_NEAR(Encoder(*he).decryptDecodeDouble(out)[0], -1, 1e-9);
}

TEST_F(DTreeTest, FromJsonFileWithCallerEvaluator)
{
  string path = FileUtils::createUniqueTempDir() + "/tree.json";
  {
    ofstream f(path);
    f << treeJson();
  }
  DTree tree(*he);
  tree.initFromJsonFile(path);
  EXPECT_EQ(tree.getAllNodes().size(), 2u);
  DoubleTensor x({3, 3});
  // Rows 0 and 1 go left at the root, while row 2, with x0 = 0.8 and x2 = 2, goes right twice, so
  // two different leaves are reached. Column 1 stays unset.
  for (int r = 0; r < 3; ++r) {
    x.at(r, 0) = r * 0.4;
    x.at(r, 2) = r * 1.0;
  }
  map<string, CTile> inputs;
  tree.encodeEncryptInput(inputs, x);
  CTile out(*he);
  tree.predict(out, inputs, make_shared<DTreeDefaultEvaluator>(*he, 10, 5, 2));
  // Every leaf holds -1, so every sample gets -1 whatever leaf it reaches.
  vector<double> res = Encoder(*he).decryptDecodeDouble(out);
  for (int r = 0; r < 3; ++r)
    EXPECT_NEAR(res[r], -1, 0.05) << r;
}
