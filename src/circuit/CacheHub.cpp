/*
 * Keeps a registry of caches and finds where a tile can be fetched most cheaply. getCachesById
 * collects the caches that have the id ready, getCost picks the cheapest of them for a target
 * type, and bringIdToCache repeats that choice until it has a tile to store in the target. The hub
 * keeps plain pointers, so a cache must be removed here before it is destroyed.
 */
#include "circuit/CacheHub.h"

#include <chrono>
#include <climits>
#include <stdexcept>
#include <thread>

#include "circuit/CtxtCacheDisk.h"
#include "hebase/Tile.h"
#include "hebase/utils/Assert.h"

using namespace std;

namespace ulvarix {
namespace circuit {

using CT = CtxtCache::CacheType;

// Keys are (source, target) and the costs are relative. A tile ready both in RAM and on a GPU goes
// to a GPU target from RAM, at 10 against 20. A pair missing here makes getCost throw.
const map<pair<CT, CT>, int> CacheHub::costsMap = {
    {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_RAM}, 1},     {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_GPU}, 10},
    {{CtxtCache::CACHE_RAM, CtxtCache::CACHE_DISK}, 100},  {{CtxtCache::CACHE_GPU, CtxtCache::CACHE_RAM}, 10},
    {{CtxtCache::CACHE_GPU, CtxtCache::CACHE_GPU}, 20},    {{CtxtCache::CACHE_GPU, CtxtCache::CACHE_DISK}, 110},
    {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_RAM}, 100},  {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_GPU}, 110},
    {{CtxtCache::CACHE_DISK, CtxtCache::CACHE_DISK}, 50},
};

// Registering the same RAM or disk cache twice is refused too, while caches of other types are not
// limited in number. A refusal leaves the hub unchanged.
void CacheHub::registerCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw invalid_argument("CacheHub::registerCache - given cache is nullptr.");
  CT type = cache->getCacheType();
  if (type == CtxtCache::CACHE_RAM) {
    if (memCache != nullptr)
      throw runtime_error("CacheHub::registerCache - cache of type CtxtCacheMem already set.");
    memCache = cache;
  } else if (type == CtxtCache::CACHE_DISK) {
    if (diskCache != nullptr)
      throw runtime_error("CacheHub::registerCache - cache of type CtxtCacheDisk already set.");
    diskCache = cache;
  }
  caches.insert(cache);
  cache->setCacheHub(this);
}

void CacheHub::removeCache(CtxtCache* cache)
{
  if (cache == nullptr)
    throw invalid_argument("CacheHub::removeCache - given cache is nullptr.");
  if (caches.erase(cache) == 0)
    return;
  if (memCache == cache)
    memCache = nullptr;
  if (diskCache == cache)
    diskCache = nullptr;
}

set<CtxtCache*> CacheHub::getCachesById(const uint64_t& id) const
{
  set<CtxtCache*> res;
  for (CtxtCache* c : caches)
    if (c->hasIdReady(id))
      res.insert(c);
  return res;
}

// Returns INT_MAX and leaves source untouched when no cache has the id ready. source may be null
// when just the cost is wanted.
int CacheHub::getCost(const uint64_t& id, CT target, CtxtCache** source) const
{
  int best = INT_MAX;
  CtxtCache* bestCache = nullptr;
  for (CtxtCache* c : getCachesById(id)) {
    int cost = costsMap.at({c->getCacheType(), target});
    if (cost < best) {
      best = cost;
      bestCache = c;
    }
  }
  if (source != nullptr && bestCache != nullptr)
    *source = bestCache;
  return best;
}

bool CacheHub::bringIdToCache(const uint64_t& id, CtxtCache* target) const
{
  CT t = target->getCacheType();
  CtxtCache* sourceCache = nullptr;
  shared_ptr<Tile> tile;
  bool res = false;
  while (true) {
    int cost = getCost(id, t, &sourceCache);
    if (tile != nullptr || cost == INT_MAX)
      break;
    always_assert(sourceCache != nullptr);
    if (sourceCache->getCacheType() == CtxtCache::CACHE_DISK) {
      auto& disk = dynamic_cast<CtxtCacheDisk&>(*sourceCache);
      if (disk.isReadingId(id)) {
        // Polls until the read of this id is over, then chooses again, as another cache may have
        // it ready by then at a lower cost.
        while (disk.isReadingId(id))
          this_thread::sleep_for(chrono::milliseconds(100));
        continue;
      }
    }
    res = sourceCache->getById(tile, id);
  }
  if (tile == nullptr)
    throw runtime_error("CacheHub::bringIdToCache - the given ID was not found in the cache hub. ID: " + to_string(id));
  if (sourceCache->getCacheType() == CtxtCache::CACHE_DISK)
    target->setByIdMove(id, std::move(*tile));
  else
    target->setByIdCopy(id, *tile);
  return res;
}

void CacheHub::cacheNode(uint64_t id, CtxtCache* source) const
{
  if (diskCache == nullptr)
    throw runtime_error("CacheHub::cacheNode - disk cache is not set.");
  // Takes the tile out of the source, which is why the disk cache is checked first. A null tile
  // ends the call with nothing stored.
  shared_ptr<Tile> tile = source->getAndDeleteById(id);
  if (tile == nullptr)
    return;
  diskCache->setByIdShare(id, tile);
}

void CacheHub::cacheNode(shared_ptr<Node>, CtxtCache*) const { throw runtime_error("handle this..."); }

// Checks just the registered caches; a hub without any passes.
void CacheHub::verifyAllCachesReady() const
{
  for (CtxtCache* c : caches)
    if (c->hasRawValues())
      throw runtime_error("CacheHub::verifyAllCachesReady - all caches with unlabeled inputs should be encrypted "
                          "before circuit run.");
}

} // namespace circuit
} // namespace ulvarix
