/*
 * Checks how a plain model is chosen and initialised from streams or files. Tests register fake
 * model types that accept one given content, then let the factory try the registered types on the
 * same input. Exactly one acceptance yields a model; none or several yield an error that lists the
 * types concerned. Other tests initialise a fake model directly to check how inputs are ordered,
 * counted and matched by extension. The registry is shared by the whole process, so each
 * registration has to be undone when its test ends.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ai/FakePlainModel.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/FileUtils.h"

using namespace std;
using namespace ulvarix;

namespace {

/// Registers fake model types for one test and removes them afterwards.
class ScopedModelTypes
{
  // Names registered through this object, kept so that the destructor can remove exactly those.
  vector<string> names;

public:
  void add(const string& name, const string& acceptedContent, bool throwNonStandard = false)
  {
    // The lambda copies the strings, because the registry calls it long after the arguments of
    // add() are gone.
    PlainModel::registerModelType(name, [=]() {
      auto m = make_shared<FakePlainModel>();
      m->name = name;
      m->acceptedContent = acceptedContent;
      m->throwNonStandard = throwNonStandard;
      return m;
    });
    names.push_back(name);
  }
  // Runs also when a failed assertion leaves the test early, so the fakes cannot turn up as extra
  // candidates in a later test.
  ~ScopedModelTypes()
  {
    for (const string& n : names)
      PlainModel::unregisterModelType(n);
  }
};

shared_ptr<istream> streamOf(const string& s) { return make_shared<istringstream>(s); }

using hetest::errorOf;

TEST(PlainModelFactoryTest, SingleAcceptingTypeIsReturnedAndReportsTheOthers)
{
  ScopedModelTypes types;
  types.add("FakeAlpha", "alpha");
  types.add("FakeBeta", "beta");
  // Throws something that is not a standard exception, so there is no message to report and the
  // text falls back to "Unknown reason".
  types.add("FakeOdd", "", true);
  PlainModelHyperParams hp;
  hp.verbose = true;
  testing::internal::CaptureStdout();
  shared_ptr<PlainModel> m = PlainModel::create(hp, {streamOf("beta")}, {"m.json"});
  // The capture ends before the first assertion; a failure that returned earlier would leave
  // standard output redirected.
  string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->getClassNameImpl(), "FakeBeta");
  EXPECT_TRUE(m->isInitialized());
  EXPECT_NE(printed.find("The provided parameters are a valid representation of FakeBeta model. Printing each "
                         "other supported model type and the reason for which the provided parameters are not "
                         "valid for it."),
            string::npos);
  EXPECT_NE(printed.find("\n*** FakeAlpha ***\nFakeAlpha found no model\n*** FakeOdd ***\nUnknown reason"),
            string::npos);
}

TEST(PlainModelFactoryTest, StreamsAreRewoundBeforeEveryAttempt)
{
  ScopedModelTypes types;
  types.add("FakeFirst", "other");
  types.add("FakeSecond", "content");
  // The first type consumes the stream; the second still sees all of it.
  auto m = PlainModel::create(PlainModelHyperParams(), {streamOf("content")}, {"m.json"});
  EXPECT_EQ(dynamic_pointer_cast<FakePlainModel>(m)->seenContents, vector<string>({"content"}));
}

TEST(PlainModelFactoryTest, ConflictAndNoneAccepted)
{
  ScopedModelTypes types;
  types.add("FakeOne", "x");
  types.add("FakeTwo", "x");
  // The types are reported in the order of registration: sorted by name, FakeThree would come
  // before FakeTwo in the text expected below.
  types.add("FakeThree", "y");
  string conflict = errorOf([] { PlainModel::create(PlainModelHyperParams(), {streamOf("x")}, {"a.json"}); });
  EXPECT_NE(conflict.find("Conflict: the provided parameters are a valid representation of more than one supported "
                          "model type. Printing each model type found to be valid.\n*** FakeOne ***\n*** FakeTwo ***"),
            string::npos)
      << conflict;
  // A conflict lists just the types that accepted the input, not those that rejected it.
  EXPECT_EQ(conflict.find("FakeThree"), string::npos);

  string none = errorOf([] { PlainModel::create(PlainModelHyperParams(), {streamOf("z")}, {"a.json"}); });
  EXPECT_EQ(none.rfind("The provided parameters are not a valid representation of any supported model type.", 0), 0u);
  EXPECT_NE(none.find("\n*** FakeOne ***\nFakeOne found no model\n*** FakeTwo ***\nFakeTwo found no model\n*** "
                      "FakeThree ***\nFakeThree found no model"),
            string::npos)
      << none;
}

TEST(PlainModelFactoryTest, InitSortsStreamsWithTheirFiles)
{
  FakePlainModel m;
  m.acceptedContent = "weights";
  m.init(PlainModelHyperParams(), {streamOf("graph"), streamOf("weights")}, {"model.onnx", "weights.h5"});
  // The order follows the extension, not the file name, by which model.onnx would come first. Each
  // stream moves with its file, so the contents swap as well.
  EXPECT_EQ(m.seenFiles, vector<string>({"weights.h5", "model.onnx"}));
  EXPECT_EQ(m.seenContents, vector<string>({"weights", "graph"}));

  FakePlainModel counts;
  EXPECT_EQ(errorOf([&] {
              counts.init(PlainModelHyperParams(), {streamOf("a"), streamOf("b")}, {"a.json", "b.json", "c.json"});
            }),
            "Plain model initialization: the same number of streams and files is expected, 2 streams and 3 files "
            "were given");

  FakePlainModel badExt;
  string msg = errorOf([&] {
    badExt.init(PlainModelHyperParams(), {streamOf("a"), streamOf("b")}, {"a.json", "notes.txt"});
  });
  EXPECT_NE(msg.find("The provided file named notes.txt has a name with invalid file extension. The valid extensions "
                     "are: "),
            string::npos)
      << msg;
}

// Gives each test a new directory of its own and removes it afterwards, whether the test passed or
// failed.
class PlainModelFilesTest : public ::testing::Test
{
protected:
  string dir;
  void SetUp() override { dir = FileUtils::createUniqueTempDir(); }
  void TearDown() override { FileUtils::removeDir(dir); }
  string write(const string& name, const string& content)
  {
    string path = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned. Binary mode keeps line ends unchanged.
    ofstream(path, ios::binary) << content;
    return path;
  }
};

TEST_F(PlainModelFilesTest, DefaultFileLoader)
{
  FakePlainModel m;
  m.acceptedContent = "w";
  string onnx = write("model.onnx", "g");
  string h5 = write("weights.h5", "w");
  string csv = write("data.csv", "1,2\n");
  m.initFromFiles(PlainModelHyperParams(), {onnx, h5, csv});
  // Files given as onnx, h5, csv are seen as csv, h5, onnx, with their contents in the same order.
  EXPECT_EQ(m.seenFiles, vector<string>({csv, h5, onnx}));
  EXPECT_EQ(m.seenContents, vector<string>({"1,2\n", "w", "g"}));

  FakePlainModel upper;
  // Extensions are matched by exact case, so .H5 is rejected although the file exists.
  string h5Upper = write("weights.H5", "w");
  EXPECT_EQ(errorOf([&] { upper.initFromFiles(PlainModelHyperParams(), {h5Upper}); }),
            "The provided file named " + h5Upper +
                " has a name with invalid file extension. Extension must either be .onnx or .json or .csv or .h5");

  FakePlainModel missing;
  // The extension is valid here, so the failure comes from opening the file.
  EXPECT_EQ(errorOf([&] { missing.initFromFiles(PlainModelHyperParams(), {dir + "/absent.json"}); }),
            "Failed to open file " + dir + "/absent.json");
}

TEST_F(PlainModelFilesTest, FactoryFromFilesReportsOpenFailures)
{
  ScopedModelTypes types;
  types.add("FakeFiles", "w");
  string h5 = write("weights.h5", "w");
  // The element type is spelled out to select the overload that takes file names rather than
  // streams.
  EXPECT_EQ(PlainModel::create(PlainModelHyperParams(), vector<string>{h5})->getClassNameImpl(), "FakeFiles");
  // An empty stream list means files.
  EXPECT_EQ(PlainModel::create(PlainModelHyperParams(), vector<shared_ptr<istream>>{}, {h5})->getClassNameImpl(),
            "FakeFiles");
  // A missing file is named once, rather than as the failure of every model type.
  EXPECT_THROW(PlainModel::create(PlainModelHyperParams(), vector<string>{h5, dir + "/x.json"}), FileNotFoundError);
  EXPECT_EQ(errorOf([&] { PlainModel::create(PlainModelHyperParams(), vector<string>{dir + "/x.json"}); }),
            "Failed to open file " + dir + "/x.json");
}

TEST(PlainModelFactoryTest, MismatchReasons)
{
  // Two empty arguments give an empty text, while one entry against none is a mismatch in length
  // and throws.
  EXPECT_EQ(PlainModel::getModelMismatchReasons({}, {}), "");
  EXPECT_THROW(PlainModel::getModelMismatchReasons({}, {"x"}), runtime_error);
}

} // namespace
