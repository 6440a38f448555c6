// Linked into every test binary: ctest runs test processes in parallel, and code under test
// writes into the library's temporary directory, so each process gets its own, removed at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

class TempDirEnvironment : public ::testing::Environment
{
  std::string dir;

public:
  TempDirEnvironment() : dir("./ulvarix_tmp_test_" + std::to_string(getpid())) {}

  void SetUp() override
  {
    if (std::getenv("ULVARIX_TEMP_DIR") == nullptr)
      setenv("ULVARIX_TEMP_DIR", dir.c_str(), 1);
  }

  void TearDown() override
  {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

::testing::Environment* const tempDirEnvironment = ::testing::AddGlobalTestEnvironment(new TempDirEnvironment);

} // namespace
