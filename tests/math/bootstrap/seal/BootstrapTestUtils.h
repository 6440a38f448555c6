#ifndef ULVARIX_TESTS_MATH_BOOTSTRAP_SEAL_BOOTSTRAPTESTUTILS_H
#define ULVARIX_TESTS_MATH_BOOTSTRAP_SEAL_BOOTSTRAPTESTUTILS_H

#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include "hebase/HeConfigRequirement.h"
#include "hebase/TestUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/FileUtils.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace ulvarix {
namespace bootstrap_test {

using hetest::errorOf;

// Contexts are costly to key; each kind and shape is made once per test binary.
inline std::shared_ptr<HeContext> context(const std::string& name, int slots, int depth)
{
  static std::map<std::string, std::shared_ptr<HeContext>> cache;
  std::string key = name + "/" + std::to_string(slots) + "/" + std::to_string(depth);
  auto it = cache.find(key);
  if (it != cache.end())
    return it->second;
  auto he = HeContext::create(name, HeConfigRequirement::insecure(slots, depth, 40, 10));
  cache[key] = he;
  return he;
}

// A configuration that keeps the transforms in memory only, with a low target so that short chains serve.
inline BootstrapConfig inMemoryConfig(int target)
{
  BootstrapConfig config;
  config.targetChainIndex = target;
  config.loadEncMatrices = false;
  config.storeEncMatrices = false;
  return config;
}

// Runs the body with a fresh temporary working directory, so that "./output" lands there.
class TempWorkingDir
{
public:
  TempWorkingDir()
  {
    char buf[4096];
    previous = getcwd(buf, sizeof buf) ? buf : ".";
    dir = FileUtils::createUniqueTempDir();
    if (chdir(dir.c_str()) != 0)
      throw std::runtime_error("cannot enter " + dir);
  }
  ~TempWorkingDir()
  {
    if (chdir(previous.c_str()) == 0)
      FileUtils::removeDir(dir);
  }
  std::string dir;

private:
  std::string previous;
};

} // namespace bootstrap_test
} // namespace ulvarix

#endif
