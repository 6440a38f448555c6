/*
 * Checks that one factory call yields a k-means, AML or ARIMA model depending on the settings and
 * files passed; a non-null downcast proves the type.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/PlainModel.h"
#include "ai/aml/AmlPlain.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/kmeans/KMeansPlain.h"

using namespace std;
using namespace ulvarix;

// The try-all factory tells the classical models apart by their hyper-parameters and files.
TEST(ClassicalModelFactoryTest, PicksTheModelTheSettingsDescribe)
{
  // Builds a new stream per call, since reading uses a stream up.
  auto csv = [](const string& text) { return vector<shared_ptr<istream>>{make_shared<istringstream>(text)}; };
  PlainModelHyperParams plain;
  EXPECT_NE(dynamic_pointer_cast<KMeansPlain>(PlainModel::create(plain, csv("1,2\n3,4\n"), {"c.csv"})), nullptr);

  PlainModelHyperParams aml;
  aml.trainable = true;
  aml.numAccounts = 2;
  EXPECT_NE(dynamic_pointer_cast<AmlPlain>(PlainModel::create(aml, csv("0,1,5\n"), {"t.csv"})), nullptr);

  // ARIMA is described by its hyper-parameters alone, so no file is passed.
  PlainModelHyperParams arima;
  arima.numValuesUsedForPrediction = 4;
  arima.mu = 0;
  arima.theta1 = 0.1;
  arima.phi = {0.5};
  EXPECT_NE(dynamic_pointer_cast<ArimaPlain>(PlainModel::create(arima)), nullptr);
}
