/*
 * Checks that encoded bootstrapping transforms are written to disk under names that tell their
 * variants apart, and that transforms read back work like freshly computed ones. Constructing a
 * SealBootstrapUtils object with the cached configuration creates the files, in a directory named
 * after the context signature. A later object with storing switched off reads them, so the
 * computing object has to be constructed first. The paths are relative to the working directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/FileUtils.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "BootstrapTestUtils.h"

#include <dirent.h>

using namespace ulvarix;
using namespace ulvarix::bootstrap_test;
using namespace std;

namespace {

const unsigned long long MOCK_PRIME = 1099511627791ULL;

// Returns an empty set when the directory does not exist, so a missing cache shows up as a failed
// comparison. Only names that end in .bin with something before it count, and the set removes any
// dependence on directory order.
set<string> filesIn(const string& dir)
{
  set<string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr)
    return names;
  while (dirent* e = readdir(d)) {
    string name = e->d_name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".bin")
      names.insert(name);
  }
  closedir(d);
  return names;
}

// Target index 1 fixes the chain indexes in the file names: with both FFTs encoding is at 1 + 16 =
// 17 and decoding at 1 + 2 = 3.
BootstrapConfig cached(bool c2s, bool s2c)
{
  BootstrapConfig config;
  config.targetChainIndex = 1;
  config.coef2slotViaFFT = c2s;
  config.slot2coefViaFFT = s2c;
  return config;
}

} // namespace

TEST(TransformCacheTest, FactorTagsAndDirectory)
{
  // The tag is -1000 times the natural logarithm, cut to an integer: ln 0.5 = -0.693 gives 693,
  // and a factor of 1 gives 0.
  EXPECT_EQ(SealBootstrapUtils::factorTag(0.5), "693");
  EXPECT_EQ(SealBootstrapUtils::factorTag(2), "-693");
  EXPECT_EQ(SealBootstrapUtils::factorTag(1), "0");
  auto he = context("SEAL_CKKS", 512, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), 0);
  EXPECT_EQ(u.getCacheDir(), "./output/context_SEAL_KEY_DEG1024_MID40_EXT11_D17_INSEC");
}

TEST(TransformCacheTest, FilesPerOptionCombination)
{
  TempWorkingDir cwd;
  auto he = context("Mockup_Mockup", 8, 17);
  string dir = "./output/" + he->getSignature();
  {
    SealBootstrapUtils u(*he, cached(true, true), MOCK_PRIME);
    string tag = SealBootstrapUtils::factorTag(u.decodingFactor);
    EXPECT_EQ(filesIn(dir), (set<string>{"ENC_FFT_CI17_F" + SealBootstrapUtils::factorTag(u.encodingFactor) + ".bin",
                                         "DEC_FFT_CI3_F" + tag + ".bin", "DEC_FFT_CI_MIRROR3_F" + tag + ".bin"}));
    EXPECT_FALSE(u.encodedEncodingMatrix);
    EXPECT_FALSE(u.encodedDecodingRealsMatrix);
  }
  // All three configurations share one directory because the context is the same, so leftovers
  // would break the exact set comparisons.
  FileUtils::removeDir("./output");
  {
    SealBootstrapUtils u(*he, cached(false, false), MOCK_PRIME);
    // The pure matrix form costs 14, hence index 1 + 14 = 15.
    EXPECT_EQ(filesIn(dir), (set<string>{"ENC_CI15_F" + SealBootstrapUtils::factorTag(u.encodingFactor) + ".bin",
                                         "DEC_CI2.bin"}));
    EXPECT_EQ(u.encodedEncodingMatrix->size(), 8u);
  }
  FileUtils::removeDir("./output");
  {
    SealBootstrapUtils u(*he, cached(true, false), MOCK_PRIME);
    set<string> files = filesIn(dir);
    EXPECT_EQ(files.size(), 2u);
    // Decoding by matrix stays at index 2, but the file name differs from DEC_CI2 above, so the
    // two variants never share a cache entry.
    EXPECT_EQ(files.count("DEC_FFT_CI2.bin"), 1u);
  }
}

TEST(TransformCacheTest, LoadedTransformsMatchComputedOnes)
{
  TempWorkingDir cwd;
  // FFT layers on real encryption; the matrices, which cost a rotation per slot, on a clear context.
  for (bool fft : {true, false}) {
    string name = fft ? "SEAL_CKKS" : "Mockup_Mockup";
    int slots = fft ? 512 : 16;
    auto he = context(name, slots, 17);
    unsigned long long firstMod = fft ? 0 : MOCK_PRIME;
    Encoder enc(*he);
    vector<double> v(slots);
    for (int i = 0; i < slots; ++i)
      v[i] = cos(0.05 * i) / 2;
    auto roundTrip = [&](SealBootstrapUtils& u) {
      CTile c(*he);
      // The encoder is shared by both round trips, so its default scale is changed only around
      // this one encoding.
      enc.setDefaultScale(he->getAccurateScale(0));
      enc.encodeEncrypt(c, v, u.encodingChainIndex);
      enc.restoreDefaultScale();
      CTile coefficients = u.coef2slot(c).first;
      // Drops straight to the index the decoding transform was encoded for, skipping the levels
      // between the two transforms.
      coefficients.setChainIndex(u.decodingChainIndex);
      CTile none(*he);
      return enc.decryptDecodeDouble(u.slot2coef(coefficients, none));
    };
    BootstrapConfig config = cached(fft, fft);
    // Both factors are then 1, so the two transforms cancel and the input itself is the expected
    // result.
    config.scaleInMatrices = false;
    SealBootstrapUtils computed(*he, config, firstMod);
    vector<double> first = roundTrip(computed);
    // The second object reads every transform back instead of computing it.
    config.storeEncMatrices = false;
    SealBootstrapUtils loaded(*he, config, firstMod);
    if (fft) {
      // Empty coefs show that the layer was not computed here, while the rotation plan must still
      // be present to evaluate it. The matrix pass is checked by its values alone.
      EXPECT_TRUE(loaded.fftUtils->c2sLayers[0].coefs.empty());
      EXPECT_FALSE(loaded.fftUtils->c2sLayers[0].rotationParent.empty());
    }
    vector<double> second = roundTrip(loaded);
    for (int i = 0; i < slots; ++i) {
      ASSERT_NEAR(first[i], v[i], 1e-5) << name << " slot " << i;
      ASSERT_NEAR(second[i], v[i], 1e-5) << name << " slot " << i;
    }
  }
}
