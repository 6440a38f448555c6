#ifndef SRC_CIRCUIT_CACHEHUB_H_
#define SRC_CIRCUIT_CACHEHUB_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "circuit/CtxtCache.h"

namespace ulvarix {
namespace circuit {

class Node;

/// Connects the caches of a run (at most one in memory, at most one on disk) and moves tiles between
/// them at the lowest transfer cost. It owns none of them.
class CacheHub
{
  std::set<CtxtCache*> caches;
  CtxtCache* diskCache = nullptr;
  CtxtCache* memCache = nullptr;

public:
  static const std::map<std::pair<CtxtCache::CacheType, CtxtCache::CacheType>, int> costsMap;

  void registerCache(CtxtCache* cache);
  void removeCache(CtxtCache* cache);
  std::set<CtxtCache*> getCachesById(const uint64_t& id) const;
  int getCost(const uint64_t& id, CtxtCache::CacheType target, CtxtCache** source) const;
  bool bringIdToCache(const uint64_t& id, CtxtCache* target) const;
  void cacheNode(uint64_t id, CtxtCache* source) const;
  void cacheNode(std::shared_ptr<Node> node, CtxtCache* cache) const;
  void retireInputs(const std::shared_ptr<Node>& node) {}
  void verifyAllCachesReady() const;
};

} // namespace circuit
} // namespace ulvarix

#endif /* SRC_CIRCUIT_CACHEHUB_H_ */
