/*
 * Checks a ciphertext cache through a small test subclass: which base operations refuse to work,
 * how raw values are stored by id and survive saving, and how a tensor is stored under labels made
 * from its own. The contexts are simulated. Values already present win over later ones with the
 * same id, and loading adds to what the cache holds.
 */
#include <functional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "circuit/CircuitTestUtils.h"
#include "circuit/TestCache.h"
#include "hebase/PTile.h"
#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;
using namespace ulvarix::circuit::test;

TEST(CtxtCacheTest, BaseRefusalsAndInfo)
{
  auto he = sim::mockup(sim::requirement(8, 6));
  TestCache cache(*he);
  EXPECT_EQ(cache.getMemoryUsed(), 0);
  shared_ptr<Tile> t;
  CTile c(*he);
  // Calls are wrapped in functions so that they throw inside errorOrEmpty rather than while the
  // table is being built.
  struct Case {
    function<void()> call;
    string message;
  };
  const Case cases[] = {
      {[&] { cache.getAndDeleteById(1); }, "getAndDeleteById not implemented"},
      {[&] { cache.merge(cache); }, "merge not implemented"},
      {[&] { cache.setByIdCopy(1, c); }, "setByIdCopy not implemented"},
      {[&] { cache.removeById(1); }, "removeById not implemented"},
      {[&] { cache.hasByLabel("a"); }, "hasByLabel not implemented"},
      {[&] { cache.isReadyByLabel("a"); }, "isReadyByLabel not implemented"},
      {[&] { CtxtCache::CacheInfo{static_cast<CtxtCache::CacheType>(7), 0}.toString(); },
       "CacheInfo::toString - invalid cache type."},
  };
  for (const Case& k : cases)
    EXPECT_EQ(errorOrEmpty(k.call), k.message);
  EXPECT_EQ((CtxtCache::CacheInfo{CtxtCache::CACHE_GPU, 3}.toString()), "GPU3-Memory");
  EXPECT_EQ((CtxtCache::CacheInfo{CtxtCache::CACHE_DISK, 0}.toString()), "Disk");
  EXPECT_THROW(cache.getCacheHub(), assert_error);
}

TEST(CtxtCacheTest, RawValuesLabelsAndSavedForm)
{
  auto he = sim::mockup(sim::requirement(8, 6));
  TestCache cache(*he);
  cache.setById(4, {{1, 0}}, 2);
  // Id 4 is already taken, so this second value is ignored and the chain index stays 2.
  cache.setById(4, {{9, 0}}, 3);
  EXPECT_EQ(cache.rawValues().at(4).getChainIndex(), 2);

  ostringstream out;
  cache.save(out);
  TestCache loaded(*he);
  // This entry survives the load: id 1 from here and id 4 from the stream make two.
  loaded.setById(1, {{5, 0}}, 1);
  istringstream in(out.str());
  loaded.load(in);
  EXPECT_EQ(loaded.rawValues().size(), 2u);

  TTShape shape({2, 4});
  DoubleTensor v(vector<int>{2, 4});
  v.init(vector<int>{2, 4}, 1.0);
  CTileTensor tt(*he);
  TTEncoder(*he, NONE).encodeEncrypt(tt, shape, v);
  // The tensor fits in one tile, so a single label appears, numbered from 1.
  cache.setByLabelCopy("x", tt);
  EXPECT_EQ(cache.labels().size(), 1u);
  EXPECT_EQ(cache.labels().count("x-tensor-1"), 1u);

  shared_ptr<CTile> ct;
  // Sharing accepts a plaintext tile; the type is checked when it is read as a ciphertext.
  cache.setByIdShare(9, make_shared<PTile>(*he));
  EXPECT_EQ(errorOrEmpty([&] { cache.getCtxtById(ct, 9); }), "Expecting CTile but found something else");
}
