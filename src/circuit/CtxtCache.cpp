/*
 * Base behaviour shared by the cache kinds: refusing defaults for optional operations, helpers
 * built on the virtual ones, and storage of raw values that wait for encryption. Copying or moving
 * by label ends in setByLabelShare(), and the typed getters end in getById(), so a kind that
 * overrides those two gains the helpers as well. cacheMutex guards the raw values and memoryUsed.
 * Saving and loading here cover the raw values alone.
 */
#include "circuit/CtxtCache.h"

#include <stdexcept>

#include "circuit/Circuit.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

// Marked noreturn because the bool and pointer functions below call it in place of a return
// statement.
[[noreturn]] void refuse(const string& what) { throw runtime_error(what + " not implemented"); }

} // namespace

// Device 2 reads "GPU2-Memory". A type outside the three enumerators, possible since any int32_t
// fits the enum, falls through to the throw.
string CtxtCache::CacheInfo::toString() const
{
  switch (type) {
  case CACHE_RAM:
    return "RAM";
  case CACHE_DISK:
    return "Disk";
  case CACHE_GPU:
    return "GPU" + to_string(deviceId) + "-Memory";
  }
  throw runtime_error("CacheInfo::toString - invalid cache type.");
}

CtxtCache::CtxtCache(const HeContext& he) : he(he) {}

shared_ptr<Tile> CtxtCache::getAndDeleteById(const uint64_t&) { refuse("getAndDeleteById"); }
void CtxtCache::encrypt() { refuse("CtxtCache::encrypt"); }
bool CtxtCache::getById(shared_ptr<Tile>&, const uint64_t&) { refuse("getById"); }
bool CtxtCache::getById(shared_ptr<Tile>&, const uint64_t&) const { refuse("getById"); }
void CtxtCache::merge(CtxtCache&) { refuse("merge"); }
void CtxtCache::setByIdCopy(const uint64_t&, const Tile&) { refuse("setByIdCopy"); }
void CtxtCache::setByIdMove(const uint64_t&, Tile&&) { refuse("setByIdMove"); }
void CtxtCache::setPtxtById(const uint64_t&, PTile&&) { refuse("setPtxtById"); }
void CtxtCache::removeById(const uint64_t&) { refuse("removeById"); }
bool CtxtCache::hasByLabel(const string&) const { refuse("hasByLabel"); }
bool CtxtCache::isReadyByLabel(const string&) { refuse("isReadyByLabel"); }
void CtxtCache::setByLabelShare(const string&, shared_ptr<CTile>) { refuse("setByLabelShare"); }

void CtxtCache::setByLabelCopy(const string& label, const CTile& tile)
{
  setByLabelShare(label, make_shared<CTile>(tile));
}

void CtxtCache::setByLabelMove(const string& label, CTile&& tile)
{
  setByLabelShare(label, make_shared<CTile>(std::move(tile)));
}

// Stores each used tile under its own label, derived from the tensor's label and the flat index,
// so 3 used tiles make 3 entries with indices 0 to 2. Each goes through the virtual single-tile
// overload.
void CtxtCache::setByLabelCopy(const string& label, const CTileTensor& tensor)
{
  int n = tensor.getShape().getNumUsedTiles();
  for (int i = 0; i < n; ++i)
    setByLabelCopy(Circuit::getTileTensorTileLabel(label, i), tensor.getTileByFlatIndex(i));
}

int64_t CtxtCache::getMemoryUsed() const
{
  lock_guard<mutex> lock(cacheMutex);
  return memoryUsed;
}

bool CtxtCache::hasRawValues() const
{
  lock_guard<mutex> lock(cacheMutex);
  return !plaintextCacheById.empty();
}

// The first values set for an id stay; a later call with the same id changes nothing. Loading
// differs, as it replaces existing entries.
void CtxtCache::setById(const uint64_t& id, const vector<complex<double>>& values, int chainIndex)
{
  lock_guard<mutex> lock(cacheMutex);
  if (plaintextCacheById.count(id) == 0)
    plaintextCacheById.emplace(id, LeveledRawValues(values, chainIndex));
}

// Narrows the result of getById() to a ciphertext tile. An id that holds another tile type throws,
// and out is null by then.
bool CtxtCache::getCtxtById(shared_ptr<CTile>& out, const uint64_t& id)
{
  shared_ptr<Tile> t;
  bool res = getById(t, id);
  out = dynamic_pointer_cast<CTile>(t);
  if (out == nullptr)
    throw runtime_error("Expecting CTile but found something else");
  return res;
}

bool CtxtCache::getPtxtById(shared_ptr<PTile>& out, const uint64_t& id)
{
  shared_ptr<Tile> t;
  bool res = getById(t, id);
  out = dynamic_pointer_cast<PTile>(t);
  if (out == nullptr)
    throw runtime_error("Expecting PTile but found something else");
  return res;
}

CacheHub* CtxtCache::getCacheHub() const
{
  // setCacheHub() has to be called before this.
  always_assert(cacheHub != nullptr);
  return cacheHub;
}

// Needs cacheMutex held by the caller. Adding a tile estimated at 4096 bytes and later removing it
// returns the total to where it was, provided its estimate has not changed in between.
void CtxtCache::updateMemoryUsedUnsafe(shared_ptr<Tile> tile, bool add)
{
  int64_t tileMem = tile->getEstimatedMemoryUsageBytes();
  // An estimate of zero is accepted for mockup contexts only.
  always_assert(tileMem > 0 || he.getTraits().getIsMockup());
  memoryUsed += add ? tileMem : -tileMem;
}

void CtxtCache::saveImpl(ostream& out) const
{
  lock_guard<mutex> lock(cacheMutex);
  BinIoUtils::writeSizeT(out, plaintextCacheById.size());
  for (const auto& e : plaintextCacheById) {
    BinIoUtils::writeUint64(out, e.first);
    e.second.save(out);
  }
}

map<uint64_t, LeveledRawValues> CtxtCache::loadPlaintexts(istream& in)
{
  map<uint64_t, LeveledRawValues> res;
  uint64_t n = BinIoUtils::readSizeT(in);
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t id = BinIoUtils::readUint64(in);
    res[id].load(in);
  }
  return res;
}

void CtxtCache::loadImpl(istream& in)
{
  map<uint64_t, LeveledRawValues> loaded = loadPlaintexts(in);
  requireContentReadWhole(in);
  // The lock is taken after all reading is done, so a slow stream does not block other users of
  // the cache.
  lock_guard<mutex> lock(cacheMutex);
  addPlaintextsUnsafe(std::move(loaded));
}


} // namespace circuit
} // namespace ulvarix
