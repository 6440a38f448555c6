/*
 * Checks how tile sizes are chosen from the tensor sizes, a packing option and a slot count, and
 * that a tensor encrypted through that choice ends at the chain index the utility reports and
 * still decodes to its input.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "math/CTileTensor.h"
#include "math/GenericPackingUtils.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

TEST(GenericPackingTest, ChoosesTileSizes)
{
  struct Case {
    vector<int> sizes;
    GenericPackingConfig config;
    int slots;
    vector<int> tiles;
  };
  GenericPackingConfig lowSpace;
  GenericPackingConfig separate{SEPARATE_ELEMENTS, 0};
  GenericPackingConfig batch{BATCH_PACKING, 0};
  // In each row the tile sizes multiply to the slot count. Separate elements give the batch
  // dimension a tile of 1, while batch packing gives it all the slots.
  const Case cases[] = {
      {{100, 10}, lowSpace, 16, {4, 4}},  {{3, 1}, lowSpace, 8, {8, 1}},    {{1, 1}, lowSpace, 4, {4, 1}},
      {{5, 1, 1}, lowSpace, 4, {4, 1, 1}}, {{1, 5}, lowSpace, 8, {1, 8}},   {{32, 3}, separate, 8, {1, 8}},
      {{100, 3}, batch, 16, {16, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GenericPackingUtils::getShape(c.sizes, c.config, c.slots).getTileSizes(), c.tiles)
        << TTShape(c.tiles).toString();
  // Batch dimension 2 lies outside a tensor with only dimensions 0 and 1.
  EXPECT_THROW(GenericPackingUtils::getShape({3, 4}, GenericPackingConfig{BATCH_PACKING, 2}, 8), runtime_error);
  try {
    // The empty braces leave the batch dimension unset, unlike the 0 used above, which is a real
    // dimension.
    GenericPackingUtils::validateConfig({3, 4}, GenericPackingConfig{SEPARATE_ELEMENTS, {}});
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_EQ(string(e.what()), "Generic packing configuration with generic packing option of SEPARATE_ELEMENTS or "
                                "BATCH_PACKING must indicate a batch dimension");
  }
}

TEST(GenericPackingTest, EncryptsAtItsChainIndex)
{
  auto he = sim::mockup(sim::requirement(16, 5));
  EXPECT_EQ(GenericPackingUtils::getChainIndex(*he), 5);
  auto bs = sim::mockup(sim::requirement(16, 8, true, 2));
  // The reported index is 3 here although 8 was requested, so callers cannot assume it equals the
  // requested depth.
  EXPECT_EQ(GenericPackingUtils::getChainIndex(*bs), 3);
  TTEncoder enc(*he, NONE);
  CTileTensor t(*he);
  DoubleTensor vals = counting({10, 3});
  enc.encodeEncryptGenericPacking(t, vals, GenericPackingConfig());
  EXPECT_EQ(t.getChainIndex(), 5);
  expectNear(enc.decryptDecodeDouble(t), vals);
}
