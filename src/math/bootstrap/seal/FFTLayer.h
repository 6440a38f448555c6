#ifndef ULVARIX_MATH_BOOTSTRAP_SEAL_FFTLAYER_H
#define ULVARIX_MATH_BOOTSTRAP_SEAL_FFTLAYER_H

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "hebase/PTile.h"

namespace ulvarix {

class CTile;
class SealBootstrapUtils;

// One sparse linear map on the slots: out[j] = sum over r of coefs[r][j] * x[(j + r) mod n].
// Every rotated input is obtained from an earlier one by a single power-of-two rotation.
class FFTLayer
{
public:
  explicit FFTLayer(SealBootstrapUtils& utils);

  // Created as n zeros when absent; the rotation is taken modulo n.
  std::vector<std::complex<double>>& getCoefsForRot(int rotation);
  void encodeLayer(int chainIndex, double scale);
  // out := next applied after this layer.
  void mergeWith(const FFTLayer& next, FFTLayer& out);
  void processCiphertextByLayer(CTile& ct);
  void getAllRotationsOf(const CTile& ct, std::vector<std::shared_ptr<CTile>>& rotations);
  void rotJob(const CTile& ct, std::vector<std::shared_ptr<CTile>>& rotations, std::queue<int>& pending,
              int& remaining, std::mutex& queueLock, std::mutex& resultLock);
  void createRotationDependencyMap();
  // Groups the diagonals for baby-step giant-step: offset r = G + b with b a multiple of babyStep below
  // babyStep * babyCount; the diagonal of r is kept pre-rotated by -G. Built once, from the encoded
  // diagonals, so that cached layers serve unchanged, which it then releases.
  void prepareBabyStepGiantStep();
  void loadEncodedLayerFromFile(std::ifstream& in);
  void storeEncodedLayerToFile(std::ofstream& out);
  void printDependencyDAG();
  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

  SealBootstrapUtils* utils;
  int32_t n;
  std::map<int32_t, std::vector<std::complex<double>>> coefs;
  std::map<int32_t, PTile> encodedCoefs;
  std::map<int32_t, int32_t> rotationParent;
  std::map<int32_t, int32_t> rotationStep;
  std::map<int32_t, int32_t> rotationDepth;
  int32_t verbosity;
  // A diagonal of offset G + b * babyStep, kept under its giant step G: the baby index b and the diagonal's
  // values rotated by -G, encoded when used (at full slots the encoded diagonals of a bootstrap would take
  // many times the memory of their values).
  struct GroupedDiagonal
  {
    int32_t baby;
    std::vector<std::complex<double>> values;
    int32_t chainIndex;
    double scale;
  };
  int32_t babyStep = 0;
  int32_t babyCount = 0;
  std::map<int32_t, std::vector<GroupedDiagonal>> giantSteps;
};

} // namespace ulvarix

#endif
