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
// joined into two layers each.
class FFTUtils
{
public:
  explicit FFTUtils(SealBootstrapUtils& utils);

  void calculateLayersCoef2Slot(std::vector<FFTLayer>& layers, double factor);
  void calculateLayersSlot2Coef(std::vector<FFTLayer>& layers, double factor);
  void calculateLayersSlot2CoefMirror(std::vector<FFTLayer>& layers, double factor);
  void joinLayers(std::vector<FFTLayer>& layers);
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

private:
  // Root of the butterfly at position j of a stage with block length len.
  std::complex<double> butterflyRoot(int len, int j) const;
};

} // namespace ulvarix

#endif
