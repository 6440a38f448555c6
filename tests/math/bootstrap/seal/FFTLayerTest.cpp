#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/bootstrap/seal/FFTLayer.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include "ckks/word/Parallel.h"

#include "BootstrapTestUtils.h"

using namespace ulvarix;
using namespace ulvarix::bootstrap_test;
using namespace std;

namespace {

const unsigned long long MOCK_PRIME = 1099511627791ULL;
using Vec = vector<complex<double>>;

// The layer's map in the clear: out[j] = sum over r of coefs[r][j] * x[(j + r) mod n].
Vec applyClear(const FFTLayer& layer, const Vec& x)
{
  int n = static_cast<int>(x.size());
  Vec out(n, 0.0);
  for (const auto& [r, c] : layer.coefs)
    for (int j = 0; j < n; ++j)
      out[j] += c[j] * x[(j + r) % n];
  return out;
}

set<int> rotationsOf(const FFTLayer& layer)
{
  set<int> keys;
  for (const auto& entry : layer.coefs)
    keys.insert(entry.first);
  return keys;
}

Vec sample(int n)
{
  Vec v(n);
  for (int i = 0; i < n; ++i)
    v[i] = complex<double>(sin(0.7 * i + 0.1), cos(1.3 * i) / 2);
  return v;
}

// A layer over the given rotations, encoded on the utils' context.
FFTLayer encodedLayer(SealBootstrapUtils& u, const vector<int>& rotations)
{
  FFTLayer layer(u);
  for (int r : rotations)
    layer.getCoefsForRot(r);
  layer.encodeLayer(1, u.context.getDefaultScale());
  return layer;
}

class CoutCapture
{
public:
  CoutCapture() : old(cout.rdbuf(buffer.rdbuf())) {}
  ~CoutCapture() { cout.rdbuf(old); }
  string text() const { return buffer.str(); }

private:
  stringstream buffer;
  streambuf* old;
};

} // namespace

TEST(FFTLayerTest, DependencyDag)
{
  auto he = context("Mockup_Mockup", 16, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);

  FFTLayer layer = encodedLayer(u, {0, 4, 12});
  layer.createRotationDependencyMap();
  EXPECT_EQ(layer.rotationParent, (map<int32_t, int32_t>{{0, 0}, {4, 0}, {12, 0}}));
  EXPECT_EQ(layer.rotationStep, (map<int32_t, int32_t>{{0, 0}, {4, 4}, {12, -4}}));
  EXPECT_EQ(layer.rotationDepth, (map<int32_t, int32_t>{{0, 0}, {4, 1}, {12, 1}}));
  layer.rotationStep[4] = 99;
  layer.createRotationDependencyMap();
  EXPECT_EQ(layer.rotationStep[4], 99);

  // 3 is reached from 2 (depth 1) by +1, not from 4 by -1: the lower parent wins on equal steps.
  FFTLayer chain = encodedLayer(u, {0, 2, 3, 4});
  chain.createRotationDependencyMap();
  EXPECT_EQ(chain.rotationParent[3], 2);
  EXPECT_EQ(chain.rotationStep[3], 1);

  FFTLayer unreachable = encodedLayer(u, {0, 3});
  CoutCapture out;
  EXPECT_EQ(errorOf([&] { unreachable.createRotationDependencyMap(); }), "unreachable rotations");
  EXPECT_EQ(out.text(), ""); // the error says it; nothing is printed
}

TEST(FFTLayerTest, MergeComposesInOrder)
{
  auto he = context("Mockup_Mockup", 16, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);
  FFTLayer ones(u);
  for (auto& c : ones.getCoefsForRot(0))
    c = 1;
  FFTLayer next(u);
  next.getCoefsForRot(0) = sample(16);
  next.getCoefsForRot(8 + 16) = sample(16);
  FFTLayer out(u);
  ones.mergeWith(next, out);
  EXPECT_EQ(out.coefs, next.coefs);

  FFTLayer first(u);
  first.getCoefsForRot(1) = sample(16);
  first.getCoefsForRot(-3) = sample(16);
  FFTLayer composed(u);
  first.mergeWith(next, composed);
  Vec x = sample(16);
  Vec expected = applyClear(next, applyClear(first, x));
  Vec actual = applyClear(composed, x);
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(abs(actual[i] - expected[i]), 0, 1e-12);
  FFTLayer empty(u);
  first.mergeWith(empty, composed);
  EXPECT_TRUE(composed.coefs.empty());
}

TEST(FFTLayerTest, ProcessingMatchesTheClearMap)
{
  // Dense offsets sum their giant steps by Horner's rule; sparse ones rotate each group on its own. Many
  // offsets take 16 baby steps, which the real back end forms by several rounds of hoisted rotations. The
  // offsets -31..31 of five joined stages take 8 baby steps, from 0 to 7: a round of power-of-two rotations
  // more than from -1 to 6, but 8 giant steps instead of 9, one whole rotation fewer.
  for (string name : {"Mockup_Mockup", "SEAL_CKKS"})
  for (string kind : {"dense", "sparse", "many", "window"}) {
    int slots = name == "SEAL_CKKS" ? 512 : 16;
    auto he = context(name, slots, 17);
    SealBootstrapUtils u(*he, inMemoryConfig(1), name == "SEAL_CKKS" ? 0 : MOCK_PRIME);
    FFTLayer layer(u);
    vector<int> offsets = kind == "dense" ? vector<int>{0, 1, 2, 5, slots - 1} : vector<int>{0, 1, 3, slots / 2};
    if (kind == "many") {
      offsets.clear();
      for (int r = 0; r < 150 && r < slots; ++r)
        offsets.push_back((r * 7) % slots);
    }
    if (kind == "window") {
      if (slots < 64)
        continue;
      offsets.clear();
      for (int r = -31; r <= 31; ++r)
        offsets.push_back((r + slots) % slots);
    }
    for (int r : offsets)
      for (int i = 0; i < slots; ++i)
        layer.getCoefsForRot(r)[i] = complex<double>(cos(0.1 * i * (r + 1)), 0.25);
    Encoder enc(*he);
    layer.encodeLayer(3, he->getAccurateScale(3));
    layer.createRotationDependencyMap();
    Vec x = sample(slots);
    // Processing moves the values into the baby-step giant-step groups.
    Vec expected = applyClear(layer, x);
    CTile c(*he);
    enc.encodeEncrypt(c, x, 3);
    layer.processCiphertextByLayer(c);
    EXPECT_TRUE(layer.coefs.empty());
    if (kind == "window") {
      EXPECT_EQ(layer.babyCount, 8);
      EXPECT_EQ(layer.babyLow, 0);
      EXPECT_EQ(layer.giantSteps.size(), 8u);
    }
    c.rescaleRaw();
    Vec actual = enc.decryptDecodeComplex(c);
    for (int i = 0; i < slots; ++i)
      ASSERT_NEAR(abs(actual[i] - expected[i]), 0, 1e-5) << name << " " << kind << " slot " << i;
    // A product one rescale above the layer: its rotations are rescaled as their key switches end.
    if (name != "SEAL_CKKS")
      continue;
    CTile above(*he);
    Encoder product(*he);
    product.setDefaultScale(he->getAccurateScale(3) * static_cast<double>(he->getModulusChain()->at(4)));
    product.encodeEncrypt(above, x, 4);
    layer.processCiphertextByLayer(above);
    EXPECT_EQ(above.getChainIndex(), 3);
    above.rescaleRaw();
    actual = enc.decryptDecodeComplex(above);
    for (int i = 0; i < slots; ++i)
      ASSERT_NEAR(abs(actual[i] - expected[i]), 0, 1e-5) << name << " " << kind << " from above, slot " << i;
  }
  auto he = context("Mockup_Mockup", 16, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);
  FFTLayer empty(u);
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, sample(16), 3);
  EXPECT_EQ(errorOf([&] { empty.processCiphertextByLayer(c); }), "empty layer");
}

TEST(FFTUtilsTest, StagesAndJoins)
{
  auto he4 = context("Mockup_Mockup", 4, 17);
  SealBootstrapUtils u4(*he4, inMemoryConfig(1), MOCK_PRIME);
  FFTUtils f4(u4);
  vector<FFTLayer> layers;
  f4.calculateLayersCoef2Slot(layers, 1);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(rotationsOf(layers[0]), (set<int>{0, 2}));
  EXPECT_EQ(rotationsOf(layers[1]), (set<int>{0, 1, 3}));
  f4.joinLayers(layers);
  EXPECT_EQ(rotationsOf(layers[1]), (set<int>{0, 1, 3}));
  f4.calculateLayersSlot2CoefMirror(layers, 1);
  EXPECT_EQ(layers.size(), 4u);

  auto he8 = context("Mockup_Mockup", 8, 17);
  SealBootstrapUtils u8(*he8, inMemoryConfig(1), MOCK_PRIME);
  FFTUtils f8(u8);
  f8.calculateLayersCoef2Slot(layers, 1);
  ASSERT_EQ(layers.size(), 3u);
  f8.joinLayers(layers);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(rotationsOf(layers[0]), (set<int>{0, 4}));
  EXPECT_EQ(rotationsOf(layers[1]), (set<int>{0, 1, 2, 3, 5, 6, 7}));

  vector<FFTLayer> single(1, FFTLayer(u8));
  EXPECT_THROW(f8.joinLayers(single), std::invalid_argument);
}

TEST(FFTUtilsTest, JoinedLayersAreTheSameAtAnyThreadCount)
{
  // The diagonals of a product of layers are summed over the engine's workers: every thread count must
  // give the single-threaded sums to the last bit.
  auto he = context("Mockup_Mockup", 64, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);
  FFTUtils f(u);
  auto joined = [&](int threads) {
    ckks::Parallel::setThreadCount(threads);
    vector<FFTLayer> layers;
    f.calculateLayersCoef2Slot(layers, 1);
    f.joinLayers(layers);
    return layers;
  };
  const int saved = ckks::Parallel::getThreadCount();
  const vector<FFTLayer> single = joined(1);
  ASSERT_EQ(single.size(), 2u);
  EXPECT_GT(single[1].coefs.size(), 2u);
  for (int threads : {3, 8}) {
    const vector<FFTLayer> layers = joined(threads);
    ASSERT_EQ(layers.size(), single.size());
    for (size_t l = 0; l < layers.size(); ++l)
      EXPECT_TRUE(layers[l].coefs == single[l].coefs) << threads << " threads, layer " << l;
  }
  ckks::Parallel::setThreadCount(saved);
}

TEST(FFTUtilsTest, SlotToCoefThenCoefToSlotHalvesTheInput)
{
  auto he = context("Mockup_Mockup", 16, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);
  FFTUtils f(u);
  vector<FFTLayer> s2c, c2s;
  f.calculateLayersSlot2Coef(s2c, 1);
  f.calculateLayersCoef2Slot(c2s, 1);
  Vec x = sample(16);
  Vec y = x;
  for (const auto& layer : s2c)
    y = applyClear(layer, y);
  for (const auto& layer : c2s)
    y = applyClear(layer, y);
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(abs(y[i] - 0.5 * x[i]), 0, 1e-12);
  // Joining, into two factors or into three, keeps the composed map.
  for (int factors : {2, 3}) {
    f.calculateLayersSlot2Coef(s2c, 1);
    f.calculateLayersCoef2Slot(c2s, 1);
    f.joinLayers(s2c, factors);
    f.joinLayers(c2s, factors);
    ASSERT_EQ(c2s.size(), static_cast<size_t>(factors));
    Vec z = x;
    for (const auto* list : {&s2c, &c2s})
      for (const auto& layer : *list)
        z = applyClear(layer, z);
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(abs(z[i] - 0.5 * x[i]), 0, 1e-12) << factors;
  }
  EXPECT_THROW(f.joinLayers(c2s, 4), std::invalid_argument);
}

TEST(FFTUtilsTest, RealSlotToCoefIsTheHalvedConstantMapPlusItsConjugate)
{
  // For real inputs the high coefficients mirror the low ones: the transform plus its mirror equals the
  // transform with the constant (slot 0) halved plus its conjugate, before and after joining.
  auto he = context("Mockup_Mockup", 16, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);
  FFTUtils f(u);
  Vec x(16);
  for (int i = 0; i < 16; ++i)
    x[i] = sin(0.9 * i + 0.3);
  for (bool joined : {false, true}) {
    vector<FFTLayer> s2c, mirror, halved;
    f.calculateLayersSlot2Coef(s2c, 0.7);
    f.calculateLayersSlot2CoefMirror(mirror, 0.7);
    f.calculateLayersSlot2CoefHalvedConstant(halved, 0.7);
    if (joined)
      for (auto* layers : {&s2c, &mirror, &halved})
        f.joinLayers(*layers);
    Vec a = x, b = x, c = x;
    for (const auto& layer : s2c)
      a = applyClear(layer, a);
    for (const auto& layer : mirror)
      b = applyClear(layer, b);
    for (const auto& layer : halved)
      c = applyClear(layer, c);
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(abs(a[i] + b[i] - 2.0 * c[i].real()), 0, 1e-12) << i;
  }
}

TEST(FFTUtilsTest, EncodingScalesAndMissingFile)
{
  auto he = context("Mockup_Mockup", 8, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);
  FFTUtils f(u);
  vector<FFTLayer> layers;
  f.calculateLayersCoef2Slot(layers, 1);
  double delta = he->getDefaultScale();
  f.encodeLayers(layers, 5, true);
  // The diagonals stay values, encoded at the layer's chain index and scale when stored or used.
  EXPECT_TRUE(layers[0].encodedCoefs.empty());
  EXPECT_EQ(layers[0].encodedDiagonal(0).getScale(), delta * delta);
  EXPECT_EQ(layers[1].encodedDiagonal(0).getScale(), delta);
  EXPECT_EQ(layers[2].encodedDiagonal(0).getScale(), delta);
  EXPECT_EQ(layers[2].encodedDiagonal(0).getChainIndex(), 5);
  EXPECT_FALSE(f.loadEncodedLayersFromFile(layers, "no/such/file.bin"));
  EXPECT_EQ(layers.size(), 3u);
}

// A cached-transform file that cannot be read says which file and why, and leaves the layers as they were.
TEST(FFTUtilsTest, UnreadableCacheFileIsNamed)
{
  auto he = context("Mockup_Mockup", 8, 17);
  SealBootstrapUtils u(*he, inMemoryConfig(1), MOCK_PRIME);
  FFTUtils f(u);
  vector<FFTLayer> layers;
  f.calculateLayersCoef2Slot(layers, 1);
  f.encodeLayers(layers, 5, true);
  const string dir = ::testing::TempDir();
  const string stored = dir + "/ulvarix_fft_layers.bin";
  f.storeEncodedLayersToFile(layers, stored);
  std::ifstream whole(stored, std::ios::binary);
  const string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 100u);

  struct Case
  {
    string content;
    string why;
  };
  for (const Case& c : {Case{"", "the file is empty"}, Case{bytes.substr(0, bytes.size() / 2), "truncated or corrupt"},
                        Case{bytes.substr(0, 3), "truncated or corrupt"}}) {
    const string path = dir + "/ulvarix_fft_layers_bad.bin";
    std::ofstream(path, std::ios::binary) << c.content;
    const size_t before = layers.size();
    try {
      f.loadEncodedLayersFromFile(layers, path);
      ADD_FAILURE() << "loaded " << c.content.size() << " bytes";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(string(e.what()).find(path), string::npos) << e.what();
      EXPECT_NE(string(e.what()).find(c.why), string::npos) << e.what();
    }
    EXPECT_EQ(layers.size(), before);
    std::remove(path.c_str());
  }
  EXPECT_TRUE(f.loadEncodedLayersFromFile(layers, stored));
  EXPECT_EQ(layers.size(), 2u);
  std::remove(stored.c_str());
}
