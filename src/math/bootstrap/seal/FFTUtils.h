#ifndef ULVARIX_MATH_BOOTSTRAP_SEAL_FFTUTILS_H
#define ULVARIX_MATH_BOOTSTRAP_SEAL_FFTUTILS_H

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "math/bootstrap/seal/FFTLayer.h"

namespace ulvarix {

class CTile;
class SealBootstrapUtils;

// The coefficient-to-slot and slot-to-coefficient transforms as butterfly stages of the special FFT,
// joined into a few layers each (two, or three where the chain indexes allow).
class FFTUtils
{
public:
  explicit FFTUtils(SealBootstrapUtils& utils);

  void calculateLayersCoef2Slot(std::vector<FFTLayer>& layers, double factor);
  void calculateLayersSlot2Coef(std::vector<FFTLayer>& layers, double factor);
  void calculateLayersSlot2CoefMirror(std::vector<FFTLayer>& layers, double factor);
  // Slot to coefficient with the input's first slot (the constant coefficient) halved. For real data, whose
  // high coefficients mirror the low ones, the transform of both halves is this map's result plus its
  // conjugate: one conjugation in place of the mirror transform.
  void calculateLayersSlot2CoefHalvedConstant(std::vector<FFTLayer>& layers, double factor);
  // Joins the stages, in order, into factors runs of consecutive stages (the longer runs last).
  void joinLayers(std::vector<FFTLayer>& layers, int factors = 2);
  // Coefficient to slot takes three chain indexes and may be joined into two factors or three. Three where
  // that rounds no worse: the weakest factor, its scale times the size of its diagonals' values (the first
  // factor carries the encoding factor), is then at least that of two. Two on a mockup, or where the
  // transform cache is read or written (its files hold two).
  int coef2slotFactors(int stages, int chainIndex) const;
  // Each coefficient-to-slot factor after the first is encoded one chain index below the one before it on
  // the real back end: its baby steps are rescaled once rotated, so that its products and giant steps run on
  // one prime fewer than the factor before (and key switching on fewer digits), at the same total of
  // rescales. Slot to coefficient in three factors does the same, one level per factor; in two it keeps its
  // factors at its chain index, and so do the files of the transform cache and the mockup.
  void encodeLayers(std::vector<FFTLayer>& layers, int chainIndex, bool isCoef2Slot);
  void createRotationDependencyMaps(std::vector<FFTLayer>& layers);
  bool loadEncodedLayersFromFile(std::vector<FFTLayer>& layers, const std::string& path);
  void storeEncodedLayersToFile(std::vector<FFTLayer>& layers, const std::string& path);
  void processCiphertextByLayers(std::vector<FFTLayer>& layers, CTile& ct);
  void printLayers(std::vector<FFTLayer>& layers) const;

  SealBootstrapUtils& utils;
  int32_t n;
  int32_t generator = 5;
  int32_t verbosity;
  std::vector<FFTLayer> c2sLayers;
  std::vector<FFTLayer> s2cLayers;
  std::vector<FFTLayer> s2cMirrorLayers;
  // Real data's slot to coefficient where the transform cache is not used (its files hold the mirror).
  std::vector<FFTLayer> s2cHalvedConstantLayers;

private:
  // The product of the coefficient-to-slot factors' scales when it starts at chainIndex.
  double coef2slotScaleProduct(int chainIndex) const;
  // Root of the butterfly at position j of a stage with block length len.
  std::complex<double> butterflyRoot(int len, int j) const;
};

} // namespace ulvarix

#endif
