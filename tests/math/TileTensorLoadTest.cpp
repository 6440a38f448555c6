/*
 * Checks that sizes too large to be true are refused with an exception. One test loads saved
 * tensors whose shape was swapped for a huge one, the other asks shapes for counts that do not fit
 * an int.
 */
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

// The saved bytes of a tensor whose shape claims 2^30 rows: its own shape's bytes replaced by those of
// the large shape, which are as long.
template <typename T>
string withLargeShape(const T& t)
{
  ostringstream saved, own, large;
  t.save(saved);
  t.getShape().save(own);
  TTShape big({2, 4});
  big.setOriginalSizes({1 << 30, 4});
  big.save(large);
  string bytes = saved.str();
  // Relies on a tensor's save containing exactly the bytes its shape's own save writes.
  size_t at = bytes.find(own.str());
  EXPECT_NE(at, string::npos);
  // Equal lengths keep the bytes after the shape where they were, so the claimed size is the only
  // thing altered.
  EXPECT_EQ(own.str().size(), large.str().size());
  return bytes.replace(at, own.str().size(), large.str());
}

} // namespace

TEST(TileTensorLoadTest, ShapeNamingMoreTilesThanTheInputHoldsIsRefused)
{
  auto he = sim::mockup(sim::requirement(8));
  TTEncoder enc(*he, NONE);
  CTileTensor c(*he);
  enc.encodeEncrypt(c, TTShape({2, 4}), counting({2, 4}));
  PTileTensor p(*he);
  enc.encode(p, TTShape({2, 4}), counting({2, 4}));

  istringstream cin(withLargeShape(c)), pin(withLargeShape(p));
  CTileTensor cl(*he);
  PTileTensor pl(*he);
  // 2^30 rows at 2 per tile claim 2^29 tiles, while the input holds a single one.
  EXPECT_THROW(cl.load(cin), runtime_error);
  EXPECT_THROW(pl.load(pin), runtime_error);

  // The untouched bytes still load.
  stringstream ok;
  c.save(ok);
  // Reuses the tensor whose load just failed, so a refused load must leave it fit to load again.
  cl.load(ok);
  expectNear(enc.decryptDecodeDouble(cl), counting({2, 4}));
}

TEST(TileTensorLoadTest, ShapeSizesBeyondAnIntAreRefused)
{
  EXPECT_THROW(TTShape({1 << 30, 1 << 30}).getNumSlotsInTile(), overflow_error);
  TTShape s;
  // Each dim alone needs 2^30 tiles, which fits an int; only the product, 2^60, does not.
  s.addDim(TTDim(1 << 30, 1));
  s.addDim(TTDim(1 << 30, 1));
  EXPECT_THROW(s.getNumUsedTiles(), overflow_error);
}
