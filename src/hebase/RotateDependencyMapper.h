#ifndef ULVARIX_HEBASE_ROTATEDEPENDENCYMAPPER_H
#define ULVARIX_HEBASE_ROTATEDEPENDENCYMAPPER_H

#include <cstddef>
#include <memory>
#include <vector>

namespace ulvarix {

// Decomposes rotation offsets into the available rotation steps. One breadth-first search per slot count and
// step list (kept for later inits); every query afterwards is a table walk.
class RotateDependencyMapper
{
public:
  void init(int slotCount, const std::vector<int>& steps);

  // Appends to steps a sequence of available steps adding up to rotation; false when it cannot be reached.
  bool composeRotate(int rotation, std::vector<int>& steps) const;
  bool canComposeRotate(int rotation) const;
  int getNumComposedRotations(int rotation) const;
  bool isInitialized() const { return initialized; }

  // The power-of-two steps needed to compose all the rotations, ascending.
  static std::vector<int> getUsedPowersOfTwoRotations(int slotCount, const std::vector<int>& rotations);

private:
  // Per offset: the last step of a shortest composition and its length. Shared, never changed once built.
  struct Tables
  {
    std::vector<int> lastStep;
    std::vector<int> depth;
  };
  static constexpr std::size_t maxCachedTables = 32;
  static std::shared_ptr<const Tables> search(int slotCount, const std::vector<int>& steps);

  int slotCount = 0;
  std::shared_ptr<const Tables> tables;
  std::vector<int> availableSteps;
  bool initialized = false;
};

} // namespace ulvarix

#endif
