#ifndef SRC_CIRCUIT_CTXTCACHE_H_
#define SRC_CIRCUIT_CTXTCACHE_H_

#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "circuit/Types.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

class CTile;
class CTileTensor;
class HeContext;
class PTile;
class Tile;

namespace circuit {

class CacheHub;

/// The values a circuit run reads and writes, by node id or label. Operations a cache kind does not
/// supply refuse with their name and " not implemented". Names ending in Unsafe expect cacheMutex held.
class CtxtCache : public Saveable
{
public:
  // The fixed type keeps any integer a value that checks can refuse.
  enum CacheType : int32_t
  {
    CACHE_RAM = 0,
    CACHE_DISK = 1,
    CACHE_GPU = 2
  };

  struct CacheInfo
  {
    CacheType type = CACHE_RAM;
    int32_t deviceId = 0;
    std::string toString() const;
  };

protected:
  const HeContext& he;
  mutable std::mutex cacheMutex;
  std::map<uint64_t, LeveledRawValues> plaintextCacheById;
  std::map<uint64_t, std::shared_ptr<Tile>> cacheById;
  std::map<std::string, std::shared_ptr<CTile>> cacheByLabel;
  int64_t memoryUsed = 0;
  CacheHub* cacheHub = nullptr;

  /// Prints the counts of both maps and the raw values and, as verbosity grows, the ids, labels and values;
  /// expects cacheMutex held. Each kind passes the maps it keeps its entries in.
  template <typename ById, typename ByLabel>
  void printContentsUnsafe(const ById& byId, const ByLabel& byLabel, Verbosity verbosity, std::ostream& out) const;

public:
  explicit CtxtCache(const HeContext& he);
  ~CtxtCache() override = default;

  virtual std::shared_ptr<Tile> getAndDeleteById(const uint64_t& id);
  virtual void encrypt();
  virtual bool hasIdReady(const uint64_t& id) const = 0;
  virtual bool getById(std::shared_ptr<Tile>& out, const uint64_t& id);
  virtual bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) const;
  virtual void merge(CtxtCache& other);
  virtual void setByIdCopy(const uint64_t& id, const Tile& tile);
  virtual void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) = 0;
  virtual void setByIdMove(const uint64_t& id, Tile&& tile);
  virtual void setPtxtById(const uint64_t& id, PTile&& tile);
  virtual void removeById(const uint64_t& id);
  virtual bool hasByLabel(const std::string& label) const;
  virtual bool isReadyByLabel(const std::string& label);
  virtual void setByLabelCopy(const std::string& label, const CTile& tile);
  virtual void setByLabelCopy(const std::string& label, const CTileTensor& tensor);
  virtual void setByLabelMove(const std::string& label, CTile&& tile);
  virtual void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile);
  virtual void translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId) = 0;
  virtual int64_t getMemoryUsed() const;
  virtual std::vector<uint64_t> getCtxtIdsInMemory() const = 0;
  virtual CacheType getCacheType() const = 0;

  /// Whether raw values still wait to be encrypted.
  bool hasRawValues() const;
  void setById(const uint64_t& id, const std::vector<std::complex<double>>& values, int chainIndex);
  bool getCtxtById(std::shared_ptr<CTile>& out, const uint64_t& id);
  bool getPtxtById(std::shared_ptr<PTile>& out, const uint64_t& id);
  void setCacheHub(CacheHub* hub) { cacheHub = hub; }
  CacheHub* getCacheHub() const;
  void updateMemoryUsedUnsafe(std::shared_ptr<Tile> tile, bool add);

  int32_t getContextId() const override { return -1; }
  bool allowsStorage() const override { return false; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  /// Reads the raw values saveImpl writes, for a kind's loadImpl to add once everything it reads has loaded:
  /// a refused load leaves the cache as it was.
  static std::map<uint64_t, LeveledRawValues> loadPlaintexts(std::istream& in);
  void addPlaintextsUnsafe(std::map<uint64_t, LeveledRawValues>&& loaded)
  {
    putAll(plaintextCacheById, std::move(loaded));
  }
  /// Puts every entry of loaded into cache, in place of an entry of the same key.
  template <typename Map>
  static void putAll(Map& cache, Map&& loaded)
  {
    for (auto& e : loaded)
      cache[e.first] = std::move(e.second);
  }
};

template <typename ById, typename ByLabel>
void CtxtCache::printContentsUnsafe(const ById& byId, const ByLabel& byLabel, Verbosity verbosity,
                                    std::ostream& out) const
{
  out << static_cast<const void*>(this) << "->cacheById has " << byId.size() << " ctiles" << std::endl;
  out << static_cast<const void*>(this) << "->cacheByLabel has " << byLabel.size() << " ctiles" << std::endl;
  out << static_cast<const void*>(this) << "->plaintextCacheById has " << plaintextCacheById.size() << " raw values"
      << std::endl;
  if (verbosity > VERBOSITY_NONE) {
    out << "Ids I know:" << std::endl;
    for (const auto& e : byId)
      out << "\t" << e.first << std::endl;
    out << "Labels I know:" << std::endl;
    for (const auto& e : byLabel)
      out << "\t" << e.first << std::endl;
  }
  if (verbosity > VERBOSITY_REGULAR)
    for (const auto& e : plaintextCacheById) {
      out << "SET " << e.first;
      e.second.print(out);
      out << std::endl;
    }
}

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_CTXTCACHE_H_ */
