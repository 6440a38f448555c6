/*
 * Picks the library's directories from environment variables or defaults, and creates, empties and
 * removes directories under strict conditions, beside helpers that open, measure and sort files.
 * Emptying rests on a marker file: createCleanDir writes it last, and finding it there is what
 * lets a later call empty the same directory again. Removal goes through refuseProtectedDir, which
 * compares fully resolved paths. The open helpers test the stream before they enable its
 * exceptions, so callers get an error that names the path.
 */
#include "hebase/utils/FileUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <random>
#include <stdexcept>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <tuple>

#include <boost/filesystem.hpp>

#include "hebase/utils/Assert.h"

namespace fs = boost::filesystem;

namespace ulvarix {

namespace {

} // namespace

// An empty value counts as unset: "VAR=" in a shell would otherwise turn every relative path absolute.
const char* getNonEmptyEnv(const char* name)
{
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

namespace {

std::string envOr(const char* name, const char* def)
{
  const char* v = getNonEmptyEnv(name);
  return v != nullptr ? std::string(v) : std::string(def);
}

// Absolute, with symbolic links resolved where the path exists, and without "." or ".." components.
fs::path resolved(const fs::path& p)
{
  // weakly_canonical resolves the part of the path that exists and only normalizes the rest, so a
  // directory not yet created can be checked too.
  fs::path res = fs::weakly_canonical(fs::absolute(p)).lexically_normal();
  // A trailing slash leaves a last component that is empty or ".". It is dropped, so "/a/b/"
  // becomes "/a/b"; otherwise that extra component would make isSameOrAncestor miss a match.
  while (res.has_parent_path() && (res.filename() == "." || res.filename().empty()))
    res = res.parent_path();
  return res;
}

// Compares whole components, not characters: "/home/us" is no ancestor of "/home/user", while
// "/home" is. Equal paths count as a match. Both arguments must come from resolved, since links
// and ".." are not interpreted here.
bool isSameOrAncestor(const fs::path& ancestor, const fs::path& p)
{
  auto a = ancestor.begin();
  auto b = p.begin();
  for (; a != ancestor.end(); ++a, ++b)
    if (b == p.end() || *a != *b)
      return false;
  return true;
}

} // namespace

std::string getOutputDir() { return envOr("ULVARIX_OUTPUT_DIR", "./output"); }
std::string getExamplesOutputDir() { return envOr("ULVARIX_EXAMPLES_OUTPUT_DIR", "./output"); }
std::string getTestsOutputDir() { return envOr("ULVARIX_TESTS_OUTPUT_DIR", "./output"); }
std::string getBaseTempDir()
{
  if (const char* v = getNonEmptyEnv("ULVARIX_TEMP_DIR"))
    return v;
  // The system's temporary directory, never the working directory: the library makes its own unique,
  // owner-only directories inside it and empties none but those.
  boost::system::error_code ec;
  // The error_code form does not throw; when the system names no usable directory, "/tmp" is
  // returned instead.
  const fs::path system = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : system.string();
}
std::string getExamplesDir() { return envOr("ULVARIX_EXAMPLES_DIR", "../examples"); }
std::string getDataSetsDir() { return envOr("ULVARIX_DATA_SETS_DIR", "../examples/data"); }
std::string getResourcesDir()
{
  if (const char* v = getNonEmptyEnv("ULVARIX_RESOURCES_DIR"))
    return v;
  return getShippedResourcesDir();
}

std::string getShippedResourcesDir()
{
  // Found once from where the library's code lies, never from the working directory: an installed module
  // has its resources beside it; a build tree reads the source tree's.
  static const std::string dir = [] {
    Dl_info info{};
    // dladdr finds the shared library or executable that contains this very function, and
    // dli_fname is that file's path.
    if (dladdr(reinterpret_cast<const void*>(&getShippedResourcesDir), &info) != 0 && info.dli_fname != nullptr) {
      boost::system::error_code ec;
      const fs::path installed = resolved(info.dli_fname).parent_path() / "ulvarix_resources";
      if (fs::is_directory(installed, ec))
        return installed.string();
    }
#ifdef ULVARIX_SOURCE_RESOURCES_DIR
    return std::string(ULVARIX_SOURCE_RESOURCES_DIR);
#else
    return std::string("../resources");
#endif
  }();
  return dir;
}
std::string getTestDataDir() { return envOr("ULVARIX_TEST_DATA_DIR", "../test/data"); }

namespace {

// Joins the time in microseconds and a six-digit random number, as in
// "/tmp/ulvarix_1700000000000000_123456". The name is only very likely to be unused;
// createUniqueDir relies on mkdir to settle a collision.
std::string uniquePathIn(const std::string& parent)
{
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::random_device device;
  std::uniform_int_distribution<int> dist(100000, 999999);
  return parent + "/ulvarix_" + std::to_string(micros) + "_" + std::to_string(dist(device));
}

} // namespace

std::string getUniqueTempDir() { return uniquePathIn(getBaseTempDir()); }

const char* const FileUtils::DIR_MARKER_NAME = ".ulvarix_dir";

// Refuses a target that equals or contains the root, the current directory or HOME. With the
// current directory "/work/run", "/work" is refused but "/work/run/out" passes. Resolving both
// sides means a symbolic link or ".." is judged by where it leads. An unset or empty HOME adds no
// entry.
void FileUtils::refuseProtectedDir(const std::string& dir, const std::string& action)
{
  const fs::path target = resolved(dir);
  std::vector<fs::path> protectedDirs{target.root_path(), resolved(fs::current_path())};
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0')
    protectedDirs.push_back(resolved(home));
  for (const auto& p : protectedDirs)
    if (isSameOrAncestor(target, p))
      throw std::invalid_argument("Refusing to " + action + " " + dir +
                                  ": it is the root, home or current directory or one of their parents.");
}

bool FileUtils::isLibraryDir(const std::string& dir)
{
  // Only the marker's presence as a regular file counts; its text is not read.
  return fs::is_regular_file(fs::path(dir) / DIR_MARKER_NAME);
}

void FileUtils::markLibraryDir(const std::string& dir)
{
  std::ofstream marker = openOfstream((fs::path(dir) / DIR_MARKER_NAME).string(), std::ios::binary);
  marker << "Created by ulvarix; may be emptied by it.\n";
  // Closed explicitly because a failed final write throws here, whereas the destructor would drop
  // the error.
  marker.close();
}

void FileUtils::createDir(const std::string& dir) { fs::create_directory(dir); }

void FileUtils::removeDir(const std::string& dir)
{
  if (dir.size() <= 2)
    throw std::runtime_error("dirName must contain at least 3 characters");
  refuseProtectedDir(dir, "remove directory");
  // symlink_status looks at the link itself, so a dangling link still counts as existing, and
  // remove_all deletes a link without following it to its target.
  if (fs::exists(fs::symlink_status(dir)))
    fs::remove_all(dir);
}

void FileUtils::createCleanDir(const std::string& dir)
{
  // Counts the characters after the first slash, or all of them without one: "./ab" gives 2 and is
  // refused, "./abc" gives 3 and passes.
  const size_t slash = dir.find('/');
  const size_t n = slash == std::string::npos ? dir.size() : dir.size() - slash - 1;
  if (n <= 2)
    throw std::runtime_error("Cannot create a clean directory " + dir + " with " + std::to_string(n) +
                             " characters, name must contain at least 3 characters");
  refuseProtectedDir(dir, "clean directory");
  // Links are not followed, so a symbolic link to a directory is refused below as not being a
  // directory.
  const fs::file_status st = fs::symlink_status(dir);
  if (fs::exists(st)) {
    if (!fs::is_directory(st))
      throw std::invalid_argument("Cannot create a clean directory " + dir +
                                  ": the path exists and is not a directory.");
    if (!fs::is_empty(dir) && !isLibraryDir(dir))
      throw std::invalid_argument("Cannot create a clean directory " + dir +
                                  ": the directory is not empty and was not created by ulvarix, so it is left "
                                  "untouched. Remove it or choose another path.");
  }
  // The order matters: removal takes the old marker with it, so a new one is written once the
  // directory exists again. createDir makes a single level, so the parent must already exist.
  removeDir(dir);
  createDir(dir);
  markLibraryDir(dir);
}

std::string FileUtils::createUniqueTempDir()
{
  const std::string base = getBaseTempDir();
  // Only a base made here is marked. One that already existed, such as the system's temporary
  // directory, gets no marker, so createCleanDir goes on refusing it while it holds anything.
  if (!base.empty() && !fs::exists(base)) {
    fs::create_directories(base);
    markLibraryDir(base);
  }
  const std::string dir = createUniqueDir(base);
  markLibraryDir(dir);
  return dir;
}

std::string FileUtils::createUniqueDir(const std::string& parent)
{
  if (!parent.empty() && !fs::exists(parent)) {
    fs::create_directories(parent);
    // Applies only to a parent created just now; the permissions of an existing one are left
    // alone.
    fs::permissions(parent, fs::owner_all);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string dir = uniquePathIn(parent);
    // mkdir fails on an existing path, so the directory is ours alone; owner-only permissions.
    if (::mkdir(dir.c_str(), 0700) == 0)
      return dir;
    // Only a name collision is worth another try with a new name. Other errors, such as a missing
    // permission, would repeat, so they are thrown at once.
    if (errno != EEXIST)
      throw std::runtime_error("Failed to create directory " + dir + ": " + std::strerror(errno));
  }
  throw std::runtime_error("Failed to create a unique directory under " + parent);
}

bool FileUtils::isWithinDir(const std::string& path, const std::string& dir)
{
  // Components without "." and empty ones. dir is matched literally, ".." included; after it no ".."
  // may follow, since a symbolic link before one could lead anywhere.
  auto partsOf = [](const std::string& name) {
    std::vector<std::string> parts;
    for (const fs::path& part : fs::path(name))
      if (!part.empty() && part != ".")
        parts.push_back(part.string());
    return parts;
  };
  const std::vector<std::string> p = partsOf(path), d = partsOf(dir);
  // The size test demands at least one component beyond dir, so dir itself is not within dir. For
  // dir "/t/a", "/t/a//b" passes, while "/t/ab" and "/t/a/../x" do not.
  if (dir.empty() || p.size() <= d.size() || !std::equal(d.begin(), d.end(), p.begin()))
    return false;
  return std::find(p.begin() + static_cast<std::ptrdiff_t>(d.size()), p.end(), "..") == p.end();
}

int64_t FileUtils::reportFileSize(const std::string& path, const std::string& label)
{
  // Opening with ate places the position at the end, so tellg returns the size in bytes.
  std::ifstream in = openIfstream(path, std::ios::binary | std::ios::ate, std::ios::badbit | std::ios::failbit);
  const int64_t size = static_cast<int64_t>(in.tellg());
  const char* unit = "";
  double divisor = 1;
  // Units are powers of 1024: 1536 bytes print as "1.50 KB". Below 1024 the unit stays empty and
  // the plain byte count is shown.
  if (size >= (int64_t(1) << 30)) {
    unit = "GB";
    divisor = double(int64_t(1) << 30);
  } else if (size >= (int64_t(1) << 20)) {
    unit = "MB";
    divisor = double(int64_t(1) << 20);
  } else if (size >= 1024) {
    unit = "KB";
    divisor = 1024;
  }
  // Standard output keeps its own number format afterwards.
  const std::ios_base::fmtflags flags = std::cout.flags();
  const std::streamsize precision = std::cout.precision();
  std::cout << "Size of " << (label.empty() ? path : label) << ": " << std::fixed << std::setprecision(2)
            << static_cast<float>(size / divisor) << " " << unit << std::endl;
  std::cout.flags(flags);
  std::cout.precision(precision);
  return size;
}

std::ifstream FileUtils::openIfstream(const std::string& path, unsigned mode, unsigned exceptionMask)
{
  std::ifstream in(path, static_cast<std::ios::openmode>(mode) | std::ios::in);
  // Tested before the exception mask is set, because setting it on a stream already in a failed
  // state would throw a generic stream error at once.
  if (in.bad() || in.fail()) {
    if (!fileExists(path))
      throw FileNotFoundError(path);
    throw std::runtime_error("Failed to open file " + path);
  }
  in.exceptions(static_cast<std::ios::iostate>(exceptionMask));
  return in;
}

std::ofstream FileUtils::openOfstream(const std::string& path, unsigned mode, unsigned exceptionMask)
{
  // Without app or in among the mode bits, opening for output empties an existing file.
  std::ofstream out(path, static_cast<std::ios::openmode>(mode) | std::ios::out);
  if (out.bad() || out.fail())
    throw std::runtime_error("Failed to open file " + path);
  out.exceptions(static_cast<std::ios::iostate>(exceptionMask));
  return out;
}

bool FileUtils::fileExists(const std::string& path)
{
  boost::system::error_code ec;
  // Follows symbolic links, so a dangling one counts as missing. A status error, such as an
  // unreadable parent directory, also gives false instead of an exception.
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

void FileUtils::requireFilesExist(const std::vector<std::string>& paths)
{
  for (const std::string& path : paths)
    if (!fileExists(path))
      throw FileNotFoundError(path);
}

std::string FileUtils::extractExtension(const std::string& path) { return fs::path(path).extension().string(); }

bool FileUtils::pathHasSeparators(const std::string& name)
{
  return name.find('/') != std::string::npos || name.find('\\') != std::string::npos;
}

std::vector<std::string> FileUtils::extractFileExtensions(const std::vector<std::string>& files,
                                                          const std::set<std::string>& validExtensions)
{
  std::vector<std::string> res;
  for (const auto& file : files) {
    std::string ext = extractExtension(file);
    // Extensions are compared with their dot and by exact case: ".csv" accepts "a.csv" but not
    // "a.CSV".
    if (!validExtensions.empty() && validExtensions.count(ext) == 0) {
      std::string valid;
      for (const auto& v : validExtensions)
        valid += (valid.empty() ? "" : ",") + v;
      throw std::invalid_argument("The provided file named " + file +
                                  " has a name with invalid file extension. The valid extensions are: [" + valid +
                                  "].");
    }
    res.push_back(ext);
  }
  return res;
}

// The pointers must not be null. seekg clears the end-of-file flag itself but not failbit, so a
// stream in a failed state must be cleared by the caller first.
void FileUtils::rewindStreams(const std::vector<std::shared_ptr<std::istream>>& streams)
{
  for (const auto& s : streams)
    s->seekg(0, std::ios::beg);
}

void FileUtils::sortByExtension(std::vector<std::shared_ptr<std::istream>>& streams, std::vector<std::string>& files,
                                const std::set<std::string>& validExtensions)
{
  always_assert(files.size() == streams.size() || streams.empty());
  // Fewer than two files need no ordering, and validExtensions is not consulted for them.
  if (files.size() < 2)
    return;
  // Runs before anything is reordered, so a refused extension leaves both vectors as they were.
  const std::vector<std::string> exts = extractFileExtensions(files, validExtensions);
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // Sorts indices so that one order serves both vectors, and breaks ties by original index, which
  // keeps files of equal extension in sequence. For b.txt, a.csv, c.csv the order is 1, 2, 0,
  // giving a.csv, c.csv, b.txt.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return std::tie(exts[a], a) < std::tie(exts[b], b); });
  std::vector<std::string> sortedFiles;
  std::vector<std::shared_ptr<std::istream>> sortedStreams;
  for (size_t i : order) {
    sortedFiles.push_back(files[i]);
    if (!streams.empty())
      sortedStreams.push_back(streams[i]);
  }
  files = std::move(sortedFiles);
  if (!streams.empty())
    streams = std::move(sortedStreams);
}

} // namespace ulvarix
