/*
 * Holds tiles by id and by label in maps of the base class and serves them to several threads. A
 * lookup that misses has the hub bring the tile from another cache into this one, then looks
 * again. Setters refuse an id or label that is already stored and add the tile to the memory
 * count, which the removing methods lower again. The mutex cacheMutex guards the maps and the
 * count; methods ending in Unsafe expect the caller to hold it. Plaintexts waiting in
 * plaintextCacheById become ciphertext tiles in encrypt.
 */
#include "circuit/CtxtCacheMem.h"

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "circuit/CacheHub.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

// The initializer makes the registration run at program start; the name has to equal what
// getClassNameImpl returns.
const bool registered = registerSaveableClass<CtxtCacheMem>("CtxtCacheMem");

constexpr int64_t MAX_LABEL_LENGTH = 10240;

void toCpu(Tile& t) { t.toDevice(DEVICE_CPU, 0); }

} // namespace

CtxtCacheMem::CtxtCacheMem(const HeContext& he) : CtxtCache(he) {}

bool CtxtCacheMem::hasIdReady(const uint64_t& id) const
{
  lock_guard<mutex> lock(cacheMutex);
  return cacheById.count(id) > 0;
}

// Returns false when the tile was already here, otherwise what the hub returned if this thread did
// the fetching. The call ends once the id is found or an exception leaves it. The tile is shared
// with the cache, so it outlives a later removeById.
bool CtxtCacheMem::getById(shared_ptr<Tile>& out, const uint64_t& id)
{
  unique_lock<mutex> lock(cacheMutex);
  auto it = cacheById.find(id);
  if (it != cacheById.end()) {
    out = it->second;
    return false;
  }
  bool res = false;
  while (true) {
    // The mutex is created on first use, under cacheMutex. References into a std::map survive
    // later insertions, so this one can be used after the unlock below.
    mutex& fetchMutex = fetchMutexById[id];
    // The setters lock cacheMutex, which is not recursive, so storing the fetched tile while this
    // thread still held it would deadlock.
    lock.unlock();
    unique_lock<mutex> fetchLock(fetchMutex, try_to_lock);
    if (fetchLock.owns_lock()) {
      // Another reader may have brought the id between our miss and taking its fetch lock.
      bool present;
      {
        lock_guard<mutex> check(cacheMutex);
        present = cacheById.count(id) > 0;
      }
      if (!present)
        res = getCacheHub()->bringIdToCache(id, this);
    } else {
      // Another thread is fetching this id. Wait and look again instead of fetching it twice.
      this_thread::sleep_for(chrono::milliseconds(100));
    }
    // Without this the fetch lock would be held until the end of the iteration, including the wait
    // for cacheMutex.
    if (fetchLock.owns_lock())
      fetchLock.unlock();
    lock.lock();
    // The map may have changed while it was unlocked, so the old iterator cannot be reused.
    it = cacheById.find(id);
    if (it != cacheById.end()) {
      out = it->second;
      return res;
    }
  }
}

// Even a const reader can trigger a fetch, which adds to the maps.
bool CtxtCacheMem::getById(shared_ptr<Tile>& out, const uint64_t& id) const
{
  return const_cast<CtxtCacheMem&>(*this).getById(out, id);
}

// Needs cacheMutex held. A duplicate id throws before anything changes; gap is the text put right
// after the id in that message.
void CtxtCacheMem::insertUnsafe(const uint64_t& id, shared_ptr<Tile> tile, const string& kind, const char* gap)
{
  if (cacheById.count(id) > 0)
    throw runtime_error("Adding a " + kind + " to cache but id " + to_string(id) + gap + "already exists in cache.");
  // Stored first: a failed estimate leaves the tile stored and the count unchanged.
  cacheById.emplace(id, tile);
  updateMemoryUsedUnsafe(tile, true);
}

// The tile must already be on the CPU: it stays shared with the caller, and is checked here, not
// moved.
void CtxtCacheMem::setByIdShare(const uint64_t& id, shared_ptr<Tile> tile)
{
  const shared_ptr<Tile>& c = tile;
  always_assert(c->getCurrentDevice().first == DEVICE_CPU);
  lock_guard<mutex> lock(cacheMutex);
  insertUnsafe(id, tile, "Ctxt", " ");
}

// Cloning and the move to the CPU touch just the copy and come before the lock, so other threads
// are not held up by them.
void CtxtCacheMem::setByIdCopy(const uint64_t& id, const Tile& tile)
{
  shared_ptr<Tile> copy(tile.clone());
  toCpu(*copy);
  lock_guard<mutex> lock(cacheMutex);
  insertUnsafe(id, copy, "Ctxt", "");
}

void CtxtCacheMem::setByIdMove(const uint64_t& id, Tile&& tile)
{
  lock_guard<mutex> lock(cacheMutex);
  shared_ptr<Tile> moved;
  // The new tile has to be built as its concrete type, and an unknown type throws before anything
  // is moved or stored.
  if (auto* c = dynamic_cast<CTile*>(&tile))
    moved = make_shared<CTile>(std::move(*c));
  else if (auto* p = dynamic_cast<PTile*>(&tile))
    moved = make_shared<PTile>(std::move(*p));
  else
    throw runtime_error("setByIdMove: Unknown tile type.");
  insertUnsafe(id, moved, "Ctxt", " ");
  // Same object as the one in the map. The lock is still held, so no reader can get it before it
  // is on the CPU.
  toCpu(*moved);
}

// Stores the plaintext in cacheById next to the ciphertexts, not in plaintextCacheById, from which
// encrypt reads.
void CtxtCacheMem::setPtxtById(const uint64_t& id, PTile&& tile)
{
  lock_guard<mutex> lock(cacheMutex);
  auto moved = make_shared<PTile>(std::move(tile));
  insertUnsafe(id, moved, "Ptxt", " ");
  toCpu(*moved);
}

void CtxtCacheMem::setByLabelShare(const string& label, shared_ptr<CTile> tile)
{
  toCpu(*tile);
  lock_guard<mutex> lock(cacheMutex);
  if (cacheByLabel.count(label) > 0)
    throw runtime_error("Adding a Ctxt to cache but id " + label + "already exists in cache.");
  cacheByLabel.emplace(label, tile);
  updateMemoryUsedUnsafe(tile, true);
}

bool CtxtCacheMem::hasByLabel(const string& label) const
{
  lock_guard<mutex> lock(cacheMutex);
  return cacheByLabel.count(label) > 0;
}

bool CtxtCacheMem::isReadyByLabel(const string& label) { return hasByLabel(label); }

// A missing id throws here, while getAndDeleteById answers it with nullptr.
void CtxtCacheMem::removeById(const uint64_t& id)
{
  lock_guard<mutex> lock(cacheMutex);
  auto it = cacheById.find(id);
  if (it == cacheById.end())
    throw out_of_range("map::at:  key not found");
  updateMemoryUsedUnsafe(it->second, false);
  cacheById.erase(it);
}

shared_ptr<Tile> CtxtCacheMem::getAndDeleteById(const uint64_t& id)
{
  lock_guard<mutex> lock(cacheMutex);
  auto it = cacheById.find(id);
  if (it == cacheById.end())
    return nullptr;
  shared_ptr<Tile> res = it->second;
  updateMemoryUsedUnsafe(res, false);
  cacheById.erase(it);
  return res;
}

void CtxtCacheMem::merge(CtxtCache& other)
{
  auto* o = dynamic_cast<CtxtCacheMem*>(&other);
  if (o == nullptr)
    throw runtime_error("Trying to add a cache that is not CtxtCacheMem into CtxtCacheMem.");
  // Merging a cache into itself would end with the clears below emptying it.
  if (o == this)
    return;
  // For a key in both caches emplace keeps this cache's entry, and the other one is dropped by the
  // clear below.
  for (auto& e : o->cacheById)
    cacheById.emplace(e.first, std::move(e.second));
  for (auto& e : o->cacheByLabel)
    cacheByLabel.emplace(e.first, std::move(e.second));
  for (auto& e : o->plaintextCacheById)
    plaintextCacheById.emplace(e.first, std::move(e.second));
  o->cacheById.clear();
  o->cacheByLabel.clear();
  o->plaintextCacheById.clear();
}

// With labels a and b stored and only a mapped to 5, id 5 gets a's tile and b is dropped. An id
// that is already stored keeps its tile.
void CtxtCacheMem::translateLabelsToIds(const map<string, uint64_t>& labelToId)
{
  lock_guard<mutex> lock(cacheMutex);
  for (const auto& e : cacheByLabel) {
    auto it = labelToId.find(e.first);
    if (it != labelToId.end())
      cacheById.emplace(it->second, e.second);
  }
  cacheByLabel.clear();
}

void CtxtCacheMem::encrypt()
{
  lock_guard<mutex> lock(cacheMutex);
  Encoder enc(he);
  // Built aside, so an exception while encoding leaves both maps as they were. The result then
  // replaces the whole of cacheById.
  map<uint64_t, shared_ptr<Tile>> encrypted;
  for (const auto& e : plaintextCacheById) {
    auto c = make_shared<CTile>(he);
    enc.encodeEncrypt(*c, e.second.getComplexVals(), e.second.getChainIndex());
    encrypted.emplace(e.first, c);
  }
  cacheById = std::move(encrypted);
  plaintextCacheById.clear();
}

vector<uint64_t> CtxtCacheMem::getCtxtIdsInMemory() const
{
  lock_guard<mutex> lock(cacheMutex);
  vector<uint64_t> ids;
  ids.reserve(cacheById.size());
  for (const auto& e : cacheById)
    ids.push_back(e.first);
  return ids;
}

void CtxtCacheMem::debugPrint(const string&, Verbosity verbosity, ostream& out) const
{
  lock_guard<mutex> lock(cacheMutex);
  printContentsUnsafe(cacheById, cacheByLabel, verbosity, out);
}

// The order is base content, counted id and tile pairs, then counted label and tile pairs.
// loadImpl reads in this same order, so change both together.
void CtxtCacheMem::saveImpl(ostream& out) const
{
  CtxtCache::saveImpl(out);
  lock_guard<mutex> lock(cacheMutex);
  BinIoUtils::writeSizeT(out, cacheById.size());
  for (const auto& e : cacheById) {
    BinIoUtils::writeUint64(out, e.first);
    e.second->save(out);
  }
  BinIoUtils::writeSizeT(out, cacheByLabel.size());
  for (const auto& e : cacheByLabel) {
    BinIoUtils::writeString(out, e.first);
    e.second->save(out);
  }
}

void CtxtCacheMem::loadImpl(istream& in)
{
  // Everything is read before anything is added: a refused load leaves the cache as it was.
  auto plaintexts = loadPlaintexts(in);
  map<uint64_t, shared_ptr<Tile>> byId;
  uint64_t n = BinIoUtils::readSizeT(in);
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t id = BinIoUtils::readUint64(in);
    byId[id] = loadSaveableAs<Tile>(he, in, "Tile");
  }
  map<string, shared_ptr<CTile>> byLabel;
  n = BinIoUtils::readSizeT(in);
  for (uint64_t k = 0; k < n; ++k) {
    string label = BinIoUtils::readString(in, MAX_LABEL_LENGTH);
    byLabel[label] = loadSaveableAs<CTile>(he, in, "CTile");
  }
  // Has to pass before the lock is taken and the maps are touched. If an id or label repeats in
  // the stream, its last tile wins.
  requireContentReadWhole(in);
  lock_guard<mutex> lock(cacheMutex);
  addPlaintextsUnsafe(std::move(plaintexts));
  putAll(cacheById, std::move(byId));
  putAll(cacheByLabel, std::move(byLabel));
}

} // namespace circuit
} // namespace ulvarix
