// Linked into every test binary: ULVARIX_TEST_ENGINE_THREADS=N runs the whole binary with the engine's
// operations spread over N threads (the default is one), so that the thread sanitizer sees every path
// that reaches the engine's workers, not only the tests that set a thread count of their own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ckks/word/Parallel.h"

namespace {

class EngineThreadsEnvironment : public ::testing::Environment
{
public:
  void SetUp() override
  {
    const char* value = std::getenv("ULVARIX_TEST_ENGINE_THREADS");
    if (value == nullptr)
      return;
    char* end = nullptr;
    long count = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || count < 1 || count > 256)
      FAIL() << "ULVARIX_TEST_ENGINE_THREADS is not a thread count: " << value;
    ckks::Parallel::setThreadCount(static_cast<int>(count));
  }
};

::testing::Environment* const engineThreadsEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineThreadsEnvironment);

} // namespace
