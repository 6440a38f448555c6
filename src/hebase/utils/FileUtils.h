#ifndef SRC_HEBASE_UTILS_FILEUTILS_H_
#define SRC_HEBASE_UTILS_FILEUTILS_H_

#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ulvarix {

/// The environment variable's value, or nullptr when it is unset or empty.
const char* getNonEmptyEnv(const char* name);

// Working directories: the environment variable's value when set and not empty, else the default.
std::string getOutputDir();         // ULVARIX_OUTPUT_DIR, "./output"
std::string getExamplesOutputDir(); // ULVARIX_EXAMPLES_OUTPUT_DIR, "./output"
std::string getTestsOutputDir();    // ULVARIX_TESTS_OUTPUT_DIR, "./output"
std::string getBaseTempDir();       // ULVARIX_TEMP_DIR, else the system's temporary directory (TMPDIR, "/tmp")
std::string getExamplesDir();       // ULVARIX_EXAMPLES_DIR, "../examples"
std::string getDataSetsDir();       // ULVARIX_DATA_SETS_DIR, "../examples/data"
std::string getResourcesDir();      // ULVARIX_RESOURCES_DIR, else getShippedResourcesDir()
std::string getTestDataDir();       // ULVARIX_TEST_DATA_DIR, "../test/data"

/// The resources the library ships: "ulvarix_resources" beside the installed module (or the binary the library
/// is linked into), else the source tree's resources directory the library was built from.
std::string getShippedResourcesDir();

/// A fresh path under the base temporary directory: "<base>/ulvarix_<microseconds>_<random>". Creates nothing.
std::string getUniqueTempDir();

/// A file to read that does not exist ("Failed to open file <path>", like any failed open); Python sees it
/// as FileNotFoundError. Other open failures stay plain std::runtime_error.
class FileNotFoundError : public std::runtime_error
{
public:
  explicit FileNotFoundError(const std::string& path) : std::runtime_error("Failed to open file " + path) {}
};

/// File-system helpers. Directories the library creates carry a marker file, and only such directories
/// (or empty ones) are ever emptied: user data is never wiped by a mistyped path.
class FileUtils
{
public:
  /// The marker file placed in every directory the library creates for its own use.
  static const char* const DIR_MARKER_NAME;

  /// Creates one directory level; an existing directory is fine.
  static void createDir(const std::string& dir);
  /// Removes the directory and everything under it when it exists. Refuses names of fewer than 3
  /// characters, and the root, home and current directories and their parents.
  static void removeDir(const std::string& dir);
  /// Makes dir an empty directory of the library's own. An existing non-empty directory must carry the
  /// library's marker, else std::invalid_argument; the root, home and current directories and their
  /// parents are always refused.
  static void createCleanDir(const std::string& dir);
  /// Creates a new owner-only directory at a unique path under the base temporary directory (parents made
  /// as needed); never reuses an existing one. Returns its path.
  static std::string createUniqueTempDir();
  /// Creates a new owner-only directory at a unique path under parent (made owner-only when missing);
  /// never reuses an existing one. Returns its path.
  static std::string createUniqueDir(const std::string& parent);
  /// Whether path names something strictly inside dir, judged on the names alone: no ".." component
  /// may lead out of it.
  static bool isWithinDir(const std::string& path, const std::string& dir);
  /// Whether dir carries the library's marker.
  static bool isLibraryDir(const std::string& dir);

  /// Prints "Size of <label or path>: <size> <unit>" to standard output; returns the size in bytes.
  static int64_t reportFileSize(const std::string& path, const std::string& label = "");

  /// Opened with mode plus in (out); "Failed to open file <path>" on failure; then exceptionMask applies.
  /// mode and exceptionMask take std::ios open-mode and state bits (0 for plain text mode).
  static std::ifstream openIfstream(const std::string& path, unsigned mode = std::ios::binary,
                                    unsigned exceptionMask = std::ios::badbit | std::ios::failbit);
  static std::ofstream openOfstream(const std::string& path, unsigned mode = std::ios::binary,
                                    unsigned exceptionMask = std::ios::badbit | std::ios::failbit);

  /// True for any existing file, directory or other object.
  static bool fileExists(const std::string& path);
  /// FileNotFoundError for the first path that does not exist.
  static void requireFilesExist(const std::vector<std::string>& paths);
  /// The last component's extension, dot included ("" for none, "." and "..").
  static std::string extractExtension(const std::string& path);
  static bool pathHasSeparators(const std::string& name);
  /// Each file's extension, in order; refuses one outside validExtensions unless that set is empty.
  static std::vector<std::string> extractFileExtensions(const std::vector<std::string>& files,
                                                        const std::set<std::string>& validExtensions);
  static void rewindStreams(const std::vector<std::shared_ptr<std::istream>>& streams);
  /// Stable sort of files (and of streams with them, when given) by extension.
  static void sortByExtension(std::vector<std::shared_ptr<std::istream>>& streams, std::vector<std::string>& files,
                              const std::set<std::string>& validExtensions);

private:
  static void markLibraryDir(const std::string& dir);
  /// Refuses the root, home and current directories and any of their parents.
  static void refuseProtectedDir(const std::string& dir, const std::string& action);
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_FILEUTILS_H_ */
