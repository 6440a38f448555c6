/*
 * Checks the file helpers on real directories, with emphasis on what they refuse to delete. Each
 * test gets its own temporary directory, which is removed afterwards, and changes the environment
 * only through guards that put the old value back. The working directory and the buffer of
 * std::cout are also shared by the whole process, so tests that change them restore them by hand
 * before they end. The remaining tests cover directory settings, name handling, sorting and stream
 * opening.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "hebase/utils/FileUtils.h"
#include "../TestUtils.h"

using namespace ulvarix;
using ulvarix::hetest::errorOf;
namespace fs = boost::filesystem;

namespace {

// Sets or unsets an environment variable for the lifetime of the guard.
class EnvGuard
{
  std::string name;
  // Tells a variable that was unset from one that was set to an empty string, since the two must
  // be restored differently.
  bool had;
  std::string old;

public:
  EnvGuard(const std::string& name, const char* value) : name(name)
  {
    const char* v = std::getenv(name.c_str());
    had = v != nullptr;
    // The text is copied before the variable changes, because setenv or unsetenv may invalidate
    // the pointer from getenv.
    if (had)
      old = v;
    // A null value unsets the variable, while "" sets it to an empty string. The tests rely on
    // this difference.
    if (value != nullptr)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }
  // Guards on the same variable may be nested: the later one is destroyed first and brings back
  // the value the earlier one had set.
  ~EnvGuard()
  {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

class FileUtilsTest : public ::testing::Test
{
protected:
  std::string dir;

  void SetUp() override
  {
    // Each percent sign becomes a random hex digit, so test runs at the same time don't share a
    // directory.
    dir = (fs::temp_directory_path() / fs::unique_path("ulvarix_files_%%%%%%%%")).string();
    fs::create_directory(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The temporary stream is closed at the end of the statement, so the file has its full size when
  // the call returns.
  void writeFile(const std::string& path, size_t size) { std::ofstream(path) << std::string(size, 'x'); }
};

} // namespace

TEST_F(FileUtilsTest, shortNameGuards)
{
  EXPECT_EQ(errorOf([] { FileUtils::removeDir("ab"); }), "dirName must contain at least 3 characters");
  // The leading "./" is not counted, so this four-character path is judged as a two-character
  // name.
  EXPECT_EQ(errorOf([] { FileUtils::createCleanDir("./ab"); }),
            "Cannot create a clean directory ./ab with 2 characters, name must contain at least 3 characters");
  // Removing a directory that doesn't exist is not an error.
  EXPECT_NO_THROW(FileUtils::removeDir(dir + "/missing"));
}

TEST_F(FileUtilsTest, cleanDirWipesOnlyLibraryDirectories)
{
  const std::string user = dir + "/user";
  fs::create_directory(user);
  writeFile(user + "/keep.txt", 3);
  // The directory holds a file and was not made by the library, so it is refused and its content
  // must survive.
  EXPECT_THROW(FileUtils::createCleanDir(user), std::invalid_argument);
  EXPECT_TRUE(fs::exists(user + "/keep.txt"));
  writeFile(dir + "/plainfile", 3);
  EXPECT_THROW(FileUtils::createCleanDir(dir + "/plainfile"), std::invalid_argument);
  EXPECT_TRUE(fs::is_regular_file(dir + "/plainfile"));

  // An empty directory, or one the library made, becomes the library's and can be emptied again.
  const std::string empty = dir + "/empty";
  fs::create_directory(empty);
  FileUtils::createCleanDir(empty);
  EXPECT_TRUE(FileUtils::isLibraryDir(empty));
  const std::string made = dir + "/made";
  FileUtils::createCleanDir(made);
  writeFile(made + "/old.bin", 3);
  fs::create_directory(made + "/sub");
  // The second call empties the directory, subdirectories included, but it must still count as the
  // library's afterwards, or a third call could be refused.
  FileUtils::createCleanDir(made);
  EXPECT_FALSE(fs::exists(made + "/old.bin"));
  EXPECT_FALSE(fs::exists(made + "/sub"));
  EXPECT_TRUE(FileUtils::isLibraryDir(made));
}

TEST_F(FileUtilsTest, rootHomeAndCurrentDirectoryAndTheirParentsAreRefused)
{
  // Marked directories, so only the protection can refuse them.
  const std::string outer = dir + "/outer";
  FileUtils::createCleanDir(outer);
  const std::string home = outer + "/home";
  FileUtils::createCleanDir(home);
  EnvGuard homeGuard("HOME", home.c_str());
  // Covers the home directory, its parent, and two other spellings of home. A plain comparison of
  // strings would miss the last two.
  for (const std::string& d : {home, outer, home + "/", home + "/../home"}) {
    EXPECT_NE(errorOf([&] { FileUtils::createCleanDir(d); }).find("root, home or current directory"),
              std::string::npos)
        << d;
    EXPECT_THROW(FileUtils::removeDir(d), std::invalid_argument) << d;
  }
  // The parent of the root is the root itself, so both paths lead to "/".
  EXPECT_THROW(FileUtils::createCleanDir("/../.."), std::invalid_argument);
  EXPECT_THROW(FileUtils::removeDir("/.."), std::invalid_argument);

  const std::string work = dir + "/work";
  FileUtils::createCleanDir(work);
  const fs::path before = fs::current_path();
  // The working directory is now the one to be protected, by its full path and by a relative one.
  fs::current_path(work);
  EXPECT_THROW(FileUtils::createCleanDir(work), std::invalid_argument);
  EXPECT_THROW(FileUtils::createCleanDir("../work"), std::invalid_argument);
  // Must come before TearDown, which would otherwise delete the directory the process is working
  // in and break relative paths in later tests.
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(home));
  EXPECT_TRUE(fs::exists(work));
}

TEST_F(FileUtilsTest, uniqueTempDirectories)
{
  const std::string base = dir + "/tmpbase";
  EnvGuard tempGuard("ULVARIX_TEMP_DIR", base.c_str());
  const std::string a = getUniqueTempDir();
  const std::string b = getUniqueTempDir();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(base + "/ulvarix_", 0), 0u);
  // getUniqueTempDir only makes up a name: after two calls not even the base directory exists.
  // createUniqueTempDir below creates both levels.
  EXPECT_FALSE(fs::exists(base));

  const std::string made = FileUtils::createUniqueTempDir();
  EXPECT_EQ(made.rfind(base + "/ulvarix_", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and leaves the permissions, which must give access to the
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(FileUtils::isLibraryDir(made));
  EXPECT_TRUE(FileUtils::isLibraryDir(base));
  EXPECT_NE(FileUtils::createUniqueTempDir(), made);

  // An empty value is unset: the default base, never the root directory.
  EnvGuard emptyGuard("ULVARIX_TEMP_DIR", "");
  EXPECT_EQ(getUniqueTempDir().rfind(getBaseTempDir() + "/ulvarix_", 0), 0u);
  EXPECT_NE(getUniqueTempDir().rfind("/ulvarix_", 0), 0u);
}

TEST_F(FileUtilsTest, uniqueDirectoriesUnderAGivenParent)
{
  // Neither "given" nor "weights" exists yet, so the call has to create the whole chain.
  const std::string parent = dir + "/given/weights";
  const std::string a = FileUtils::createUniqueDir(parent);
  const std::string b = FileUtils::createUniqueDir(parent);
  EXPECT_NE(a, b);
  for (const std::string& d : {parent, a, b}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_EQ(a.rfind(parent + "/ulvarix_", 0), 0u);
  // Unlike the result of createUniqueTempDir, these directories are not marked as the library's,
  // and neither is the parent.
  EXPECT_FALSE(FileUtils::isLibraryDir(a));
  EXPECT_FALSE(FileUtils::isLibraryDir(parent));
}

// The paths need not exist, since only their parts are compared. "." parts and a trailing slash
// don't matter, and a directory is not within itself. "/wx/f" shares only leading characters with
// "/w", not a whole part. A ".." after the directory's own parts gives false even where the path
// would lead back inside, as in "/w/a/../f". An empty path or directory also gives false.
TEST_F(FileUtilsTest, isWithinDirJudgesNamesOnly)
{
  struct Case
  {
    std::string path, dir;
    bool within;
  };
  for (const Case& c : std::vector<Case>{{"/w/sub/f", "/w", true},
                                         {"/w/f", "/w/", true},
                                         {"w/./f", "./w", true},
                                         {"f", ".", true},
                                         {"../w/f", "../w", true},
                                         {"/w", "/w", false},
                                         {"/w/", "/w", false},
                                         {"/wx/f", "/w", false},
                                         {"/w/../etc/passwd", "/w", false},
                                         {"/w/sub/../../f", "/w", false},
                                         {"/w/a/../f", "/w", false},
                                         {"/etc/f", "/w", false},
                                         {"/w/f", "", false},
                                         {"", "/w", false}})
    EXPECT_EQ(FileUtils::isWithinDir(c.path, c.dir), c.within) << c.path << " in " << c.dir;
}

TEST_F(FileUtilsTest, directoryAccessors)
{
  struct Case
  {
    const char* var;
    // The accessor itself, called anew under each setting of the variable.
    std::string (*get)();
    std::string def;
  };
  for (const Case& c : {Case{"ULVARIX_OUTPUT_DIR", getOutputDir, "./output"},
                        Case{"ULVARIX_EXAMPLES_OUTPUT_DIR", getExamplesOutputDir, "./output"},
                        Case{"ULVARIX_TESTS_OUTPUT_DIR", getTestsOutputDir, "./output"},
                        // Never the working directory: the system's temporary directory.
                        Case{"ULVARIX_TEMP_DIR", getBaseTempDir, fs::temp_directory_path().string()},
                        Case{"ULVARIX_EXAMPLES_DIR", getExamplesDir, "../examples"},
                        Case{"ULVARIX_DATA_SETS_DIR", getDataSetsDir, "../examples/data"},
                        Case{"ULVARIX_RESOURCES_DIR", getResourcesDir, getShippedResourcesDir()},
                        Case{"ULVARIX_TEST_DATA_DIR", getTestDataDir, "../test/data"}}) {
    {
      // The block ends this guard before the next one starts, so each setting is tried separately.
      EnvGuard g(c.var, nullptr);
      EXPECT_EQ(c.get(), c.def) << c.var;
    }
    {
      // An empty value means unset.
      EnvGuard g(c.var, "");
      EXPECT_EQ(c.get(), c.def) << c.var;
    }
    EnvGuard g(c.var, "/x/y");
    // The value is returned as it stands, although no such directory has been created.
    EXPECT_EQ(c.get(), "/x/y") << c.var;
  }
}

// The shipped resources are found from the library's location, whatever the working directory.
TEST_F(FileUtilsTest, shippedResourcesDoNotDependOnTheWorkingDirectory)
{
  const std::string shipped = getShippedResourcesDir();
  EXPECT_TRUE(boost::filesystem::path(shipped).is_absolute()) << shipped;
  EXPECT_TRUE(FileUtils::fileExists(shipped + "/optimizer/seal.json")) << shipped;
  const auto cwd = boost::filesystem::current_path();
  // Moves to an empty directory, where a path relative to the working directory would find
  // nothing.
  boost::filesystem::current_path(dir);
  EnvGuard g("ULVARIX_RESOURCES_DIR", nullptr);
  EXPECT_EQ(getResourcesDir(), shipped);
  // Leaves the test directory before TearDown removes it.
  boost::filesystem::current_path(cwd);
}

TEST_F(FileUtilsTest, namesAndExtensions)
{
  // A directory counts as existing too, not just a regular file.
  EXPECT_TRUE(FileUtils::fileExists(dir));
  EXPECT_FALSE(FileUtils::fileExists(dir + "/nothing"));
  // Only the last dot of the last path part counts: "model.tar.gz" gives ".gz", the dot in
  // "a.d/file" is ignored, and "." and ".." have no extension.
  for (auto [path, ext] : std::vector<std::pair<std::string, std::string>>{
           {"model.tar.gz", ".gz"}, {"noext", ""}, {".", ""}, {"..", ""}, {"a.d/file", ""}, {"/x/w.h5", ".h5"}})
    EXPECT_EQ(FileUtils::extractExtension(path), ext) << path;
  EXPECT_TRUE(FileUtils::pathHasSeparators("a\\b"));
  EXPECT_FALSE(FileUtils::pathHasSeparators("ab"));
  EXPECT_EQ(errorOf([] { FileUtils::extractFileExtensions({"w.h5"}, {".csv", ".json"}); }),
            "The provided file named w.h5 has a name with invalid file extension. The valid extensions are: "
            "[.csv,.json].");
  // An empty list of valid extensions accepts any extension.
  EXPECT_EQ(FileUtils::extractFileExtensions({"w.h5"}, {}), std::vector<std::string>{".h5"});
}

TEST_F(FileUtilsTest, sortByExtensionMovesStreamsAlong)
{
  std::vector<std::string> files{"b.json", "a.csv", "c.json"};
  std::vector<std::shared_ptr<std::istream>> streams;
  // Each stream holds the name of its own file, so the content shows later whether it moved
  // together with that name.
  for (const auto& f : files)
    streams.push_back(std::make_shared<std::istringstream>(f));
  FileUtils::sortByExtension(streams, files, {});
  EXPECT_EQ(files, (std::vector<std::string>{"a.csv", "b.json", "c.json"}));
  for (size_t i = 0; i < files.size(); ++i) {
    std::string content;
    *streams[i] >> content;
    EXPECT_EQ(content, files[i]);
  }
  // The reads above ran to the end of each stream, so reading again needs both the end state
  // cleared and the position set back.
  FileUtils::rewindStreams(streams);
  std::string again;
  *streams[0] >> again;
  EXPECT_EQ(again, "a.csv");

  // Names can be sorted without streams; the two lists need not have the same length when the
  // first is empty.
  std::vector<std::shared_ptr<std::istream>> none;
  std::vector<std::string> names{"z.b", "y.a"};
  FileUtils::sortByExtension(none, names, {});
  EXPECT_EQ(names, (std::vector<std::string>{"y.a", "z.b"}));
}

TEST_F(FileUtilsTest, fileSizeReportAndStreamOpeners)
{
  const std::string file = dir + "/f.bin";
  writeFile(file, 1536);
  std::ostringstream captured;
  // Sends std::cout to a local buffer. The old one must be put back before that buffer is
  // destroyed.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  const int64_t size = FileUtils::reportFileSize(file, "");
  FileUtils::reportFileSize(file, "label");
  // Shows that the two decimals of the report don't stick to std::cout: this must print 0.5 and
  // not 0.50.
  std::cout << 0.5;
  std::cout.rdbuf(old);
  EXPECT_EQ(size, 1536);
  // 1536 / 1024 = 1.50. An empty label is replaced by the file's path.
  EXPECT_EQ(captured.str(), "Size of " + file + ": 1.50 KB\nSize of label: 1.50 KB\n0.5");

  // A missing file is its own error (Python's FileNotFoundError); one that exists but cannot be opened is not.
  EXPECT_THROW(FileUtils::openIfstream(dir + "/none", std::ios::binary, std::ios::badbit), FileNotFoundError);
  EXPECT_EQ(errorOf([&] { FileUtils::openIfstream(dir + "/none", std::ios::binary, std::ios::badbit); }),
            "Failed to open file " + dir + "/none");
  EXPECT_EQ(errorOf([&] { FileUtils::openOfstream(dir + "/no/such", std::ios::binary, std::ios::badbit); }),
            "Failed to open file " + dir + "/no/such");
  // The mask passed in stays active on the returned stream, so the read past the end throws
  // instead of only setting a flag.
  std::ifstream in = FileUtils::openIfstream(file, std::ios::binary, std::ios::badbit | std::ios::failbit);
  in.seekg(0, std::ios::end);
  char c;
  EXPECT_THROW(in.read(&c, 1), std::ios_base::failure);
}
