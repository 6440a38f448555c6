/*
 * Checks nearest-centroid clustering: the plain model's loading and predictions, then the
 * encrypted model against them. Centroids come from CSV text, a random draw or a direct call, and
 * a prediction gives the index of the nearest one for each sample. The encrypted cases encode the
 * same plain model, pass samples through the model's encoder, and demand the exact indexes after
 * decoding. Saving is checked both for ordinary models, which keep their centroids, and for
 * circuit-optimised ones, which come back without them.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ai/FakeHeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/OwnTempDir.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansIoEncoderImpl.h"
#include "ai/kmeans/KMeansPlain.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/LoadUtils.h"
#include "math/CTileTensor.h"
#include "math/EncryptedData.h"
#include "math/PTileTensor.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

// One CSV row is one centroid and one column is one feature. init checks the extension of name, so
// the default ends in .csv.
shared_ptr<KMeansPlain> fromCsv(const string& csv, const string& name = "c.csv",
                                PlainModelHyperParams hp = PlainModelHyperParams())
{
  auto m = make_shared<KMeansPlain>();
  m->init(hp, {make_shared<istringstream>(csv)}, {name});
  return m;
}

shared_ptr<DoubleTensor> samples(const vector<vector<double>>& rows)
{
  // The width is taken from the first row; at(0) throws when there are no rows.
  auto t = make_shared<DoubleTensor>(vector<int>{static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size())});
  t->init(rows);
  return t;
}

vector<double> predicted(const PlainModel& m, const shared_ptr<DoubleTensor>& in)
{
  return m.predict({in}).at(0)->getFlattened(false);
}

} // namespace

TEST(KMeansPlainTest, CentroidsFromCsvAndNearest)
{
  // The quoted 4 must be read as a number like the others.
  auto m = fromCsv("0,0\n4,0\n0,\"4\"\n");
  EXPECT_EQ(m->getNumCenters(), 3);
  EXPECT_EQ(m->getNumFeatures(), 2);
  // Held as features by centroids by 1, the transpose of the CSV: at(0, 1, 0) is feature 0 of the
  // second row, which is 4.
  EXPECT_EQ(m->getCentroids().getShape(), vector<int>({2, 3, 1}));
  EXPECT_EQ(m->getCentroids().at(0, 1, 0), 4);
  // (2, 0) lies between centroids 0 and 1: the lower index wins.
  auto in = samples({{3.5, 0.2}, {0.1, 3}, {2, 0}, {-1, -1}});
  // In squared distance, (3.5, 0.2) is 0.25 + 0.04 = 0.29 from (4, 0), giving 1, and (0.1, 3) is
  // 1.01 from (0, 4) but 9.01 from the origin, giving 2.
  EXPECT_EQ(predicted(*m, in), vector<double>({1, 2, 0, 0}));
  EXPECT_EQ(errorOf([&] { m->predictImpl({samples({{1, 2, 3}})}); }),
            "KMeansPlain expects inputs of shape [batch,2]Received tensor with shape " +
                DoubleTensor(vector<int>{1, 3}).getShapeAsString());
  auto wrong = make_shared<DoubleTensor>(vector<int>{5, 4});
  // The model has three features and the input four columns; the message must carry the shape
  // received.
  EXPECT_NE(errorOf([&] { fromCsv("1,2,3\n")->predictImpl({wrong}); }).find(wrong->getShapeAsString()), string::npos);
  EXPECT_NE(errorOf([&] { m->predictImpl({make_shared<DoubleTensor>(vector<int>{2, 2, 1})}); })
                .find("KMeansPlain expects a two dimension input tensor."),
            string::npos);
}

TEST(KMeansPlainTest, InitialisationErrors)
{
  EXPECT_EQ(errorOf([] { fromCsv("1,2\n", "c.json"); }), "KMeans initialization: expecting CSV file/stream, .json given");
  auto m = make_shared<KMeansPlain>();
  EXPECT_EQ(errorOf([&] {
              m->init(PlainModelHyperParams(), {make_shared<istringstream>("1"), make_shared<istringstream>("2")},
                      {"a.csv", "b.csv"});
            }),
            "KMeans initialization takes no more than one file/stream, 2 were given");
  PlainModelHyperParams sized;
  sized.numCenters = 2;
  EXPECT_EQ(errorOf([&] { fromCsv("1,2\n", "c.csv", sized); }),
            "KMeans centroids loaded from a CSV file set their own shape: leave number_of_features and num_centers "
            "unset (-1) and init_random_weights False");
  PlainModelHyperParams train;
  train.trainable = true;
  EXPECT_EQ(errorOf([&] { fromCsv("1,2\n", "c.csv", train); }),
            "KMeans models are not trained here: load centroids from a CSV file, or set init_random_weights, leaving "
            "trainable False");
  EXPECT_EQ(errorOf([] { KMeansPlain().init(PlainModelHyperParams(), {}, {}); }),
            "KMeans without a centroids file draws random centroids: set init_random_weights, and number_of_features "
            "and num_centers to 1 or more (they are -1 and -1)");
  // Rows of different lengths cannot form a matrix of centroids.
  EXPECT_THROW(fromCsv("1,2\n3\n"), runtime_error);
}

TEST(KMeansPlainTest, RandomAndSetCentroids)
{
  PlainModelHyperParams hp;
  hp.numCenters = 4;
  hp.numberOfFeatures = 3;
  hp.initRandomWeights = true;
  KMeansPlain a, b;
  a.init(hp, {}, {});
  b.init(hp, {}, {});
  EXPECT_EQ(a.getCentroids().getShape(), vector<int>({3, 4, 1}));
  // The draw is repeatable: two models with the same settings hold the same 12 numbers.
  EXPECT_EQ(a.getCentroids().getFlattened(false), b.getCentroids().getFlattened(false));
  // A sparse rate of 1 leaves no centroid value other than zero.
  hp.sparseRate = 1;
  KMeansPlain zero;
  zero.init(hp, {}, {});
  EXPECT_EQ(zero.getCentroids().maxAbs(), 0);

  KMeansPlain set;
  // Rows are centroids here, as in the CSV. (9, 9) is 2 from (10, 10) in squared distance and 162
  // from the origin, so it gets index 1.
  set.setCentroids(*samples({{0, 0}, {10, 10}}));
  EXPECT_EQ(predicted(set, samples({{9, 9}, {1, 0}})), vector<double>({1, 0}));
  // Centroids can be set once; the model then counts as initialised and refuses another set.
  EXPECT_NE(errorOf([&] { set.setCentroids(*samples({{1, 1}})); }).find("has already been initialized"),
            string::npos);
  EXPECT_NE(errorOf([] { KMeansPlain().setCentroids(DoubleTensor(vector<int>{2})); }).find("two-dimensional array"),
            string::npos);
}

namespace {

// The default tile holds 2 features by 2 centroids by 4 samples, in the order of the plain
// centroids' dimensions. The three centroids used in the tests therefore need two tiles along the
// second dimension.
HeProfile kmeansProfile(const HeConfigRequirement& req, bool encrypted, TTShape layout = TTShape({2, 2, 4}))
{
  return HeProfile::createForTest(req, layout, "DEFAULT", 2, encrypted, false, NONE, false, "SEAL_CKKS");
}

vector<double> runEncrypted(const HeContext& he, KMeans& model, const shared_ptr<DoubleTensor>& in)
{
  ModelIoEncoder encoder(model);
  EncryptedData data(he);
  encoder.encodeEncrypt(data, {in});
  EncryptedData outputs(he);
  // Runs predictImpl batch by batch and adds the outputs in input order, so the decoded rows line
  // up with the samples.
  for (size_t i = 0; i < data.getNumBatches(); ++i) {
    EncryptedBatch out(he);
    for (const auto& t : model.predictImpl(data.getBatch(i).getItems()))
      out.addItem(t);
    outputs.addBatch(out);
  }
  return encoder.decryptDecodeOutput(outputs)->getFlattened(false);
}

} // namespace

TEST(KMeansTest, EncryptedMatchesPlainInBothModes)
{
  auto req = fake::requirement();
  auto he = fake::mockup(req);
  auto plain = fromCsv("0,0\n4,0\n0,4\n");
  // Six samples over two batches of four; (2, 0) is a tie going to the lower index.
  auto in = samples({{3.5, 0.2}, {0.1, 3}, {2, 0}, {-1, -1}, {4, 1}, {1, 1}});
  vector<double> expected = predicted(*plain, in);
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted);
    KMeans model(*he);
    if (encrypted)
      model.encodeEncrypt(*plain, kmeansProfile(req, true));
    else
      model.encode(*plain, kmeansProfile(req, false));
    // The cast tells how the centroids are held: it gives a CTileTensor when they are encrypted
    // and null when they are not.
    EXPECT_EQ(dynamic_cast<const CTileTensor*>(model.getCentroids().get()) != nullptr, encrypted);
    // The comparison is exact, so the decoded values must be whole indexes. Four samples fill the
    // first batch and two go into the second.
    EXPECT_EQ(runEncrypted(*he, model, in), expected);
    auto used = model.getUsedTiles();
    // A single entry means that all centroid tiles sit at one chain index.
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used.begin()->first, model.getCentroids()->getChainIndex());
    EXPECT_EQ(errorOf([&] { model.fitImpl({}); }), "Fit is not supported for KMeans model");
  }
}

TEST(KMeansTest, LayoutChecksAndSaving)
{
  auto req = fake::requirement();
  auto he = fake::mockup(req);
  auto plain = fromCsv("0,0\n4,0\n0,4\n");
  EXPECT_EQ(errorOf([&] { KMeans(*he).validateTileLayout(TTShape({4, 4})); }),
            "A 3-dimensional shape is expected, while the received shape has 2 dimensions.");
  // A layout whose original sizes are already set counts as complete and is refused: the profile's
  // layout has to leave them open.
  TTShape complete({2, 2, 4});
  complete.setOriginalSizes({2, 2, 4});
  EXPECT_EQ(errorOf([&] { KMeans(*he).encodeEncrypt(*plain, kmeansProfile(req, true, complete)); }),
            "Tile layout is expected to be incomplete");
  // A plain model of another type is refused with bad_cast.
  EXPECT_THROW(KMeans(*he).encodeEncrypt(*fake::plainModel(), kmeansProfile(req, true)), bad_cast);

  for (bool encrypted : {true, false}) {
    KMeans model(*he);
    if (encrypted)
      model.encodeEncrypt(*plain, kmeansProfile(req, true));
    else
      model.encode(*plain, kmeansProfile(req, false));
    stringstream ss;
    model.save(ss);
    auto loaded = loadSaveableAs<KMeans>(*he, ss, "KMeans");
    EXPECT_EQ(loaded->getNumFeatures(), 2);
    EXPECT_EQ(loaded->getNumCenters(), 3);
    EXPECT_EQ(loaded->getCentroids()->isEncrypted(), encrypted);
    EXPECT_EQ(loaded->getCentroids()->getShape().getOriginalSizes(false),
              model.getCentroids()->getShape().getOriginalSizes(false));
    stringstream es;
    model.createIoEncoderImpl()->save(es);
    auto encoder = loadSaveableAs<KMeansIoEncoderImpl>(*he, es, "KMeansIoEncoderImpl");
    EXPECT_EQ(encoder->getInputsHeTensorMetadata().size(), 1u);
    // An encrypted model keeps nothing computed from its centroids, neither in memory nor saved, and its encoder
    // none either; a plain model keeps them for its encoder's distance check.
    const vector<double> centroids = encrypted ? vector<double>() : vector<double>({0, 0, 4, 0, 0, 4});
    EXPECT_EQ(model.getDistanceBounds().centroids, centroids);
    EXPECT_EQ(loaded->getDistanceBounds().centroids, centroids);
    // These are the highest values of each feature over the centroids, 4 in both columns.
    EXPECT_EQ(loaded->getDistanceBounds().featureHighs, encrypted ? vector<double>() : vector<double>({4, 4}));
    stringstream without;
    // An encoder made from the loaded model must save to the same bytes as one from the original,
    // so a field lost in the round trip would show here.
    loaded->createIoEncoderImpl()->save(without);
    EXPECT_EQ(without.str(), es.str());
    loadSaveableAs<KMeansIoEncoderImpl>(*he, without, "KMeansIoEncoderImpl");
    // The loaded model runs like the saved one.
    auto in = samples({{3.5, 0.2}, {0.1, 3}, {2, 0}});
    EXPECT_EQ(runEncrypted(*he, *loaded, in), predicted(*plain, in));
  }
}

TEST(KMeansTest, PredictDirectlyAndAsCircuit)
{
  // Declared first, so it is destroyed after the context and the models that follow.
  OwnTempDir tempDir("kmeans");
  auto req = fake::requirement();
  auto he = fake::mockup(req);
  auto plain = fromCsv("0,0\n4,0\n0,4\n");
  auto in = samples({{3.5, 0.2}, {0.1, 3}, {-1, -1}});
  vector<double> expected = predicted(*plain, in);
  // Both ways must give the same indexes, so the expected values are computed once, outside the
  // loop.
  for (bool circuit : {false, true}) {
    SCOPED_TRACE(circuit);
    HeProfile profile = kmeansProfile(req, true);
    profile.circuitOptimization = circuit;
    profile.circuitNumThreads = 1;
    KMeans model(*he);
    model.encodeEncrypt(*plain, profile);
    auto encoder = model.createModelIoEncoder();
    EncryptedData data(*he);
    encoder->encodeEncrypt(data, {in});
    EncryptedData outputs(*he);
    // predict takes the whole EncryptedData, where runEncrypted calls predictImpl batch by batch.
    model.predict(outputs, data);
    EXPECT_EQ(encoder->decryptDecodeOutput(outputs)->getFlattened(false), expected);
  }
}

TEST(KMeansTest, CircuitOptimisedModelSavesAndLoads)
{
  OwnTempDir tempDir("kmeans_circuit_save");
  auto req = fake::requirement();
  auto he = fake::mockup(req);
  auto plain = fromCsv("0,0\n4,0\n0,4\n");
  auto in = samples({{3.5, 0.2}, {0.1, 3}, {-1, -1}});
  HeProfile profile = kmeansProfile(req, true);
  profile.circuitOptimization = true;
  profile.circuitNumThreads = 1;
  KMeans model(*he);
  model.encodeEncrypt(*plain, profile);
  stringstream ss;
  model.save(ss);
  auto loaded = loadSaveableAs<KMeans>(*he, ss, "KMeans");
  // The whole body was read: nothing is left in the stream.
  EXPECT_EQ(ss.peek(), char_traits<char>::eof());
  // After such a load the centroids are null and the prediction below runs without them, so code
  // that calls getCentroids has to allow for it.
  EXPECT_EQ(loaded->getCentroids(), nullptr);
  EXPECT_TRUE(loaded->getProfile().getCircuitOptimization());

  auto encoder = loaded->createModelIoEncoder();
  EncryptedData data(*he);
  encoder->encodeEncrypt(data, {in});
  EncryptedData outputs(*he);
  loaded->predict(outputs, data);
  EXPECT_EQ(encoder->decryptDecodeOutput(outputs)->getFlattened(false), predicted(*plain, in));

  // A model not yet initialised still cannot be saved.
  stringstream empty;
  EXPECT_EQ(errorOf([&] { KMeans(*he).save(empty); }),
            "KMeans has not been initialized yet. Initialization is done by calling encode or encodeEncrypt methods.");
}
