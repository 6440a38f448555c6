#ifndef SRC_CIRCUIT_CTXTCACHEMEM_H_
#define SRC_CIRCUIT_CTXTCACHEMEM_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "circuit/CtxtCache.h"

namespace ulvarix {
namespace circuit {

/// Keeps tiles in memory, on the CPU. A missing id is brought from another cache through the hub,
/// by one thread per id at a time.
class CtxtCacheMem : public CtxtCache
{
  // Whoever holds an id's mutex is the one thread fetching that id.
  mutable std::map<uint64_t, std::mutex> fetchMutexById;

  void insertUnsafe(const uint64_t& id, std::shared_ptr<Tile> tile, const std::string& kind, const char* gap);

public:
  explicit CtxtCacheMem(const HeContext& he);

  CacheType getCacheType() const override { return CACHE_RAM; }
  bool hasIdReady(const uint64_t& id) const override;
  bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) override;
  bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) const override;
  void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) override;
  void setByIdCopy(const uint64_t& id, const Tile& tile) override;
  void setByIdMove(const uint64_t& id, Tile&& tile) override;
  void setPtxtById(const uint64_t& id, PTile&& tile) override;
  void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile) override;
  bool hasByLabel(const std::string& label) const override;
  bool isReadyByLabel(const std::string& label) override;
  void removeById(const uint64_t& id) override;
  std::shared_ptr<Tile> getAndDeleteById(const uint64_t& id) override;
  void merge(CtxtCache& other) override;
  void translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId) override;
  void encrypt() override;
  std::vector<uint64_t> getCtxtIdsInMemory() const override;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  std::string getClassNameImpl() const override { return "CtxtCacheMem"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_CTXTCACHEMEM_H_ */
