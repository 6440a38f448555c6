/*
 * Checks boosted tree ensembles, first the plain model and then the encrypted one against it. The
 * booster JSON is built in memory, and a prediction adds up, class by class, the leaf values its
 * trees give. The encrypted model is tried in memory, after a save and load, and with its trees
 * kept in a storage directory from which a second model predicts. The storage cases also edit
 * saved bytes and recompute the checksum, so that the checks on tree names and class indexes are
 * reached instead of a checksum failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "ai/EncryptedPredict.h"
#include "ai/ModelIoEncoder.h"
#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/TestUtils.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

// Three trees over 4 features: class 0 holds two trees (both split x1 at 0.5), class 2 one
// (splits x3 at 2); class 1 gets a tree that is a single leaf.
string boosterJson(const string& treeInfo = "[0, 0, 2, 1]")
{
  // Builds a root with two leaves. split_conditions holds the threshold at index 0 and the leaf
  // values at 1 and 2, so thr, l and r share one array. The first call, with 0.5, 0.5 and -0.25,
  // gives 0.5 when x1 < 0.5 and -0.25 otherwise.
  auto tree = [](const string& feature, const string& thr, const string& l, const string& r) {
    return R"({"left_children": [1, -1, -1], "right_children": [2, -1, -1], "split_indices": [)" + feature +
           R"(, 0, 0], "split_conditions": [)" + thr + ", " + l + ", " + r +
           R"(], "tree_param": {"num_feature": "4", "num_nodes": "3"}})";
  };
  // Node 0 has no children here, so its split_conditions entry is the value of the leaf, 0.125.
  string leaf = R"({"left_children": [-1], "right_children": [-1], "split_indices": [0],
    "split_conditions": [0.125], "tree_param": {"num_feature": "4"}})";
  // tree_info gives the class of the tree at the same position: the default sends the single leaf,
  // listed last, to class 1.
  return R"({"learner": {"gradient_booster": {"model": {"trees": [)" + tree("1", "0.5", "0.5", "-0.25") + ", " +
         tree("1", "0.5", "0.25", "1.5") + ", " + tree("3", "2.0", "-1.0", "2.0") + ", " + leaf +
         R"(], "tree_info": )" + treeInfo + "}}}}";
}

shared_ptr<XGBoostPlain> loadPlain(PlainModelHyperParams hp = PlainModelHyperParams(),
                                   const string& json = boosterJson(), const string& name = "model.json")
{
  auto m = make_shared<XGBoostPlain>();
  m->init(hp, {make_shared<istringstream>(json)}, {name});
  return m;
}

shared_ptr<DoubleTensor> samples(int n)
{
  auto x = make_shared<DoubleTensor>(vector<int>{n, 4});
  for (int r = 0; r < n; ++r) {
    // Columns 0 and 2 are read by no split and hold constants far from the thresholds. x1 takes 0,
    // 0.4 and 0.8, and x3 takes 0, 0.9, 1.8 and 2.7; with periods of 3 and 4, twelve rows go
    // through all their pairs.
    x->at(r, 0) = 50;
    x->at(r, 1) = (r % 3) * 0.4;
    x->at(r, 2) = -7;
    x->at(r, 3) = (r % 4) * 0.9;
  }
  return x;
}

} // namespace

TEST(XGBoostPlainTest, SumsLeafValuesPerClass)
{
  auto m = loadPlain();
  EXPECT_EQ(m->getNumClasses(), 3);
  EXPECT_EQ(m->getUsedFeatures(), set<int>({1, 3}));
  EXPECT_EQ(m->getNumInternalNodes(), 3);
  auto x = samples(4);
  auto out = m->predict({x})[0];
  ASSERT_EQ(out->getShape(), vector<int>({4, 3}));
  for (int r = 0; r < 4; ++r) {
    double x1 = x->at(r, 1), x3 = x->at(r, 3);
    // Class 0 adds its two trees: 0.5 + 0.25 = 0.75 below the threshold and -0.25 + 1.5 = 1.25
    // from it upwards.
    EXPECT_DOUBLE_EQ(out->at(r, 0), x1 < 0.5 ? 0.75 : 1.25) << r;
    EXPECT_DOUBLE_EQ(out->at(r, 1), 0.125);
    EXPECT_DOUBLE_EQ(out->at(r, 2), x3 < 2.0 ? -1.0 : 2.0);
  }
  // The split shared by the two trees of class 0 gets a code.
  EXPECT_EQ(m->trees[0][0]->getNodeCode(0), "N0");
  EXPECT_EQ(m->trees[0][1]->getNodeCode(0), "N0");
  // The x3 split occurs in one tree, so there is nothing to share and it has no code.
  EXPECT_EQ(m->trees[2][0]->getNodeCode(0), "");

  // A gap in the classes leaves an empty class with a zero column.
  auto gap = loadPlain(PlainModelHyperParams(), boosterJson("[0, 0, 2, 2]"));
  auto gapOut = gap->predict({x})[0];
  EXPECT_EQ(gapOut->at(0, 1), 0);
  // So does a gap at class 0 (it stopped at an internal assertion).
  auto first = loadPlain(PlainModelHyperParams(), boosterJson("[1, 1, 2, 1]"));
  auto firstOut = first->predict({x})[0];
  for (int r = 0; r < 4; ++r)
    EXPECT_EQ(firstOut->at(r, 0), 0) << r;
  // The empty first class must not hide the features used by the later ones.
  EXPECT_EQ(first->getUsedFeatures(), set<int>({1, 3}));
}

TEST(XGBoostPlainTest, RefusesBadInput)
{
  try {
    loadPlain(PlainModelHyperParams(), boosterJson(), "model.JSON");
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_STREQ(e.what(), "XGBoost initialization: expecting JSON file/stream, .JSON given");
  }
  XGBoostPlain none;
  EXPECT_THROW(none.init(PlainModelHyperParams(), {}, {}), invalid_argument);
  PlainModelHyperParams trainable;
  trainable.trainable = true;
  try {
    loadPlain(trainable);
    FAIL();
  } catch (const invalid_argument& e) {
    EXPECT_STREQ(e.what(), "XGBoost models are loaded from a saved tree, not trained: set trainable to False");
  }
  EXPECT_THROW(loadPlain(PlainModelHyperParams(), R"({"n_features_": 3})"), runtime_error);
  EXPECT_THROW(loadPlain(PlainModelHyperParams(), boosterJson("[0, 0]")), invalid_argument);
  EXPECT_THROW(loadPlain(PlainModelHyperParams(), boosterJson("[0, -1, 0, 0]")), invalid_argument);
  string badChild = boosterJson();
  // The first match is right_children of the first tree, so node 7 is named as a child in a tree
  // of three nodes. 11 is the length of the replaced text.
  badChild.replace(badChild.find("[2, -1, -1]"), 11, "[7, -1, -1]");
  EXPECT_THROW(loadPlain(PlainModelHyperParams(), badChild), invalid_argument);
  // Without trees the loader stopped at an internal assertion.
  EXPECT_EQ(errorOf([] {
              loadPlain(PlainModelHyperParams(), R"({"learner": {"gradient_booster": {"model": {"trees": [],
                "tree_info": []}}}})");
            }),
            "XGBoost model: \"trees\" holds no trees");
}

class XGBoostTest : public ::testing::Test
{
protected:
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 60, 40, 10);
  shared_ptr<MockupContext> he = make_shared<MockupContext>();

  void SetUp() override { he->init(req); }

  HeProfile profile() const
  {
    return HeProfile::createForTest(req, TTShape({16, 1}), "DEFAULT", 0, true, false, NONE, false, "SEAL_CKKS");
  }

  shared_ptr<XGBoostPlain> plain() const
  {
    PlainModelHyperParams hp;
    hp.storeThresholds = true;
    hp.gRep = 4;
    hp.fRep = 2;
    return loadPlain(hp);
  }

  shared_ptr<const DoubleTensor> predict(const XGBoost& model, const ModelIoEncoder& encoder,
                                         shared_ptr<const DoubleTensor> x) const
  {
    return predictByBatches(*he, model, encoder, x);
  }

  static void expectNear(const DoubleTensor& actual, const DoubleTensor& expected, double eps)
  {
    // On a mismatch this returns from the helper, which keeps the loop from indexing e past its
    // end; the calling test goes on.
    ASSERT_EQ(actual.getShape(), expected.getShape());
    vector<double> a = actual.getFlattened(true), e = expected.getFlattened(true);
    for (size_t i = 0; i < a.size(); ++i)
      EXPECT_NEAR(a[i], e[i], eps) << i;
  }
};

TEST_F(XGBoostTest, PredictsLikeThePlainModelWithSharedComparisons)
{
  auto p = plain();
  auto model = dynamic_pointer_cast<XGBoost>(p->getEmptyHeModel(*he));
  model->encodeEncrypt(*p, profile());
  EXPECT_EQ(model->getNumClasses(), 3);
  EXPECT_EQ(model->getUsedFeatures(), set<int>({1, 3}));
  // The two x1 splits of class 0 are the same comparison and share one entry; the x3 split gets
  // none.
  EXPECT_EQ(model->getCache()->getNumEntries(), 1u);
  int tiles = 0;
  for (auto& e : model->getUsedTiles())
    tiles += e.second;
  // Two leaves in each of three trees, plus the single leaf.
  EXPECT_EQ(tiles, 7);

  auto encoder = model->createModelIoEncoder();
  auto x = samples(20);
  auto out = predict(*model, *encoder, x);
  expectNear(*out, *p->predict({x})[0], 0.05);
  // The two trees of class 0 computed their shared comparison once.
  int calculated = 0;
  // Node 0 is the only split in each of these trees, and exactly one of the two may carry the
  // flag.
  for (auto& tree : model->getTrees()[0])
    calculated += tree->getAllNodes()[0]->calculatedByCache ? 1 : 0;
  EXPECT_EQ(calculated, 1);

  EXPECT_THROW(model->validateInputTensor(DoubleTensor({2, 2, 2})), invalid_argument);
}

TEST_F(XGBoostTest, FailedEncodeKeepsNoTrees)
{
  auto p = plain();
  auto model = dynamic_pointer_cast<XGBoost>(p->getEmptyHeModel(*he));
  // Class 2's tree is encoded after both trees of class 0: a broken child fails the encode part way.
  vector<int>& right = p->trees[2][0]->rightChildren;
  // right refers into the plain model, so the same model can be broken here and repaired below.
  // The tree has nodes 0 to 2, so child 7 does not exist.
  right[0] = 7;
  EXPECT_THROW(model->encodeEncrypt(*p, profile()), invalid_argument);
  // The trees already encoded for class 0 must be gone too, so that the model does not look half
  // filled.
  EXPECT_FALSE(model->isInitialized());
  EXPECT_TRUE(model->getTrees().empty());

  right[0] = 2;
  model->encodeEncrypt(*p, profile());
  // The retry runs on the same object: trees left over from the failed encode would raise this
  // count and the sums of class 0.
  EXPECT_EQ(model->getTrees()[0].size(), 2u);
  auto encoder = model->createModelIoEncoder();
  auto x = samples(20);
  expectNear(*predict(*model, *encoder, x), *p->predict({x})[0], 0.05);
}

TEST_F(XGBoostTest, SaveAndLoadWhole)
{
  auto p = plain();
  auto model = dynamic_pointer_cast<XGBoost>(p->getEmptyHeModel(*he));
  model->encodeEncrypt(*p, profile());
  auto encoder = model->createModelIoEncoder();
  stringstream buf;
  model->save(buf);
  auto loaded = loadSaveableAs<XGBoost>(*he, buf);
  EXPECT_EQ(loaded->getUsedFeatures(), model->getUsedFeatures());
  EXPECT_EQ(loaded->getNumClasses(), 3);
  EXPECT_EQ(loaded->getNumFeatures(), 4);
  // A loaded model cannot build the encoder, so the one made before saving serves both sides of
  // the comparison below.
  EXPECT_THROW(loaded->createIoEncoderImpl(), runtime_error);
  auto x = samples(5);
  // Both results come from the same encrypted computation, so the tolerance can be far below the
  // 0.05 allowed against the plain model.
  expectNear(*predict(*loaded, *encoder, x), *predict(*model, *encoder, x), 1e-9);

  stringstream truncated(buf.str().substr(0, buf.str().size() / 2));
  EXPECT_ANY_THROW(loadSaveableAs<XGBoost>(*he, truncated));

  // The class count sits between four reserved zeros, followed by the feature count: forged to anything
  // but the classes of the saved trees, the model is refused before prediction indexes past its outputs.
  const string saved = buf.str();
  auto counts = [](int32_t classes) {
    // Six 32-bit integers, 24 bytes in all, in the byte order of the machine, so the pattern
    // matches what was saved on it.
    int32_t fields[6] = {0, classes, 0, 0, 0, 4};
    return string(reinterpret_cast<const char*>(fields), sizeof(fields));
  };
  size_t at = saved.find(counts(3));
  ASSERT_NE(at, string::npos);
  // The pattern must be unique, or the replacement below could hit other bytes that happen to look
  // the same.
  ASSERT_EQ(saved.find(counts(3), at + 1), string::npos);
  for (int32_t forged : {0, 1, 2, 4}) {
    // saved is copied, as each round starts from the intact bytes. The checksum is recomputed
    // after the change; otherwise it would fail first and the class check would not be reached.
    stringstream bytes(hetest::resealed(string(saved).replace(at, 24, counts(forged))));
    EXPECT_EQ(errorOf([&] { loadSaveableAs<XGBoost>(*he, bytes); }),
              "XGBoost: the saved model holds trees of 3 classes, while it has " + to_string(forged) + " classes")
        << forged;
  }
}

TEST_F(XGBoostTest, TreesInStorage)
{
  auto p = plain();
  string dir = FileUtils::createUniqueTempDir();
  auto model = dynamic_pointer_cast<XGBoost>(p->getEmptyHeModel(*he));
  model->attachOutputStorage(make_shared<FileStorage>(dir, false));
  model->encodeEncrypt(*p, profile());
  // Moves the trees out to the storage attached before encoding: their names stay known, while no
  // tree or tile remains in memory.
  model->flushToStorage();
  // A name gives the class and then the position within the class: tree-0-1 is the second tree of
  // class 0.
  EXPECT_EQ(model->getTreeNames(), vector<string>({"tree-0-0", "tree-0-1", "tree-1-0", "tree-2-0"}));
  EXPECT_TRUE(model->getTrees().empty());
  EXPECT_TRUE(model->getUsedTiles().empty());
  auto encoder = model->createModelIoEncoder();

  auto lazy = make_shared<XGBoost>(*he, nullptr);
  lazy->attachInputStorage(make_shared<FileStorage>(dir, false));
  EXPECT_EQ(lazy->getTreeNames().size(), 4u);
  auto x = samples(20);
  expectNear(*predict(*lazy, *encoder, x), *p->predict({x})[0], 0.05);

  // Tree names come from the saved metadata: a forged one must not reach outside the storage.
  ifstream metadata(dir + "/metadata", ios::binary);
  const string saved((istreambuf_iterator<char>(metadata)), istreambuf_iterator<char>());
  ifstream headerFile(dir + "/header", ios::binary);
  const string header((istreambuf_iterator<char>(headerFile)), istreambuf_iterator<char>());
  // Every name also gives the class its tree adds to: one of this model's classes, and each listed once.
  const vector<pair<string, string>> forgeries = {
      {"../../x1", "XGBoost: invalid tree name \"../../x1\" in the saved model"},
      {"tree/0-0", "XGBoost: invalid tree name \"tree/0-0\" in the saved model"},
      {"tree..00", "XGBoost: invalid tree name \"tree..00\" in the saved model"},
      {"tree-00-", "XGBoost: invalid tree name \"tree-00-\" in the saved model"},
      {"tree-3-0", "XGBoost: the tree name \"tree-3-0\" in the saved model gives class 3, while the model has 3 classes"},
      {"tree-0-1", "XGBoost: the tree name \"tree-0-1\" is listed twice in the saved model"}};
  for (const auto& [forged, message] : forgeries) {
    string bytes = saved;
    // Each forged name has eight characters like the one it replaces, so no length or offset in
    // the metadata changes. Putting tree-0-1 in place of tree-0-0 makes it appear twice.
    bytes.replace(bytes.find("tree-0-0"), 8, forged);
    bytes = hetest::resealedSection(header, bytes);
    string forgedDir = FileUtils::createUniqueTempDir();
    for (const auto& file : filesystem::directory_iterator(dir))
      filesystem::copy(file.path(), forgedDir, filesystem::copy_options::overwrite_existing);
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the storage is opened.
    ofstream(forgedDir + "/metadata", ios::binary | ios::trunc) << bytes;
    auto victim = make_shared<XGBoost>(*he, nullptr);
    try {
      victim->attachInputStorage(make_shared<FileStorage>(forgedDir, false));
      // Records the failure without returning, so the directory is still removed and the other
      // names still run.
      ADD_FAILURE() << forged;
    } catch (const runtime_error& e) {
      EXPECT_EQ(string(e.what()), message);
    }
    EXPECT_TRUE(victim->getTreeNames().empty());
    EXPECT_FALSE(victim->isInitialized());
    // Refused, the model is left as it was: the intact storage attaches and predicts.
    victim->attachInputStorage(make_shared<FileStorage>(dir, false));
    EXPECT_EQ(victim->getTreeNames().size(), 4u);
    expectNear(*predict(*victim, *encoder, x), *p->predict({x})[0], 0.05);
    FileUtils::removeDir(forgedDir);
  }
  FileUtils::removeDir(dir);
}

namespace {

string readFile(const string& path)
{
  ifstream in(path, ios::binary);
  return string((istreambuf_iterator<char>(in)), istreambuf_iterator<char>());
}

// A tree buffer in the form written before the class index moved into the checked section: the index alone, then
// the tree saved on its own (its header of the checked form, then its own section).
string earlierTreeBuffer(const string& buffer)
{
  // Drops the 4-byte tag and 8-byte length in front and the 4 bytes at the end, 16 in all. A
  // buffer of 100 bytes leaves 84, of which the first 4 are the class index and the other 80 the
  // tree.
  const string content = buffer.substr(12, buffer.size() - 16);
  string tree = content.substr(4);
  // The tree's header starts with a 4-byte tag, which is overwritten in place with that of the
  // checked form, so nothing behind it moves.
  tree.replace(0, 4, "SCVU");
  istringstream in(tree);
  const string head = SaveableHeader(in).getBytes();
  const string body = tree.substr(head.size());
  // The 8 and 4 zero bytes hold the places of the section's length and checksum, which resealing
  // fills in. The leading index stays outside the section, so no checksum covers it.
  return content.substr(0, 4) + head + hetest::resealedSection(head, string(8, '\0') + body + string(4, '\0'));
}

} // namespace

TEST_F(XGBoostTest, TreeBuffersHoldTheClassOfTheirName)
{
  auto p = plain();
  const string dir = FileUtils::createUniqueTempDir();
  auto model = dynamic_pointer_cast<XGBoost>(p->getEmptyHeModel(*he));
  model->attachOutputStorage(make_shared<FileStorage>(dir, false));
  model->encodeEncrypt(*p, profile());
  model->flushToStorage();
  auto encoder = model->createModelIoEncoder();
  auto x = samples(12);
  // Builds a fresh model for each call, so no tree loaded from one directory can serve another.
  auto predictFrom = [&](const string& from) {
    auto lazy = make_shared<XGBoost>(*he, nullptr);
    lazy->attachInputStorage(make_shared<FileStorage>(from, false));
    return predict(*lazy, *encoder, x);
  };
  const auto current = predictFrom(dir);
  expectNear(*current, *p->predict({x})[0], 0.05);

  // A copy of the storage whose buffers a case rewrites.
  auto withBuffers = [&](const map<string, string>& buffers) {
    const string copy = FileUtils::createUniqueTempDir();
    for (const auto& file : filesystem::directory_iterator(dir))
      filesystem::copy(file.path(), copy, filesystem::copy_options::overwrite_existing);
    for (const auto& [name, bytes] : buffers)
      ofstream(copy + "/" + name, ios::binary | ios::trunc) << bytes;
    return copy;
  };

  // Buffers written before the index was checked still load, and predict the same.
  map<string, string> earlier;
  for (const string& name : model->getTreeNames())
    earlier[name] = earlierTreeBuffer(readFile(dir + "/" + name));
  const string earlierDir = withBuffers(earlier);
  expectNear(*predictFrom(earlierDir), *current, 1e-9);

  const string buffer = readFile(dir + "/tree-0-0");
  // Takes the buffer by value and inverts the lowest bit of one byte, leaving the caller's copy
  // intact.
  auto flipped = [](string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    return bytes;
  };
  // The index sits behind the tag (4 bytes) and the section's length (8 bytes). A forger who reseals the section
  // over another index is refused by the name as well.
  string forged = buffer;
  forged[12] = 1;
  forged = forged.substr(0, 4) + hetest::resealedSection(forged.substr(0, 4), forged.substr(4));
  // The first case breaks the tag, so the buffer is taken for the earlier form and its tag bytes
  // are read as a class index, hence the large number. The second changes the content without
  // resealing and meets the checksum. In the last, the index of the earlier form turns from 0 to
  // 1; no checksum covers it, so the comparison with the name is what catches it.
  const vector<pair<string, string>> damages = {
      {flipped(buffer, 0), "XGBoost: tree buffer tree-0-0 holds the class index 1413634130, while its name gives "
                           "class 0: the buffer is damaged or belongs to another model."},
      {flipped(buffer, 12), "The saved tree buffer tree-0-0 is damaged: its checksum does not match its content, so "
                            "it was changed after it was saved. Use an undamaged copy, or save it again from the "
                            "original."},
      {forged, "XGBoost: tree buffer tree-0-0 holds the class index 1, while its name gives class 0: the buffer is "
               "damaged or belongs to another model."},
      {flipped(earlier["tree-0-0"], 0), "XGBoost: tree buffer tree-0-0 holds the class index 1, while its name "
                                        "gives class 0: the buffer is damaged or belongs to another model."}};
  for (const auto& [bytes, message] : damages) {
    // The other tree files stay intact, so the error can come from tree-0-0 alone.
    const string damagedDir = withBuffers({{"tree-0-0", bytes}});
    EXPECT_EQ(errorOf([&] { predictFrom(damagedDir); }), message);
    FileUtils::removeDir(damagedDir);
  }
  FileUtils::removeDir(earlierDir);
  FileUtils::removeDir(dir);
}
