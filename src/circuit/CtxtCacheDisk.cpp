/*
 * Keeps the tiles of a cache as files, with maps in memory from id or label to file name. A store
 * claims one of MAX_ACCESSES slots and starts a thread that writes the file, adds the map entry
 * and frees the slot; getById() claims a slot too, but loads on the calling thread. cacheMutex
 * guards the slots and maps and is released during file access, so several accesses can overlap.
 * Because writes end later, saving and destruction first call waitAllWritesFinish(), and failures
 * are collected for getWriteErrors().
 */
#include "circuit/CtxtCacheDisk.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;
namespace fs = std::filesystem;

namespace ulvarix {
namespace circuit {

namespace {

// Initialized at program start, which registers the class under this name for loading.
const bool registered = registerSaveableClass<CtxtCacheDisk>("CtxtCacheDisk");

constexpr uint64_t MAX_NAME_LENGTH = 10240;

void pause(int ms) { this_thread::sleep_for(chrono::milliseconds(ms)); }

// weakly_canonical also accepts a path whose last parts do not exist yet, and it resolves ".." and
// links in the part that does.
fs::path normalized(const string& p) { return fs::weakly_canonical(fs::absolute(p)); }

// The levels of dir below base, or nothing when dir is not inside base.
bool relativeLevels(const fs::path& base, const fs::path& dir, vector<fs::path>& levels)
{
  // Compares whole path components, so /tmp/outer is not inside /tmp/out. For base /tmp/out and
  // dir /tmp/out/a/b the levels are /tmp/out/a and /tmp/out/a/b; dir equal to base gives no levels
  // and thus false.
  auto b = base.begin();
  auto d = dir.begin();
  for (; b != base.end(); ++b, ++d) {
    if (b->empty() && next(b) == base.end())
      break; // trailing separator
    if (d == dir.end() || *b != *d)
      return false;
  }
  fs::path cur = base;
  for (; d != dir.end(); ++d) {
    if (d->empty())
      continue;
    cur /= *d;
    levels.push_back(cur);
  }
  return !levels.empty();
}

// Files of the cache are only ever "tile" and a number: a loaded name cannot point elsewhere.
void checkFileName(const string& name)
{
  // "tile17" passes; "tile" alone is too short and "tile1/x" fails on the slash.
  bool ok = name.size() > 4 && name.compare(0, 4, "tile") == 0;
  for (size_t i = 4; ok && i < name.size(); ++i)
    ok = name[i] >= '0' && name[i] <= '9';
  if (!ok)
    throw runtime_error("CtxtCacheDisk: invalid tile file name " + name);
}

} // namespace

void CtxtCacheDisk::ThreadInfo::debugPrint(const string&, Verbosity, ostream& out) const
{
  out << "Identifier= " << identifier << ", filename= " << filename << ", writeToCacheById= " << writeToCacheById;
}

CtxtCacheDisk::CtxtCacheDisk(const HeContext& he) : CtxtCache(he) {}

CtxtCacheDisk::CtxtCacheDisk(const HeContext& he, const string& directory) : CtxtCache(he)
{
  if (directory.empty())
    throw invalid_argument("CtxtCacheDisk: empty cache directory");
  fs::path target = normalized(directory);
  // The first base that contains the target is used. Its levels are created from the outermost
  // inwards, so each parent exists before its child.
  for (const string& baseName : {getBaseTempDir(), getOutputDir()}) {
    if (baseName.empty())
      continue;
    vector<fs::path> levels;
    if (!relativeLevels(normalized(baseName), target, levels))
      continue;
    FileUtils::createDir(baseName);
    for (const fs::path& l : levels)
      FileUtils::createDir(l.string());
    dir = target.string();
    return;
  }
  throw invalid_argument("CtxtCacheDisk: the cache directory " + directory +
                         " must lie inside the temporary or the output directory");
}

// Writer threads hold a pointer to this object, and destroying a joinable std::thread ends the
// program, so they are all joined first.
CtxtCacheDisk::~CtxtCacheDisk() { waitAllWritesFinish(); }

string CtxtCacheDisk::pathOf(const string& filename) const { return dir + "/" + filename; }

// Expects cacheMutex held. An empty identifier looks for a free slot and ignores byId; otherwise
// byId keeps id 7 apart from a label "7". Gives -1 when nothing matches.
int CtxtCacheDisk::findCachingThread(const string& identifier, bool byId) const
{
  for (int i = 0; i < MAX_ACCESSES; ++i) {
    const ThreadInfo& t = threads[i];
    if (identifier.empty()) {
      if (t.identifier.empty())
        return i;
    } else if (t.identifier == identifier && t.writeToCacheById == byId) {
      return i;
    }
  }
  return -1;
}

int CtxtCacheDisk::takeFreeSlotUnsafe() const
{
  int slot = findCachingThread("", true);
  if (slot < 0)
    throw runtime_error("Cannot start another disk access.");
  // A finished writer has left the slot; reap its thread before the slot is reused.
  if (threads[slot].thread.joinable())
    threads[slot].thread.join();
  return slot;
}

bool CtxtCacheDisk::hasIdReady(const uint64_t& id) const
{
  lock_guard<mutex> lock(cacheMutex);
  // An id still being written counts as ready, because getById() can serve it from the slot.
  return cacheById.count(id) > 0 || findCachingThread(to_string(id), true) >= 0;
}

bool CtxtCacheDisk::hasByLabel(const string& label) const
{
  lock_guard<mutex> lock(cacheMutex);
  return cacheByLabel.count(label) > 0;
}

// Lets a caller find out whether getById() would throw for this id because another read of it is
// under way.
bool CtxtCacheDisk::isReadingId(const uint64_t& id) const
{
  lock_guard<mutex> lock(cacheMutex);
  int slot = findCachingThread(to_string(id), true);
  return slot >= 0 && !threads[slot].isWriting;
}

void CtxtCacheDisk::setByIdShare(const uint64_t& id, shared_ptr<Tile> tile)
{
  lock_guard<mutex> lock(cacheMutex);
  // An id that is already stored keeps its tile. Otherwise the writer thread reads the shared tile
  // later, so the caller must not change it until the write has finished.
  if (cacheById.count(id) == 0)
    performWriteToDisk(to_string(id), tile, true);
}

void CtxtCacheDisk::setByLabelCopy(const string& label, const CTile& tile)
{
  // The copy is made before locking, which keeps the mutex free meanwhile and lets the caller
  // reuse its tile at once.
  auto copy = make_shared<CTile>(tile);
  lock_guard<mutex> lock(cacheMutex);
  if (cacheByLabel.count(label) == 0)
    performWriteToDisk(label, copy, false);
}

void CtxtCacheDisk::performWriteToDisk(const string& identifier, shared_ptr<Tile> tile, bool byId)
{
  // A write or read of the same identifier is already under way, so this store is dropped.
  if (findCachingThread(identifier, byId) >= 0)
    return;
  int slot = takeFreeSlotUnsafe();
  ThreadInfo& t = threads[slot];
  t.identifier = identifier;
  // The number is used up even if the write fails.
  t.filename = "tile" + to_string(nextFileIndex++);
  t.tile = tile;
  t.isWriting = true;
  t.writeToCacheById = byId;
  try {
    // The caller holds cacheMutex, so the new thread waits at its first lock until the slot is
    // completely set up. std::thread copies the identifier, so the reference in writeTileToDisk()
    // does not depend on the caller's string.
    t.thread = thread(writeTileToDisk, this, identifier, slot);
  } catch (...) {
    // No thread is running for this slot, so it is reset here or it would stay taken for good.
    t = ThreadInfo();
    throw;
  }
}

void CtxtCacheDisk::writeTileToDisk(CtxtCacheDisk* that, const string& identifier, int slot)
{
  // Nobody waits for a writer's result: a failure is recorded, the slot freed and the id left missing.
  try {
    that->writeTile(identifier, slot);
  } catch (const exception& e) {
    lock_guard<mutex> lock(that->cacheMutex);
    that->writeErrors.push_back("Writing " + identifier + " failed: " + e.what());
    ThreadInfo& t = that->threads[slot];
    // Frees the slot only while it still belongs to this write.
    if (t.identifier == identifier && t.isWriting) {
      t.identifier.clear();
      t.filename.clear();
      t.tile.reset();
    }
  }
}

void CtxtCacheDisk::writeTile(const string& identifier, int slot)
{
  string filename;
  shared_ptr<Tile> tileShare;
  bool byId;
  {
    // Copies what the write needs out of the slot, so the file can be written without the lock.
    lock_guard<mutex> lock(cacheMutex);
    ThreadInfo& t = threads[slot];
    if (t.identifier != identifier || !t.isWriting || t.tile == nullptr)
      throw runtime_error("Trying to cache tile " + identifier + " that is not in memory. Thread info: " +
                          t.toString());
    filename = t.filename;
    tileShare = t.tile;
    byId = t.writeToCacheById;
  }
  always_assert(!(dir.empty()));
  int64_t bytes;
  {
    ofstream out = FileUtils::openOfstream(pathOf(filename), ios::binary | ios::trunc);
    always_assert(tileShare != nullptr);
    bytes = tileShare->save(out);
    // Closed before the map entry is added, so a reader that finds the entry opens a complete
    // file.
    out.close();
  }
  // Adding the entry and freeing the slot happen under one lock, so a finished tile is at no
  // moment missing from both.
  lock_guard<mutex> lock(cacheMutex);
  memoryUsed += bytes;
  if (byId)
    cacheById.emplace(stoull(identifier), filename);
  else
    cacheByLabel.emplace(identifier, filename);
  ThreadInfo& t = threads[slot];
  t.identifier.clear();
  t.filename.clear();
  t.tile.reset();
}

// Serves a tile from a pending write or loads it from its file. A second call for an id whose load
// is still running throws instead of waiting.
bool CtxtCacheDisk::getById(shared_ptr<Tile>& out, const uint64_t& id)
{
  string idText = to_string(id);
  unique_lock<mutex> lock(cacheMutex);
  int slot = findCachingThread(idText, true);
  if (slot >= 0 && !threads[slot].isWriting)
    throw runtime_error("CtxtCacheDisk::getById - getById was already been called for the given ID. ID: " + idText);
  if (slot >= 0) {
    // Still being written: serve the tile in memory rather than the unfinished file.
    out = shared_ptr<Tile>(threads[slot].tile->clone());
    return true;
  }
  slot = takeFreeSlotUnsafe();
  ThreadInfo& t = threads[slot];
  t.identifier = idText;
  t.writeToCacheById = true;
  t.isWriting = false;
  shared_ptr<Tile> tile;
  try {
    auto it = cacheById.find(id);
    always_assert_msg(cacheById.find(id) != cacheById.end(), idText);
    // The name is copied because the map may change once the lock is released.
    string filename = it->second;
    lock.unlock();
    always_assert(!(dir.empty()));
    tile = loadSaveableFromFileAs<Tile>(he, pathOf(filename), "Tile");
  } catch (...) {
    // A missing id can fail with the lock held, a failed load without it, and locking a
    // unique_lock that already owns its mutex throws.
    if (!lock.owns_lock())
      lock.lock();
    t.identifier.clear();
    throw;
  }
  lock.lock();
  t.identifier.clear();
  lock.unlock();
  out = tile;
  return true;
}

void CtxtCacheDisk::encrypt()
{
  Encoder enc(he);
  // Runs without cacheMutex because setByIdShare() locks it, and a std::mutex cannot be locked
  // twice by one thread.
  for (const auto& e : plaintextCacheById) {
    auto c = make_shared<CTile>(he);
    enc.encodeEncrypt(*c, e.second.getComplexVals(), e.second.getChainIndex());
    setByIdShare(e.first, c);
  }
  lock_guard<mutex> lock(cacheMutex);
  plaintextCacheById.clear();
}

// Works on labels whose write has finished, so wait for pending writes first. Labels without an id
// are dropped, and an id that already has a file keeps it.
void CtxtCacheDisk::translateLabelsToIds(const map<string, uint64_t>& labelToId)
{
  lock_guard<mutex> lock(cacheMutex);
  for (const auto& e : cacheByLabel) {
    auto it = labelToId.find(e.first);
    if (it != labelToId.end())
      cacheById.emplace(it->second, e.second);
  }
  cacheByLabel.clear();
}

void CtxtCacheDisk::waitAllWritesFinish() const
{
  for (int i = 0; i < MAX_ACCESSES; ++i)
    while (true) {
      {
        lock_guard<mutex> lock(cacheMutex);
        if (threads[i].identifier.empty()) {
          if (threads[i].thread.joinable())
            threads[i].thread.join();
          break;
        }
      }
      // The lock is released before each pause so that the writer can get it and free its slot.
      pause(10);
    }
}

// Overrides the refusing default: a removal request is accepted, and both the entry and its file
// stay.
void CtxtCacheDisk::removeById(const uint64_t&) {}

// The list is complete only after waitAllWritesFinish(), since errors are added as writes end.
vector<string> CtxtCacheDisk::getWriteErrors() const
{
  lock_guard<mutex> lock(cacheMutex);
  return writeErrors;
}

void CtxtCacheDisk::debugPrint(const string&, Verbosity verbosity, ostream& out) const
{
  lock_guard<mutex> lock(cacheMutex);
  printContentsUnsafe(cacheById, cacheByLabel, verbosity, out);
}

void CtxtCacheDisk::saveImpl(ostream& out) const
{
  // Map entries appear when a write ends, so saving earlier would leave out pending tiles. Just
  // file names are saved, not tile contents: a loaded cache needs the files themselves in its
  // directory.
  waitAllWritesFinish();
  CtxtCache::saveImpl(out);
  lock_guard<mutex> lock(cacheMutex);
  BinIoUtils::writeSizeT(out, cacheById.size());
  for (const auto& e : cacheById) {
    BinIoUtils::writeUint64(out, e.first);
    BinIoUtils::writeString(out, e.second);
  }
  BinIoUtils::writeSizeT(out, cacheByLabel.size());
  for (const auto& e : cacheByLabel) {
    BinIoUtils::writeString(out, e.first);
    BinIoUtils::writeString(out, e.second);
  }
  BinIoUtils::writeUint64(out, nextFileIndex);
}

void CtxtCacheDisk::loadImpl(istream& in)
{
  // Everything is read before anything is added: a refused load leaves the cache as it was.
  auto plaintexts = loadPlaintexts(in);
  map<uint64_t, string> byId;
  uint64_t n = BinIoUtils::readSizeT(in);
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t id = BinIoUtils::readUint64(in);
    string file = BinIoUtils::readString(in, MAX_NAME_LENGTH);
    checkFileName(file);
    byId[id] = file;
  }
  map<string, string> byLabel;
  n = BinIoUtils::readSizeT(in);
  for (uint64_t k = 0; k < n; ++k) {
    string label = BinIoUtils::readString(in, MAX_NAME_LENGTH);
    string file = BinIoUtils::readString(in, MAX_NAME_LENGTH);
    checkFileName(file);
    byLabel[label] = file;
  }
  const uint64_t loadedNextFileIndex = BinIoUtils::readUint64(in);
  // Checked before the lock and the first change, as the last point where the load can be refused
  // for its content.
  requireContentReadWhole(in);
  lock_guard<mutex> lock(cacheMutex);
  addPlaintextsUnsafe(std::move(plaintexts));
  putAll(cacheById, std::move(byId));
  putAll(cacheByLabel, std::move(byLabel));
  nextFileIndex = loadedNextFileIndex;
}

} // namespace circuit
} // namespace ulvarix
