// Bootstrapping, like every engine operation, gives the same ciphertext at every instruction level.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "ckks/word/SimdLevel.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"

#include "BootstrapTestUtils.h"

using namespace ulvarix;
using namespace ulvarix::bootstrap_test;

TEST(BootstrapSimdLevelsTest, ProductRotationAndBootstrapAreIdenticalAtEveryLevel)
{
  const ckks::SimdLevel saved = ckks::activeSimdLevel();
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 19, 50, 10);
  req.bootstrappable = true;
  req.bootstrapConfig = inMemoryConfig(-1);
  auto he = HeContext::create("SEAL_CKKS", req);
  Encoder enc(*he);
  std::vector<double> v(512);
  for (int i = 0; i < 512; ++i)
    v[i] = 0.8 * std::sin(0.37 * i + 0.1);
  // Encrypted once, outside the loop: encryption is randomised, so a new ciphertext for each level
  // would differ in its bytes whatever the arithmetic did.
  CTile fresh(*he);
  enc.encodeEncrypt(fresh, v, 2);
  std::string reference;
  for (ckks::SimdLevel level : {ckks::SimdLevel::Portable, ckks::SimdLevel::Avx2, ckks::SimdLevel::Avx512,
                                ckks::SimdLevel::Avx512Ifma}) {
    // Levels above the detected one are skipped, which relies on the enumerators being ordered by
    // capability.
    if (level > ckks::detectedSimdLevel())
      continue;
    ckks::setSimdLevel(level);
    CTile c = fresh;
    c.multiply(fresh);
    c.rotate(1);
    c.bootstrap();
    std::ostringstream out;
    c.save(out);
    // The first level to run, Portable, fills the reference; each later one must match its
    // serialised bytes exactly, not just within a tolerance.
    if (reference.empty())
      reference = out.str();
    else
      EXPECT_TRUE(out.str() == reference) << "level " << ckks::simdLevelName(level) << " differs from portable";
  }
  // Tests that run later in the process would otherwise inherit the last level tried.
  ckks::setSimdLevel(saved);
}
