#ifndef SRC_CIRCUIT_CTXTCACHEDISK_H_
#define SRC_CIRCUIT_CTXTCACHEDISK_H_

#include <array>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "circuit/CtxtCache.h"

namespace ulvarix {
namespace circuit {

/// Keeps tiles in files of one directory. Each write runs on a thread of its own; at most
/// MAX_ACCESSES writes and reads are under way at once. Every writer thread is joined: when its slot
/// is reused, by waitAllWritesFinish and by the destructor.
class CtxtCacheDisk : public CtxtCache
{
public:
  static constexpr int MAX_ACCESSES = 1024;

  /// One disk access under way; a free slot has an empty identifier.
  class ThreadInfo : public Printable
  {
  public:
    std::thread thread;
    std::string identifier;
    std::string filename;
    std::shared_ptr<Tile> tile;
    bool writeToCacheById = false;
    bool isWriting = false;

    void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                    std::ostream& out = defaultOut()) const override;
  };

private:
  std::string dir;
  uint64_t nextFileIndex = 0;
  // Ids and labels whose file is complete; the base's tile maps stay empty.
  std::map<uint64_t, std::string> cacheById;
  std::map<std::string, std::string> cacheByLabel;
  mutable std::array<ThreadInfo, MAX_ACCESSES> threads;
  std::vector<std::string> writeErrors;

  void performWriteToDisk(const std::string& identifier, std::shared_ptr<Tile> tile, bool byId);
  static void writeTileToDisk(CtxtCacheDisk* that, const std::string& identifier, int slot);
  void writeTile(const std::string& identifier, int slot);
  int takeFreeSlotUnsafe() const;
  std::string pathOf(const std::string& filename) const;

public:
  explicit CtxtCacheDisk(const HeContext& he);
  /// dir must lie under the base temporary directory or the output directory; it is created.
  CtxtCacheDisk(const HeContext& he, const std::string& dir);
  ~CtxtCacheDisk() override;

  int findCachingThread(const std::string& identifier, bool byId) const;
  bool hasIdReady(const uint64_t& id) const override;
  bool hasByLabel(const std::string& label) const override;
  bool isReadingId(const uint64_t& id) const;
  void setByIdShare(const uint64_t& id, std::shared_ptr<Tile> tile) override;
  using CtxtCache::setByLabelCopy;
  void setByLabelCopy(const std::string& label, const CTile& tile) override;
  bool getById(std::shared_ptr<Tile>& out, const uint64_t& id) override;
  using CtxtCache::getById;
  void encrypt() override;
  void translateLabelsToIds(const std::map<std::string, uint64_t>& labelToId) override;
  void waitAllWritesFinish() const;
  void removeById(const uint64_t& id) override;
  std::vector<uint64_t> getCtxtIdsInMemory() const override { return {}; }
  CacheType getCacheType() const override { return CACHE_DISK; }
  const std::string& getDir() const { return dir; }
  /// Messages of writes that failed on their threads; their ids and labels stay missing.
  std::vector<std::string> getWriteErrors() const;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  std::string getClassNameImpl() const override { return "CtxtCacheDisk"; }
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_CTXTCACHEDISK_H_ */
