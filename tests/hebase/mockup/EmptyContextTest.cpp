#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "../SimContexts.h"
#include "hebase/AbstractCiphertext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksContext.h"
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

TEST(EmptyContextTest, CountsTheWorkOfTheRealBackEndsLevelMatching)
{
  // The real back end lowers a chain index by a rescale, so that scales land on its table: an encoding of one
  // number and a product by it at the starting chain index, and a rescale from the target's chain index + 1.
  SealCkksContext seal;
  ASSERT_TRUE(seal.getTraits().getLowersChainIndexByRescale());
  SealCkksContext exact;
  exact.setUseAccurateScaling(false);
  EXPECT_FALSE(exact.getTraits().getLowersChainIndexByRescale());

  struct Case
  {
    const char* name;
    bool imitateSeal;
    std::function<void(CTile&, Encoder&)> act;
    // Counts of encodeScalar, multiplyPlainRaw, rescaleRaw and encode by chain index; all others are zero.
    std::map<std::pair<RunStats::OperationType, int>, int> counts;
  };
  using R = RunStats;
  const std::vector<Case> cases = {
      {"lowered 5 -> 2", true, [](CTile& c, Encoder&) { c.setChainIndex(2); },
       {{{R::ENCODE_SCALAR, 5}, 1}, {{R::MULTIPLY_PLAIN_RAW, 5}, 1}, {{R::RESCALE_RAW, 3}, 1}}},
      {"lowered to where it is", true, [](CTile& c, Encoder&) { c.setChainIndex(5); }, {}},
      {"rescaled", true, [](CTile& c, Encoder&) { c.rescale(); }, {{{R::RESCALE_RAW, 5}, 1}}},
      {"encrypted over at 3", true, [](CTile& c, Encoder& enc) { enc.encodeEncrypt(c, std::vector<double>{1}, 3); },
       {{{R::ENCODE, 3}, 1}}},
      {"scalar product", true, [](CTile& c, Encoder&) { c.multiplyScalar(0.5); },
       {{{R::ENCODE_SCALAR, 5}, 1}, {{R::MULTIPLY_PLAIN_RAW, 5}, 1}, {{R::RESCALE_RAW, 5}, 1}}},
      {"lowered without the trait", false, [](CTile& c, Encoder&) { c.setChainIndex(2); }, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto he = sim::empty();
    if (tc.imitateSeal)
      he->imitateTraits(seal.getTraits());
    Encoder enc(*he);
    CTile c(*he);
    enc.encodeEncrypt(c, std::vector<double>{1, 2}, 5);
    he->startOperationCountTrack();
    tc.act(c, enc);
    const RunStats& stats = *he->getRunStats();
    for (auto type : {R::ENCODE_SCALAR, R::MULTIPLY_PLAIN_RAW, R::RESCALE_RAW, R::ENCODE})
      for (int ci = 0; ci <= 6; ++ci) {
        auto it = tc.counts.find({type, ci});
        EXPECT_EQ(stats.getOperationCount(type, ci), it == tc.counts.end() ? 0 : it->second)
            << R::operationTypeStrs[type] << " at chain index " << ci;
      }
  }
}

TEST(EmptyContextTest, EncryptionIsPricedAtTheChainItRunsOn)
{
  // The real back end encrypts at the key level and drops primes after: on an ordinary chain the inputs are
  // encrypted where the chain ends for them, while a bootstrappable chain's inputs, encrypted low to be
  // bootstrapped first, cost the encryption of the whole chain.
  for (bool bootstrappable : {false, true}) {
    SCOPED_TRACE(bootstrappable);
    auto he = sim::empty(sim::requirement(8, 6, bootstrappable));
    he->startOperationCountTrack();
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, std::vector<double>{1}, 1);
    EXPECT_EQ(c.getChainIndex(), 1);
    const RunStats& stats = *he->getRunStats();
    const int pricedAt = bootstrappable ? he->getTopChainIndex() : 1;
    EXPECT_EQ(stats.getOperationCount(RunStats::ENCRYPT, pricedAt), 1);
    EXPECT_EQ(stats.getOperationCount(RunStats::ENCRYPT), 1);
  }
}

// The optimiser prices what a prediction holds in flight by the most ciphertexts holding a value at once.
TEST(EmptyContextTest, CountsTheCiphertextsHeldAtOnce)
{
  auto he = sim::empty();
  const auto& count = he->getCiphertextCount();
  Encoder enc(*he);
  CTile a(*he);
  EXPECT_EQ(count->live.load(), 0);  // no value yet
  enc.encodeEncrypt(a, std::vector<double>{1}, 5);
  EXPECT_EQ(count->live.load(), 1);
  count->resetPeak();
  {
    CTile b(a);
    CTile c(a);
    c.rotate(1);
    EXPECT_EQ(count->live.load(), 3);
  }
  EXPECT_EQ(count->live.load(), 1);
  EXPECT_EQ(count->peak.load(), 3);
  count->resetPeak();
  EXPECT_EQ(count->peak.load(), 1);
}
