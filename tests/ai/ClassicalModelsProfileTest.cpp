/*
 * Builds small classical models from inline JSON and checks two things: that a profile chosen by
 * the optimiser can initialise the encrypted model, and that the factory recognises the model type
 * from the file. The profile is chosen for a real context, but the encrypted model is then built
 * on a mockup with the same configuration.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/HeModel.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/HeRunRequirements.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"

using namespace std;
using namespace ulvarix;

namespace {

// The optimiser's profile must initialise the model it was chosen for.
void expectProfileInitialises(const PlainModel& plain)
{
  // The skip returns from this helper only, not from the calling test, so callers invoke it as
  // their last step.
  if (!HeContext::isRegisteredHeContext("SEAL_CKKS"))
    GTEST_SKIP() << "no SEAL context in this build";
  HeRunRequirements req;
  req.optimizeForBatchSize(16);
  stringstream out;
  // The stream collects the optimiser's output, which is shown if no profile is found.
  optional<HeProfile> p = HeProfileOptimizer(plain, req).getOptimizedProfile(false, out);
  ASSERT_TRUE(p.has_value()) << out.str();
  // The mockup twin of the chosen context (the mockup accepts no security level).
  HeConfigRequirement conf = p->getHeConfigRequirement();
  conf.securityLevel = 0;
  MockupContext he;
  he.init(conf);
  shared_ptr<HeModel> model = plain.getEmptyHeModel(he);
  model->encodeEncrypt(plain, *p);
  EXPECT_TRUE(model->isInitialized());
  EXPECT_FALSE(model->getUsedTiles().empty());
}

} // namespace

TEST(ClassicalModelsProfileTest, LogisticRegression)
{
  auto plain = make_shared<LogisticRegressionPlain>();
  plain->init(PlainModelHyperParams(),
              {make_shared<istringstream>(R"({"coef_": [[0.5, -1, 2]], "intercept_": [0.1]})")}, {"lr.json"});
  expectProfileInitialises(*plain);
}

TEST(ClassicalModelsProfileTest, DecisionTree)
{
  // A root that splits on feature 1 at 0.5, with nodes 1 and 2 as its leaves; -1 marks a missing
  // child.
  auto plain = make_shared<DTreePlain>();
  plain->init(PlainModelHyperParams(), {make_shared<istringstream>(R"({"n_features_": 2, "tree_": {"node_count": 3,
    "max_depth": 1, "nodes": [[1, 2, 1, 0.5], [-1, -1, -2, -2], [-1, -1, -2, -2]],
    "values": [[[2, 2]], [[2, 0]], [[0, 2]]]}})")},
              {"tree.json"});
  expectProfileInitialises(*plain);
}

TEST(ClassicalModelsProfileTest, FactoryPicksTheModelType)
{
  // The hyper-parameters are defaults and the names all end in .json, so the content has to
  // decide: coef_ here, tree_ and learner below.
  auto lr = PlainModel::create(PlainModelHyperParams(),
                               {make_shared<istringstream>(R"({"coef_": [[1, 2]], "intercept_": [0]})")}, {"m.json"});
  EXPECT_EQ(lr->getClassNameImpl(), "LogisticRegressionPlain");
  // The smallest tree possible: the root is itself a leaf, at depth 0.
  auto tree = PlainModel::create(PlainModelHyperParams(), {make_shared<istringstream>(R"({"n_features_": 1,
    "tree_": {"node_count": 1, "max_depth": 0, "nodes": [[-1, -1, -2, -2]], "values": [[[1, 1]]]}})")},
                                 {"t.json"});
  EXPECT_EQ(tree->getClassNameImpl(), "DTreePlain");
  auto booster = PlainModel::create(PlainModelHyperParams(), {make_shared<istringstream>(
                                                                 R"({"learner": {"gradient_booster": {"model": {
    "trees": [{"left_children": [-1], "right_children": [-1], "split_indices": [0], "split_conditions": [0.5],
    "tree_param": {"num_feature": "2"}}], "tree_info": [0]}}}})")},
                                    {"b.json"});
  EXPECT_EQ(booster->getClassNameImpl(), "XGBoostPlain");
}
