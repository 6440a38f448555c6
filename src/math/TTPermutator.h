#ifndef SRC_MATH_TTPERMUTATOR_H_
#define SRC_MATH_TTPERMUTATOR_H_

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "hebase/CTile.h"
#include "math/PermutationUtils.h"
#include "math/TTShape.h"

namespace ulvarix {

class CTileTensor;
class HeContext;

/// Moves the slots of an encrypted tile tensor to new positions with rotations, 0/1 masks and additions.
/// Permutations are keyed by destination; values name the source. Everything but the final assembly
/// happens in the constructor.
class TTPermutator
{
  const HeContext& he;
  const CTileTensor* src = nullptr;
  std::shared_ptr<CTileTensor> bootstrappedSrc;
  std::vector<std::shared_ptr<CTile>> srcTiles;
  TTShape dstShape;
  std::vector<int> dstOrigSizes;
  std::vector<FlatIndexDetails> dstFlatToDetails;
  double factor;
  bool duplicateAfterPermutation = false;
  CTile zeroTile;
  std::map<RotationDetails, std::map<int, std::set<int>>> rotationDetailsMap;

  void validateDuplications(const std::map<std::vector<int>, std::vector<int>>& perm);
  void validateDuplications(const std::map<std::vector<int>, FlatIndexDetails>& perm);
  bool definesDuplications(const std::vector<std::vector<int>>& keys) const;
  template <typename Perm, typename Norm>
  void validateDuplicationsImpl(const Perm& perm, Norm normalise);
  const CTile& sourceTile(int tileIndex) const;
  int sourceChainIndex() const;

public:
  TTPermutator(const CTileTensor& src, const std::map<std::vector<int>, std::vector<int>>& perm,
               const TTShape& dstShape, double factor = 1);
  TTPermutator(const CTileTensor& src, const FlatPermutation& perm, const TTShape& dstShape, double factor = 1);
  TTPermutator(const std::vector<std::shared_ptr<CTile>>& srcTiles,
               const std::map<std::vector<int>, FlatIndexDetails>& perm, const TTShape& dstShape,
               double factor = 1);

  TTPermutator(const TTPermutator&) = delete;
  TTPermutator& operator=(const TTPermutator&) = delete;

  void getPermutation(CTileTensor& res) const;
  /// The rotations getPermutation takes that the context's rotation keys cannot compose (none where the context
  /// has every rotation), so that a caller can refuse before any work, naming its own remedy.
  std::vector<int> getUnsupportedRotations() const;

  bool consumesChainIndex() const;
  bool hasPartiallyDuplicatedDims() const;
  void validateShapes() const;

  static std::vector<FlatIndexDetails> mapFlatToDetails(const TTShape& shape);

  void updateRotationDetailsMap(const std::map<std::vector<int>, std::vector<int>>& perm);
  void updateRotationDetailsMap(const FlatPermutation& perm);
  void updateRotationDetailsMap(const std::map<std::vector<int>, FlatIndexDetails>& perm);
  void updateRotationDetailsMapForGivenSlot(int srcTile, int srcSlot, int dstTile, int dstSlot);

  void bootstrapIfNeeded();
  void initZeroes(int chainIndex);
  bool applyMask(CTile& res, const std::set<int>& indexes) const;
  static void addIntermediateValues(CTile& res, const CTile& intermediate, bool isResUnrescaled,
                                    bool isIntermediateUnrescaled);

  FlatIndexDetails getOrigSrcElement(const FlatIndexDetails& e) const { return e; }
  std::vector<int> getOrigSrcElement(const std::vector<int>& e) const;

  const std::map<RotationDetails, std::map<int, std::set<int>>>& getRotationDetailsMap() const
  {
    return rotationDetailsMap;
  }
};

} // namespace ulvarix

#endif /* SRC_MATH_TTPERMUTATOR_H_ */
