/*
 * Exercises the memory cache, the disk cache and the hub that fetches tiles from one for the
 * other, on a mockup context with 8 slots. Tests store tiles filled with a single number and
 * recognise them later by decrypting slot 0. Disk writes run in the background, so a test calls
 * waitAllWritesFinish before it looks at files or asks the hub for costs. Tests that write tiles
 * keep their caches in an inner scope and delete the directory after it closes, when the caches
 * are already destroyed.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "circuit/CacheHub.h"
#include "circuit/CircuitTestUtils.h"
#include "circuit/CtxtCacheDisk.h"
#include "circuit/CtxtCacheMem.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;
using namespace ulvarix::circuit::test;

namespace {

// GoogleTest constructs the fixture anew for each test, so every test has its own context, while
// the temporary directory is shared by the whole suite.
class CacheTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(8, 6));

  // Disk caches lie inside the temporary directory: use one of our own, removed afterwards.
  static void SetUpTestSuite()
  {
    // The process id keeps two runs started in the same working directory from deleting each
    // other's files. The final 1 makes setenv replace a value that is already set.
    setenv("ULVARIX_TEMP_DIR", ("./ulvarix_tmp_cache_" + to_string(getpid())).c_str(), 1);
  }
  // Deletes whatever getBaseTempDir names at this point, so it relies on the redirection made in
  // SetUpTestSuite.
  static void TearDownTestSuite() { FileUtils::removeDir(getBaseTempDir()); }

  // Fills all 8 slots with the same number, so that one slot is enough to identify the tile.
  shared_ptr<CTile> tile(double v)
  {
    auto c = make_shared<CTile>(*he);
    Encoder(*he).encodeEncrypt(*c, vector<double>(8, v));
    return c;
  }

  // Takes ciphertext tiles only: the reference cast throws bad_cast for a plaintext tile, and the
  // pointer must not be null.
  double first(const shared_ptr<Tile>& t)
  {
    return Encoder(*he).decryptDecodeDouble(dynamic_cast<const CTile&>(*t)).at(0);
  }

  // The directory has to lie below the base temporary directory, because the disk cache refuses
  // other places.
  string cacheDir(const string& name) { return getBaseTempDir() + "/" + name; }
};

} // namespace

TEST_F(CacheTest, MemoryCacheStoresAndGivesBack)
{
  CtxtCacheMem cache(*he);
  EXPECT_EQ(cache.getCacheType(), CtxtCache::CACHE_RAM);
  cache.setByIdShare(1, tile(1));
  cache.setByIdCopy(2, *tile(2));
  // The temporary shared pointer lives until the end of the statement, so the tile is still valid
  // while its content is moved out.
  cache.setByIdMove(3, std::move(*tile(3)));
  PTile p(*he);
  Encoder(*he).encode(p, vector<double>(8, 4.0));
  cache.setPtxtById(4, std::move(p));
  // Mockup tiles estimate -1 bytes each.
  int64_t used = cache.getMemoryUsed();
  // Four entries at -1 each give -4, so the plaintext is counted along with the three ciphertexts.
  EXPECT_EQ(used, -4);

  shared_ptr<Tile> t;
  // An id held here is served without a hub.
  EXPECT_FALSE(cache.getById(t, 2));
  EXPECT_DOUBLE_EQ(first(t), 2);
  // The plaintext's id 4 is listed too, despite the method's name.
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (vector<uint64_t>{1, 2, 3, 4}));
  shared_ptr<PTile> pt;
  cache.getPtxtById(pt, 4);
  EXPECT_NE(pt, nullptr);

  // An id already in use is refused however the tile is handed over, and the memory count checked
  // afterwards shows that a refused tile leaves no trace.
  EXPECT_EQ(errorOrEmpty([&] { cache.setByIdShare(1, tile(0)); }),
            "Adding a Ctxt to cache but id 1 already exists in cache.");
  EXPECT_EQ(errorOrEmpty([&] { cache.setByIdCopy(1, *tile(0)); }),
            "Adding a Ctxt to cache but id 1already exists in cache.");
  PTile p2(*he);
  EXPECT_EQ(errorOrEmpty([&] { cache.setPtxtById(4, std::move(p2)); }),
            "Adding a Ptxt to cache but id 4 already exists in cache.");
  EXPECT_EQ(cache.getMemoryUsed(), used);

  // The two ways of removing differ on an unknown id: getAndDeleteById returns null, removeById
  // throws.
  EXPECT_EQ(cache.getAndDeleteById(9), nullptr);
  EXPECT_THROW(cache.removeById(9), out_of_range);
  EXPECT_DOUBLE_EQ(first(cache.getAndDeleteById(3)), 3);
  cache.removeById(4);
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (vector<uint64_t>{1, 2}));
  // A missing id needs the hub.
  EXPECT_THROW(cache.getById(t, 9), assert_error);
}

TEST_F(CacheTest, MemoryCacheLabelsRawValuesMergeAndSavedForm)
{
  CtxtCacheMem cache(*he);
  cache.setByLabelCopy("a", *tile(5));
  cache.setByLabelCopy("b", *tile(6));
  EXPECT_TRUE(cache.hasByLabel("a"));
  EXPECT_EQ(errorOrEmpty([&] { cache.setByLabelCopy("a", *tile(0)); }),
            "Adding a Ctxt to cache but id aalready exists in cache.");
  cache.setByIdShare(7, tile(7));
  // Label a maps to id 7, which already holds a tile, so the tile with 5 is dropped and 7 stays.
  // Label b maps to the free id 8, which receives the tile with 6.
  cache.translateLabelsToIds({{"a", 7}, {"b", 8}});
  EXPECT_FALSE(cache.hasByLabel("a"));
  shared_ptr<Tile> t;
  cache.getById(t, 7);
  EXPECT_DOUBLE_EQ(first(t), 7) << "a present id keeps its tile";
  cache.getById(t, 8);
  EXPECT_DOUBLE_EQ(first(t), 6);

  CtxtCacheMem other(*he);
  other.setByIdShare(8, tile(0));
  other.setByIdShare(9, tile(9));
  // A raw value waits unencrypted, together with the chain index 3 it is to be encrypted at.
  other.setById(10, {{2.5, 0}}, 3);
  // Merging empties the other cache. Id 8 exists in both and keeps the receiver's 6 over the
  // incoming 0, id 9 moves across, and id 10 moves as a raw value, which is why it is missing from
  // the list of ids.
  cache.merge(other);
  EXPECT_TRUE(other.getCtxtIdsInMemory().empty());
  EXPECT_FALSE(other.hasRawValues());
  cache.getById(t, 8);
  EXPECT_DOUBLE_EQ(first(t), 6);
  EXPECT_EQ(cache.getCtxtIdsInMemory(), (vector<uint64_t>{7, 8, 9}));

  ostringstream out;
  cache.save(out);
  istringstream in(out.str());
  auto loaded = dynamic_pointer_cast<CtxtCacheMem>(Saveable::load(*he, in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getCtxtIdsInMemory(), (vector<uint64_t>{7, 8, 9}));
  EXPECT_TRUE(loaded->hasRawValues());

  // Encryption replaces the tiles by the encrypted raw values.
  loaded->encrypt();
  // Ids 7, 8 and 9 are gone after encryption; only the former raw value remains.
  EXPECT_EQ(loaded->getCtxtIdsInMemory(), (vector<uint64_t>{10}));
  loaded->getById(t, 10);
  EXPECT_NEAR(first(t), 2.5, 1e-6);
  EXPECT_EQ(dynamic_cast<const CTile&>(*t).getChainIndex(), 3);
  EXPECT_EQ(errorOrEmpty([&] { CtxtCacheDisk d(*he); cache.merge(d); }),
            "Trying to add a cache that is not CtxtCacheMem into CtxtCacheMem.");
}

TEST_F(CacheTest, DiskCacheWritesAndReadsBack)
{
  string dir = cacheDir("disk1");
  {
    CtxtCacheDisk cache(*he, dir);
    EXPECT_EQ(cache.getCacheType(), CtxtCache::CACHE_DISK);
    EXPECT_EQ(cache.getMemoryUsed(), 0);
    for (int i = 1; i <= 6; ++i)
      cache.setByIdShare(i, tile(i));
    // Ready from the moment the write starts.
    EXPECT_TRUE(cache.hasIdReady(6));
    cache.setByLabelCopy("lab", *tile(11));
    cache.waitAllWritesFinish();
    EXPECT_TRUE(cache.getWriteErrors().empty());
    EXPECT_TRUE(cache.hasByLabel("lab"));
    // Files are numbered from 0 in the order of writing, not by id: six ids and one label give
    // tile0 to tile6. Opening each at its end makes tellg return its length, and the sum must
    // match what the cache reports.
    EXPECT_EQ(cache.getMemoryUsed(),
              [&] {
                int64_t s = 0;
                for (int i = 0; i < 7; ++i)
                  s += ifstream(dir + "/tile" + to_string(i), ios::binary | ios::ate).tellg();
                return s;
              }());
    // Already on disk: nothing more is written.
    cache.setByIdShare(1, tile(100));
    cache.waitAllWritesFinish();
    // Had the repeated id been written again, tile7 would have been the next name.
    EXPECT_FALSE(FileUtils::fileExists(dir + "/tile7"));
    shared_ptr<Tile> t;
    // The second round shows that reading does not use a tile up, and that getById returns true
    // again.
    for (int round = 0; round < 2; ++round)
      for (int i = 1; i <= 6; ++i) {
        EXPECT_TRUE(cache.getById(t, i));
        EXPECT_DOUBLE_EQ(first(t), i);
      }
    cache.removeById(3);
    // Removal does not make the cache forget the id: 3 still counts as ready.
    EXPECT_TRUE(cache.hasIdReady(3));
    EXPECT_TRUE(cache.getCtxtIdsInMemory().empty());
    EXPECT_THROW(cache.getById(t, 42), assert_error);
    EXPECT_FALSE(cache.isReadingId(42)) << "a failed read frees its slot";
    cache.translateLabelsToIds({{"lab", 20}});
    cache.getById(t, 20);
    EXPECT_DOUBLE_EQ(first(t), 11);

    cache.setById(30, {{3.5, 0}}, 2);
    // Unlike in the memory cache, tiles stored earlier survive encryption here; id 5 is still read
    // further down.
    cache.encrypt();
    EXPECT_FALSE(cache.hasRawValues());
    cache.getById(t, 30);
    EXPECT_NEAR(first(t), 3.5, 1e-6);

    // The saved form names the files; a cache loaded in place writes after them.
    ostringstream out;
    cache.save(out);
    CtxtCacheDisk again(*he, dir);
    istringstream in(out.str());
    again.load(in);
    again.getById(t, 5);
    EXPECT_DOUBLE_EQ(first(t), 5);
    again.setByIdShare(31, tile(31));
    again.waitAllWritesFinish();
    // Six ids, one label and the encrypted id 30 account for tile0 to tile7. The loaded cache must
    // go on at tile8, or it would overwrite a file its own table refers to.
    EXPECT_TRUE(FileUtils::fileExists(dir + "/tile8"));
    again.getById(t, 31);
    EXPECT_DOUBLE_EQ(first(t), 31);
    again.getById(t, 30);
    EXPECT_NEAR(first(t), 3.5, 1e-6);

    struct Case {
      function<void()> call;
      string message;
    };
    // The last call goes through a const reference to reach the const overload of getById; the
    // non-const one used above does read from disk.
    const Case cases[] = {
        {[&] { cache.getAndDeleteById(1); }, "getAndDeleteById not implemented"},
        {[&] { cache.setByIdCopy(1, *t); }, "setByIdCopy not implemented"},
        {[&] { cache.setByLabelMove("x", CTile(*he)); }, "setByLabelShare not implemented"},
        {[&] { static_cast<const CtxtCache&>(cache).getById(t, 1); }, "getById not implemented"},
    };
    for (const Case& k : cases)
      EXPECT_EQ(errorOrEmpty(k.call), k.message);
  }
  FileUtils::removeDir(dir);
}

TEST_F(CacheTest, DiskCacheStaysInsideLibraryDirectories)
{
  EXPECT_THROW(CtxtCacheDisk(*he, "/tmp/elsewhere_cache"), invalid_argument);
  // This path begins with the permitted directory and then climbs out of it, so comparing prefixes
  // alone would let it through.
  EXPECT_THROW(CtxtCacheDisk(*he, getBaseTempDir() + "/../escaped"), invalid_argument);
  // A saved form whose file names point elsewhere is refused.
  ostringstream out;
  // The saved form by hand: a count of 0, a count of 1 followed by id 1 and its file name, then
  // two zeros. It must match the order in which loadImpl reads.
  BinIoUtils::writeSizeT(out, 0);
  BinIoUtils::writeSizeT(out, 1);
  BinIoUtils::writeUint64(out, 1);
  BinIoUtils::writeString(out, "../../secret");
  BinIoUtils::writeSizeT(out, 0);
  BinIoUtils::writeUint64(out, 0);
  CtxtCacheDisk cache(*he, cacheDir("disk2"));
  istringstream in(out.str());
  EXPECT_THROW(cache.loadImpl(in), runtime_error);
  // A refused load must not leave the id behind as ready.
  EXPECT_FALSE(cache.hasIdReady(1));
  // Without a directory nothing is read.
  CtxtCacheDisk bare(*he);
  istringstream in2(out.str());
  EXPECT_THROW(bare.loadImpl(in2), runtime_error);
}

TEST_F(CacheTest, HubBringsTilesAtLowestCost)
{
  string dir = cacheDir("disk3");
  {
    CtxtCacheMem mem(*he);
    CtxtCacheDisk disk(*he, dir);
    CacheHub hub;
    EXPECT_THROW(hub.registerCache(nullptr), invalid_argument);
    hub.registerCache(&disk);
    hub.registerCache(&mem);
    CtxtCacheMem mem2(*he);
    EXPECT_EQ(errorOrEmpty([&] { hub.registerCache(&mem2); }),
              "CacheHub::registerCache - cache of type CtxtCacheMem already set.");
    // Removing a cache that was never registered must not disturb the registered one of the same
    // type.
    hub.removeCache(&mem2);
    EXPECT_EQ(mem.getCacheHub(), &hub);

    CtxtCache* source = nullptr;
    // With no holder for the id, the cost is the largest 32-bit int and the source stays null.
    EXPECT_EQ(hub.getCost(1, CtxtCache::CACHE_RAM, &source), 2147483647);
    EXPECT_EQ(source, nullptr);

    mem.setByIdShare(1, tile(1));
    // Stores a different number under id 1 than the memory cache does, so the value read later
    // reveals which cache served it.
    disk.setByIdShare(1, tile(-1));
    disk.setByIdShare(2, tile(2));
    disk.waitAllWritesFinish();
    // Memory costs 1 and disk 100, so for id 1, held by both, the hub picks memory.
    EXPECT_EQ(hub.getCost(1, CtxtCache::CACHE_RAM, &source), 1);
    EXPECT_EQ(source, &mem);
    EXPECT_EQ(hub.getCost(2, CtxtCache::CACHE_RAM, &source), 100);
    EXPECT_EQ(source, &disk);

    // Another memory cache served by the hub: id 1 from memory, id 2 from disk.
    mem2.setCacheHub(&hub);
    shared_ptr<Tile> t;
    mem2.getById(t, 1);
    EXPECT_DOUBLE_EQ(first(t), 1);
    mem.getById(t, 2);
    EXPECT_DOUBLE_EQ(first(t), 2);
    // A tile fetched through the hub stays in the cache that asked for it.
    EXPECT_TRUE(mem.hasIdReady(2));
    EXPECT_EQ(errorOrEmpty([&] { mem.getById(t, 77); }),
              "CacheHub::bringIdToCache - the given ID was not found in the cache hub. ID: 77");
    // The failed fetch released its lock: the id can be fetched once it exists.
    disk.setByIdShare(77, tile(77));
    disk.waitAllWritesFinish();
    mem.getById(t, 77);
    EXPECT_DOUBLE_EQ(first(t), 77);

    // Eviction to disk.
    mem.setByIdShare(50, tile(50));
    hub.cacheNode(50, &mem);
    EXPECT_FALSE(mem.hasIdReady(50));
    disk.waitAllWritesFinish();
    disk.getById(t, 50);
    EXPECT_DOUBLE_EQ(first(t), 50);
    // An id the cache does not hold is passed over without an error, whereas a null node throws.
    hub.cacheNode(51, &mem);
    EXPECT_THROW(hub.cacheNode(shared_ptr<Node>(), &mem), runtime_error);

    hub.verifyAllCachesReady();
    // A raw value still waiting for encryption makes the cache count as not ready.
    mem.setById(60, {{1, 0}}, 1);
    EXPECT_THROW(hub.verifyAllCachesReady(), runtime_error);
    hub.removeCache(&disk);
    EXPECT_EQ(errorOrEmpty([&] { hub.cacheNode(1, &mem); }), "CacheHub::cacheNode - disk cache is not set.");
  }
  FileUtils::removeDir(dir);
}

TEST_F(CacheTest, ConcurrentFetchesOfOneIdBringItOnce)
{
  string dir = cacheDir("disk4");
  {
    CtxtCacheMem mem(*he);
    CtxtCacheDisk disk(*he, dir);
    CacheHub hub;
    hub.registerCache(&mem);
    hub.registerCache(&disk);
    for (int id = 1; id <= 3; ++id)
      disk.setByIdShare(id, tile(id));
    disk.waitAllWritesFinish();
    const int numThreads = 6;
    vector<shared_ptr<Tile>> got(numThreads);
    vector<thread> threads;
    // Six threads share three ids: threads 1 and 4 both ask for id 2. The result vector is sized
    // beforehand, so each thread writes its own element and nothing is reallocated.
    for (int i = 0; i < numThreads; ++i)
      threads.emplace_back([&, i] { mem.getById(got[i], 1 + i % 3); });
    for (auto& t : threads)
      t.join();
    // Every reader of an id holds the one tile stored for it.
    for (int i = 0; i < numThreads; ++i) {
      ASSERT_NE(got[i], nullptr);
      // Compares pointers, not values: a second read from disk would produce an equal tile in a
      // different object.
      EXPECT_EQ(got[i], got[i % 3]);
      EXPECT_DOUBLE_EQ(first(got[i]), 1 + i % 3);
    }
    EXPECT_EQ(mem.getCtxtIdsInMemory(), (vector<uint64_t>{1, 2, 3}));
  }
  FileUtils::removeDir(dir);
}

TEST_F(CacheTest, MemoryCachePrintsWhatItHolds)
{
  CtxtCacheMem cache(*he);
  cache.setByIdShare(3, tile(1));
  cache.setByLabelCopy("in", *tile(2));
  cache.setById(9, {{1, 0}}, 1);
  ostringstream out;
  // The title passed first does not show up in the output. The raw value is counted, but its id 9
  // is not among the known ids.
  cache.debugPrint("ignored", VERBOSITY_REGULAR, out);
  ostringstream addr;
  // The printed text starts with the cache's address, which changes from run to run, so the
  // expected text is built from it.
  addr << static_cast<const void*>(&cache);
  string a = addr.str();
  EXPECT_EQ(out.str(), a + "->cacheById has 1 ctiles\n" + a + "->cacheByLabel has 1 ctiles\n" + a +
                           "->plaintextCacheById has 1 raw values\nIds I know:\n\t3\nLabels I know:\n\tin\n");
}
