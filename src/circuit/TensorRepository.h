/*
 * Keeps real or complex tensors by id with their shapes, so that a circuit node needs just an id
 * and a tile index to obtain its values through the extractTileValues overload of the matching
 * element type.
 */
#ifndef SRC_CIRCUIT_TENSORREPOSITORY_H_
#define SRC_CIRCUIT_TENSORREPOSITORY_H_

#include <atomic>
#include <complex>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hebase/utils/SaveableBasic.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace ulvarix {

class TTTileMapping;

/// Plain tensors whose tiles a recorded circuit encodes at run time, held once by id.
class TensorRepository : public SaveableBasic
{
  // Each add sets one of the two tensors and leaves the other empty; their sizes tell which kind
  // the entry holds.
  struct Entry
  {
    DoubleTensor doubleTensor;
    ComplexTensor complexTensor;
    TTShape shape;
    // Null when tile mappings are switched off.
    std::shared_ptr<const TTTileMapping> tileMapping;
  };

  std::map<int32_t, Entry> tensors;
  std::mutex mutex;

  const Entry& getEntry(int id) const;
  static std::shared_ptr<const TTTileMapping> mappingFor(const TTShape& shape);

public:
  // add takes its id from the caller and does not advance this counter; save and load carry it
  // along with the tensors.
  std::atomic<int32_t> nextTensorId{1};

  TensorRepository() = default;
  ~TensorRepository() override = default;

  void add(int id, const DoubleTensor& tensor, const TTShape& shape);
  void add(int id, const ComplexTensor& tensor, const TTShape& shape);
  void remove(int id);
  bool contains(int id) const { return tensors.count(id) > 0; }
  int size() const { return static_cast<int>(tensors.size()); }

  void extractTileValues(std::vector<double>& out, int id, int tileFlatIndex) const;
  void extractTileValues(std::vector<std::complex<double>>& out, int id, int tileFlatIndex) const;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

} // namespace ulvarix

#endif /* SRC_CIRCUIT_TENSORREPOSITORY_H_ */
