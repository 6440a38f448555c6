/*
 * Checks two things a model reports about itself around persistence: the memory it is estimated to
 * need, and the states in which it refuses to be saved. TiledModel lets a test choose the used
 * tiles and flip hyperparameters, so estimates can be worked out by hand from a small price table
 * set on the context.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <typeinfo>

#include "ai/FakeHeModel.h"
#include "hebase/TestUtils.h"
#include "hebase/mockup/EmptyContext.h"

using namespace std;
using namespace ulvarix;

namespace {

class TiledModel : public FakeHeModel
{
public:
  map<int, int> tiles;
  using FakeHeModel::FakeHeModel;
  map<int, int> getUsedTiles() const override { return tiles; }
  // The qualified call skips whatever FakeHeModel does when saving, so SavingRefusals sees the
  // refusal raised by HeModel itself.
  void saveImpl(ostream& out) const override { HeModel::saveImpl(out); }
  PlainModelHyperParams& params() { return hyperParams; }
};

using hetest::errorOf;

TEST(HeModelPersistenceTest, MemoryEstimateSumsTheUsedTiles)
{
  HeConfigRequirement req = fake::requirement();
  auto he = make_shared<EmptyContext>();
  he->init(req);
  he->setEstimatedMeasures({{"size.ctile.16.3", 100}, {"size.ctile.16.5", 300}, {"size.ptile.16.3", 10}});
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted);
    TiledModel m(*he);
    if (encrypted)
      m.encodeEncrypt(*fake::plainModel(), fake::profile(req, true));
    else
      m.encode(*fake::plainModel(), fake::profile(req, false));
    EXPECT_EQ(m.getEstimatedModelMemoryUsageBytes(), 0);
    // The map goes from chain index to tile count, priced by the size entry of the same kind, slot
    // count and chain index: 2 x 100 for ciphertexts, 2 x 10 for plaintexts, and 200 + 1 x 300 =
    // 500 once index 5 is used.
    m.tiles = {{3, 2}};
    EXPECT_EQ(m.getEstimatedModelMemoryUsageBytes(), encrypted ? 200 : 20);
    if (encrypted) {
      m.tiles[5] = 1;
      EXPECT_EQ(m.getEstimatedModelMemoryUsageBytes(), 500);
    }
  }

  TiledModel lazy(*he);
  HeProfile p = HeProfile::createForTest(req, TTShape({4, 4}), "batch", 1, false, false, LAZY_ENCODING, false,
                                         "SEAL_CKKS");
  lazy.encode(*fake::plainModel(), p);
  EXPECT_EQ(errorOf([&] { lazy.getEstimatedModelMemoryUsageBytes(); }),
            "Internal error: FakeHeModel::getEstimatedModelMemoryUsageBytes was called in not-none lazy mode.");

  auto mockup = fake::mockup(req);
  TiledModel onMockup(*mockup);
  onMockup.encodeEncrypt(*fake::plainModel(), fake::profile(req));
  mockup->setEstimatedMeasures({});
  EXPECT_THROW(onMockup.getEstimatedModelMemoryUsageBytes(), bad_cast);
  EXPECT_NE(errorOf([&] { TiledModel(*he).getEstimatedModelMemoryUsageBytes(); }).find("has not been initialized"),
            string::npos);
}

TEST(HeModelPersistenceTest, SavingRefusals)
{
  HeConfigRequirement req = fake::requirement();
  auto he = fake::mockup(req);
  TiledModel m(*he);
  stringstream ss;
  EXPECT_NE(errorOf([&] { m.save(ss); }).find("has not been initialized yet"), string::npos);
  m.encodeEncrypt(*fake::plainModel(), fake::profile(req));
  m.params().debugMode = true;
  EXPECT_EQ(errorOf([&] { m.save(ss); }), "HeModel::saveImpl - cannot save a model in debug mode.");
}

} // namespace
