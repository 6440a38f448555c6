#ifndef SRC_MATH_TTTILEMAPPING_H_
#define SRC_MATH_TTTILEMAPPING_H_

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "math/TTShape.h"

namespace ulvarix {

class ComplexTensor;
class DoubleTensor;

/// The precomputed slot table of one shape: for every slot of every tile, the dense storage index
/// of the element it holds (-1 when unused).
class TTTileMapping
{
  friend class TTTileMappingRepository;

  int numTileTensors = 1;
  TTShape shape;
  std::vector<std::vector<int32_t>> slotIndices;

public:
  explicit TTTileMapping(const TTShape& shape);

  const TTShape& getShape() const { return shape; }
  int getNumTileTensors() const { return numTileTensors; }
  const std::vector<int32_t>& getSlotIndices(int tile) const { return slotIndices.at(tile); }

  void fillTile(std::vector<double>& out, const DoubleTensor& src, int tile) const;
  void fillTile(std::vector<std::complex<double>>& out, const ComplexTensor& src, int tile) const;

  int64_t getMemoryUsage() const;
};

/// Process-wide cache handing out one shared mapping per shape text.
class TTTileMappingRepository : public Printable
{
  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<TTTileMapping>> mappings;

  TTTileMappingRepository() = default;

public:
  ~TTTileMappingRepository() override = default;

  static TTTileMappingRepository& get();

  std::shared_ptr<const TTTileMapping> getTileMapping(const TTShape& shape);
  int getNumTileTensors() const;
  void clear();

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
};

} // namespace ulvarix

#endif /* SRC_MATH_TTTILEMAPPING_H_ */
