/*
 * Builds the linear maps between coefficients and slots as lists of sparse layers and applies them
 * to a ciphertext. Each butterfly stage first becomes one layer of two or three diagonals keyed by
 * rotation; runs of stages are then multiplied into two or three denser layers, which get a chain
 * index and scale and have their rotations planned. Joining has to come before encoding, because
 * the scales are chosen from the number of layers left. A cache file can supply two encoded layers
 * instead. List order is the order of application throughout.
 */
#include "math/bootstrap/seal/FFTUtils.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/FileUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace std;

namespace ulvarix {

// Slot count and verbosity are copied here once, while utils is held by reference and must outlive
// this object.
FFTUtils::FFTUtils(SealBootstrapUtils& utils)
    : utils(utils), n(utils.slots), verbosity(static_cast<int32_t>(utils.configuration.verbosity))
{
}

// The exponent is generator^j mod 4 * len, stretched by n / len to index the table of roots.
// Multiplying before dividing keeps this exact, as len divides n: for n = 8, len = 4, j = 1, k is
// 5 and the index 8 * 5 / 4 = 10.
complex<double> FFTUtils::butterflyRoot(int len, int j) const
{
  long k = SealBootstrapUtils::powMod(generator, j, 4 * len);
  long index = (static_cast<long>(n) * k / len) % utils.M;
  return utils.rootsOfUnity[index];
}

// Stages run from block length n down to 2. Within a block, out[p] = (x[p] + x[q]) / 2 and out[q]
// = (x[p] - x[q]) / (2 * root), which undoes the slot-to-coefficient butterfly of the same length.
// With n < 2 the list stays empty.
void FFTUtils::calculateLayersCoef2Slot(vector<FFTLayer>& layers, double f)
{
  layers.clear();
  if (n < 2)
    return;
  bool first = true;
  for (int len = n; len >= 2; len /= 2) {
    int half = len / 2;
    FFTLayer layer(utils);
    layer.getCoefsForRot(0);
    for (int g = 0; g < n; g += len) {
      for (int j = 0; j < half; ++j) {
        int p = g + j;
        int q = g + half + j;
        complex<double> t = 0.5 / butterflyRoot(len, j);
        // The first stage alone carries the constant f / 2, so the whole transform is scaled by it
        // once.
        if (first) {
          layer.getCoefsForRot(0)[p] += 0.25 * f;
          layer.getCoefsForRot(half)[p] += 0.25 * f;
          // Row q reaches its partner p by rotating n - half, since (q + n - half) mod n = p. When
          // len = n this is the same diagonal as half; rows p and q are disjoint, so the entries
          // do not collide.
          layer.getCoefsForRot(n - half)[q] += 0.5 * f * t;
          layer.getCoefsForRot(0)[q] -= 0.5 * f * t;
        } else {
          layer.getCoefsForRot(0)[p] += 0.5;
          layer.getCoefsForRot(half)[p] += 0.5;
          layer.getCoefsForRot(n - half)[q] += t;
          layer.getCoefsForRot(0)[q] -= t;
        }
      }
    }
    layers.push_back(std::move(layer));
    first = false;
  }
}

// Stages run from block length 2 up to n, with out[p] = x[p] + z * x[q] and out[q] = x[p] - z *
// x[q].
void FFTUtils::calculateLayersSlot2Coef(vector<FFTLayer>& layers, double f)
{
  layers.clear();
  if (n < 2)
    return;
  for (int len = 2; len <= n; len *= 2) {
    int half = len / 2;
    FFTLayer layer(utils);
    layer.getCoefsForRot(0);
    for (int g = 0; g < n; g += len) {
      for (int j = 0; j < half; ++j) {
        int p = g + j;
        int q = g + half + j;
        complex<double> z = butterflyRoot(len, j);
        complex<double> a = 1;
        // The last stage takes the factor in both of its terms, so every output is scaled by f
        // exactly once.
        if (len == n) {
          a = f;
          z = f * z;
        }
        layer.getCoefsForRot(0)[p] += a;
        layer.getCoefsForRot(half)[p] += z;
        layer.getCoefsForRot(n - half)[q] += a;
        layer.getCoefsForRot(0)[q] -= z;
      }
    }
    layers.push_back(std::move(layer));
  }
}

// Yields log2(n) + 2 layers, five for n = 8: a diagonal head, the stages and a diagonal tail. The
// head clears slot 0 and multiplies the others by -i. In the stages the root sits on the first
// half instead of the second: out[p] = z * x[p] + x[q], out[q] = x[q] - z * x[p]. The tail applies
// f and a per-slot root.
void FFTUtils::calculateLayersSlot2CoefMirror(vector<FFTLayer>& layers, double f)
{
  layers.clear();
  FFTLayer head(utils);
  auto& h = head.getCoefsForRot(0);
  h[0] = 0;
  for (int i = 1; i < n; ++i)
    h[i] = complex<double>(0, -1);
  layers.push_back(std::move(head));
  if (n >= 2) {
    for (int len = 2; len <= n; len *= 2) {
      int half = len / 2;
      FFTLayer layer(utils);
      layer.getCoefsForRot(0);
      for (int g = 0; g < n; g += len) {
        for (int j = 0; j < half; ++j) {
          int p = g + j;
          int q = g + half + j;
          complex<double> z = butterflyRoot(len, j);
          layer.getCoefsForRot(0)[p] += z;
          layer.getCoefsForRot(half)[p] += 1.0;
          layer.getCoefsForRot(n - half)[q] -= z;
          layer.getCoefsForRot(0)[q] += 1.0;
        }
      }
      layers.push_back(std::move(layer));
    }
  }
  FFTLayer tail(utils);
  auto& t = tail.getCoefsForRot(0);
  for (int i = 0; i < n; ++i)
    t[i] = f * utils.zeta(i, 1);
  layers.push_back(std::move(tail));
}

// Halving the input is folded into the first layer's coefficients, so it costs no extra layer. For
// n = 8, rotation 7 reads slot 0 in row 1, and rotation 0 reads it in row 0.
void FFTUtils::calculateLayersSlot2CoefHalvedConstant(vector<FFTLayer>& layers, double f)
{
  calculateLayersSlot2Coef(layers, f);
  if (layers.empty())
    return;
  // The entries that read input slot 0: out[j] += w_r[j] x[j + r] with j + r = 0 mod n.
  for (auto& [r, w] : layers[0].coefs)
    w[(n - r) % n] *= 0.5;
}

// Throws unless there are at least two layers and factors lies between 2 and their count.
void FFTUtils::joinLayers(vector<FFTLayer>& layers, int factors)
{
  int count = static_cast<int>(layers.size());
  if (count < 2)
    throw invalid_argument("joining needs at least two layers, got " + to_string(count));
  if (factors < 2 || factors > count)
    throw invalid_argument("cannot join " + to_string(count) + " layers into " + to_string(factors));
  TimerSection timer("joinLayers");
  auto compose = [&](int from, int to) {
    FFTLayer acc = layers[from];
    for (int k = from + 1; k <= to; ++k) {
      FFTLayer out(utils);
      acc.mergeWith(layers[k], out);
      acc = std::move(out);
    }
    return acc;
  };
  // Runs of equal length, the longer ones last (15 stages in two: 7 and 8).
  vector<FFTLayer> joined;
  int from = 0;
  for (int i = 0; i < factors; ++i) {
    // The remainder goes to the last runs, one stage each: 17 stages in three give 5, 6 and 6.
    int length = count / factors + (i >= factors - count % factors ? 1 : 0);
    if (verbosity >= 1)
      cout << "Merging [" << from << "," << from + length - 1 << "]" << endl;
    joined.push_back(compose(from, from + length - 1));
    from += length;
  }
  // Replaced only now, because every run is composed from the original stages.
  layers = std::move(joined);
}

// Chosen so that an input at the scale of index 0, multiplied by all factors and rescaled by the
// primes at ci, ci - 1 and ci - 2, ends at the table's scale for ci - 3. Hence ci must be at least
// 3.
double FFTUtils::coef2slotScaleProduct(int ci) const
{
  const HeContext& he = utils.context;
  auto q = [&](int c) { return static_cast<double>(he.getModulusChain()->at(c)); };
  return he.getAccurateScale(ci - 3) * q(ci - 2) * q(ci - 1) * q(ci) / he.getAccurateScale(0);
}

int FFTUtils::coef2slotFactors(int stages, int ci) const
{
  const BootstrapConfig& config = utils.configuration;
  // Fewer than three stages cannot be joined into three factors.
  if (utils.context.getTraits().getIsMockup() || config.loadEncMatrices || config.storeEncMatrices || stages < 3)
    return 2;
  double delta = utils.context.getDefaultScale();
  double f = utils.encodingFactor;
  double total = coef2slotScaleProduct(ci);
  // The two scales are delta^2, weakened by f in the values, and total / delta^2. With delta =
  // 2^40 and total = 2^120, f = 1 compares 2^40 with 2^40 and gives three; f = 2^-6 compares 2^38
  // with 2^40 and gives two.
  double weakestOfTwo = min(delta * delta * f, total / (delta * delta));
  return cbrt(total * f) >= weakestOfTwo ? 3 : 2;
}

void FFTUtils::encodeLayers(vector<FFTLayer>& layers, int ci, bool isCoef2Slot)
{
  TimerSection timer("encodeLayers");
  const HeContext& he = utils.context;
  bool mockup = he.getTraits().getIsMockup();
  double delta = he.getDefaultScale();
  auto q = [&](int c) { return static_cast<double>(he.getModulusChain()->at(c)); };
  const BootstrapConfig& config = utils.configuration;
  // Zero keeps all coefficient-to-slot factors at the same chain index.
  const int step = mockup || config.loadEncMatrices || config.storeEncMatrices ? 0 : 1;
  // Three factors share the scales of coefficient to slot so that each rounds alike: the first, whose
  // values carry the encoding factor, gets that much more scale.
  if (isCoef2Slot && !mockup && layers.size() == 3) {
    double total = coef2slotScaleProduct(ci);
    double f = utils.encodingFactor;
    double even = cbrt(total * f);
    layers[0].encodeLayer(ci, even / f);
    layers[1].encodeLayer(ci - step, even);
    // Taking the last scale as the remainder holds the product at total. For total = 2^120 and f =
    // 2^-6, even is 2^38 and the scales are 2^44, 2^38 and 2^38.
    layers[2].encodeLayer(ci - 2 * step, total / (even / f) / even);
    return;
  }
  // Three slot-to-coefficient factors, one level each: each after the first is encoded one chain index
  // lower, its rotated inputs rescaled, at the scale that keeps the chain's table (the input comes at the
  // table's scale of its chain index).
  if (!isCoef2Slot && !mockup && layers.size() == 3) {
    for (int i = 0; i < 3; ++i)
      layers[i].encodeLayer(ci - i, he.getAccurateScale(ci - i));
    return;
  }
  // The remaining cases are two factors, or any number on a mockup. The first coefficient-to-slot
  // factor gets delta^2 even on a mockup, and the second gets what is left of the scale product.
  // Slot-to-coefficient factors all stay at ci, though their scales follow the table downwards.
  for (size_t i = 0; i < layers.size(); ++i) {
    double scale;
    if (isCoef2Slot && i == 0)
      scale = delta * delta;
    else if (mockup)
      scale = delta;
    else if (isCoef2Slot && i == 1)
      scale = he.getAccurateScale(ci - 3) * q(ci - 2) * q(ci - 1) * q(ci) / (delta * delta * he.getAccurateScale(0));
    else
      scale = he.getAccurateScale(ci - static_cast<int>(i));
    layers[i].encodeLayer(isCoef2Slot ? ci - step * static_cast<int>(i) : ci, scale);
  }
}

// Grouping releases the encoded diagonals of layers loaded from a cache file, so they no longer
// hold them afterwards.
void FFTUtils::createRotationDependencyMaps(vector<FFTLayer>& layers)
{
  for (auto& layer : layers) {
    layer.createRotationDependencyMap();
    layer.prepareBabyStepGiantStep();
  }
}

// Returns false, with layers untouched, when the file does not exist.
bool FFTUtils::loadEncodedLayersFromFile(vector<FFTLayer>& layers, const string& path)
{
  TimerSection timer("loadEncodedLayersFromFile");
  if (!FileUtils::fileExists(path))
    return false;
  if (verbosity >= 1)
    cout << "loading encoding FFT layers from " << path << endl;
  // Read into a fresh list: a file that cannot be read leaves the layers as they were.
  vector<FFTLayer> loaded;
  SealBootstrapUtils::readCacheFile(path, [&](istream& in) {
    // Two layers, in application order, matching what storeEncodedLayersToFile writes.
    for (int i = 0; i < 2; ++i) {
      FFTLayer layer(utils);
      layer.loadEncodedLayerFromFile(in);
      loaded.push_back(std::move(layer));
    }
  });
  layers = std::move(loaded);
  return true;
}

// Expects a list of two: at() throws on a shorter one, and only the first two are written.
void FFTUtils::storeEncodedLayersToFile(vector<FFTLayer>& layers, const string& path)
{
  if (verbosity >= 1)
    cout << "storing encoding FFT layers in " << path << endl;
  ofstream out = FileUtils::openOfstream(path, ios::binary, ios::failbit | ios::badbit);
  layers.at(0).storeEncodedLayerToFile(out);
  layers.at(1).storeEncodedLayerToFile(out);
  // An explicit close lets a failed final flush be reported; the stream's destructor would swallow
  // it.
  out.close();
  if (verbosity >= 1)
    cout << "encoding FFT layers stored" << endl;
}

// Each layer's output replaces ct and feeds the next layer, so the order matters; an empty list
// leaves ct as it was.
void FFTUtils::processCiphertextByLayers(vector<FFTLayer>& layers, CTile& ct)
{
  TimerSection timer("processCiphertextByLayers");
  if (verbosity >= 1)
    cout << "Processing ciphertext by FT layers" << endl;
  for (size_t i = 0; i < layers.size(); ++i) {
    if (verbosity >= 1)
      cout << "Processing ciphertext by FT layer " << i << endl;
    layers[i].processCiphertextByLayer(ct);
  }
  if (verbosity >= 1)
    cout << "Done processing ciphertext by FT layers" << endl;
}

void FFTUtils::printLayers(vector<FFTLayer>& layers) const
{
  for (size_t i = 0; i < layers.size(); ++i) {
    layers[i].debugPrint("----- layer-" + to_string(i), 0, cout);
    cout << endl;
  }
}

} // namespace ulvarix
