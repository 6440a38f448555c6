#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <vector>

#include "../SimContexts.h"
#include "hebase/AbstractCiphertext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "../TestUtils.h"

using namespace ulvarix;
using ulvarix::hetest::errorOf;

TEST(EmptyContextTest, AbortMarkFiftyBelowTheTop)
{
  auto he = sim::empty(sim::requirement(8, 60));
  he->enableAbort();
  EXPECT_EQ(he->getChainIndexToAbort(), 10);
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, 0, 12);
  c.rescale();
  EXPECT_FALSE(he->wasAbortFlagRaised());
  c.rescale();
  EXPECT_EQ(c.getChainIndex(), 10);
  EXPECT_TRUE(he->wasAbortFlagRaised());

  auto follower = sim::empty(sim::requirement(8, 60));
  follower->followAbortBehaviour(*he);
  EXPECT_EQ(follower->getChainIndexToAbort(), 10);
  follower->followAbortBehaviour(*sim::mockup());
  EXPECT_EQ(follower->getChainIndexToAbort(), 10);

  EXPECT_THROW(he->setChainIndexToAbort(60), assert_error);
  he->setChainIndexToAbort(59);

  auto bootstrapping = sim::empty(sim::requirement(8, 60, true));
  bootstrapping->enableAbort();
  EXPECT_EQ(bootstrapping->getChainIndexToAbort(), -1);
}

TEST(EmptyContextTest, ShapesWithoutData)
{
  auto he = sim::empty();
  Encoder enc(*he);
  CTile c(*he);
  EXPECT_TRUE(c.isEmpty());
  PTile p(*he);
  enc.encode(p, std::vector<double>{1, 2}, 5);
  enc.encrypt(c, p);
  EXPECT_FALSE(c.isEmpty());
  EXPECT_EQ(c.getChainIndex(), 5);
  EXPECT_EQ(enc.decryptDecodeDouble(c), std::vector<double>(8, 0.0));
  EXPECT_EQ(c.getScale(), 1.0);

  CTile d(*he);
  enc.encodeEncrypt(d, 1, 4);
  EXPECT_EQ(errorOf([&] { c.getImpl().addRaw(d.getImpl()); }), "mismatching chain indexes");
  EXPECT_EQ(errorOf([&] { c.setChainIndex(6); }), "Given chain index is out of range or higher than current");
  he->setSupportsChainIndices(false);
  EXPECT_EQ(c.getChainIndex(), -1);
  c.getImpl().addRaw(d.getImpl());
}

TEST(EmptyContextTest, RefusalsAndCounts)
{
  auto he = sim::empty();
  for (auto f : std::vector<std::function<void()>>{
           [&] { he->getSignature(); }, [&] {
             std::stringstream ss;
             he->save(ss);
           }})
    EXPECT_EQ(errorOf(f), "Not implemented");
  EXPECT_TRUE(he->hasSecretKey());
  EXPECT_EQ(he->getLibraryName(), "Empty");

  he->startOperationCountTrack();
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, 1, 3);
  c.conjugate();
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::CONJUGATE, 3), 1);
  EXPECT_EQ(errorOf([&] { c.multiplyByChangingScale(2); }), "Not implemented");
}
