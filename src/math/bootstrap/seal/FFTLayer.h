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
  // Sets the chain index and scale the diagonals are encoded at. Nothing is encoded here: the diagonals
  // stay values until they are stored or used (at full slots a transform's encoded diagonals would take
  // many times the memory of their values).
  void encodeLayer(int chainIndex, double scale);
  // The diagonal of an offset encoded at the layer's chain index and scale.
  PTile encodedDiagonal(int32_t rotation) const;
  // out := next applied after this layer.
  void mergeWith(const FFTLayer& next, FFTLayer& out);
  void processCiphertextByLayer(CTile& ct);
  // The chain index of the layer's diagonals: the input's chain index when it is applied.
  int chainIndex() const;
  // The input rotated by each multiple b * babyStep, b from babyLow on, in that order. On the real back end,
  // by rounds of hoisted rotations with the keys it holds (one decomposition a round); else each one rotation
  // from its neighbour. With rescaled set, each comes rescaled once (where it can, in the division that ends
  // its key switch).
  std::vector<CTile> babySteps(const CTile& ct, bool rescaled = false) const;
  void getAllRotationsOf(const CTile& ct, std::vector<std::shared_ptr<CTile>>& rotations);
  void rotJob(const CTile& ct, std::vector<std::shared_ptr<CTile>>& rotations, std::queue<int>& pending,
              int& remaining, std::mutex& queueLock, std::mutex& resultLock);
  void createRotationDependencyMap();
  // Groups the diagonals for baby-step giant-step: offset r = G + b with b a multiple of babyStep in the baby
  // range; the diagonal of r is kept pre-rotated by -G. Built once, from the values or, for a layer loaded
  // from a cache file, from the encoded diagonals, which it then releases.
  void prepareBabyStepGiantStep();
  // The baby count and range of the fewest key-switching operations, weighed by their cost at chainIndex,
  // within the memory the baby steps may take.
  void chooseBabySteps(const std::vector<int32_t>& offsets, int chainIndex);
  void loadEncodedLayerFromFile(std::istream& in);
  void storeEncodedLayerToFile(std::ofstream& out);
  void printDependencyDAG();
  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

  SealBootstrapUtils* utils;
  int32_t n;
  std::map<int32_t, std::vector<std::complex<double>>> coefs;
  // Only a layer loaded from a cache file holds encoded diagonals.
  std::map<int32_t, PTile> encodedCoefs;
  int32_t encodingChainIndex = -1;
  double encodingScale = 0;
  std::map<int32_t, int32_t> rotationParent;
  std::map<int32_t, int32_t> rotationStep;
  std::map<int32_t, int32_t> rotationDepth;
  int32_t verbosity;
  // A diagonal of offset G + b * babyStep, kept under its giant step G: the baby index b - babyLow and the
  // diagonal's values rotated by -G, encoded when used (at full slots the encoded diagonals of a bootstrap
  // would take many times the memory of their values).
  struct GroupedDiagonal
  {
    int32_t baby;
    std::vector<std::complex<double>> values;
    int32_t chainIndex;
    double scale;
  };
  int32_t babyStep = 0;
  int32_t babyCount = 0;
  // The baby steps are the multiples b * babyStep for b from babyLow to babyLow + babyCount - 1 (babyLow <=
  // 0), the range that hoisted power-of-two rotations reach in the fewest rounds.
  int32_t babyLow = 0;
  std::map<int32_t, std::vector<GroupedDiagonal>> giantSteps;
};

} // namespace ulvarix

#endif
