#ifndef TESTS_AI_OWNTEMPDIR_H_
#define TESTS_AI_OWNTEMPDIR_H_

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "hebase/utils/FileUtils.h"

namespace ulvarix {

/// A temporary directory of the test's own, removed afterwards, so that what the code under test
/// leaves there is the test's alone.
class OwnTempDir
{
public:
  explicit OwnTempDir(const std::string& name)
  {
    setenv("ULVARIX_TEMP_DIR", ("./ulvarix_tmp_" + name + "_" + std::to_string(getpid())).c_str(), 1);
  }
  ~OwnTempDir()
  {
    try {
      FileUtils::removeDir(getBaseTempDir());
    } catch (...) {
    }
    unsetenv("ULVARIX_TEMP_DIR");
  }
  OwnTempDir(const OwnTempDir&) = delete;
  OwnTempDir& operator=(const OwnTempDir&) = delete;
};

} // namespace ulvarix

#endif /* TESTS_AI_OWNTEMPDIR_H_ */
