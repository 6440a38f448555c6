/*
 * Checks the mockup back end, which computes on plain values while keeping the chain indices,
 * operand checks and counts of an encrypting one. The context tests cover which requirements it
 * takes, how it compares the largest magnitudes seen with the maxima allowed, and what survives
 * saving and loading. The ciphertext tests drive tiles through an encoder and then read back
 * values, error texts and the run stats held by the context. Those stats exist once tracking is
 * started, and starting again replaces them, so a test sets up its inputs first when their cost
 * should not be counted.
 */
#include <gtest/gtest.h>

#include <complex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "../SimContexts.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/utils/Assert.h"
#include "../TestUtils.h"

using namespace ulvarix;
using ulvarix::hetest::errorOf;

TEST(MockupContextTest, InitAcceptsOnlyInsecureRequirements)
{
  MockupContext secure;
  EXPECT_EQ(errorOf([&] { secure.init(HeConfigRequirement(8, 2, 40, 10, 128)); }),
            "Given configuration requirement is not feasible: the mockup context counts, it does not encrypt, and "
            "takes requirements of security level 0 only (HeConfigRequirement.insecure); 128 was given");
  // A refused init leaves the context uninitialised, not half set up.
  EXPECT_FALSE(secure.isInitialized());

  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(4096, 5, 40, 10));
  EXPECT_TRUE(he->hasSecretKey());
  EXPECT_EQ(he->getSecurityLevel(), 0);
  // The degree in the signature is twice the slot count, 2 * 4096 = 8192, and D5 is the depth
  // asked for. Depth 5 means chain indices 0 to 5, hence six maxima below.
  EXPECT_EQ(he->getSignature(), "Mockup_DEG8192_D5");
  EXPECT_EQ(he->getMaxAllowedValues(), std::vector<double>(6, 100.0));
  EXPECT_TRUE(he->getTraits().getIsMockup());
}

TEST(MockupContextTest, WatchesLargestValuesPerChainIndex)
{
  auto he = sim::mockup(sim::requirement(4, 3));
  // Depth 3 has chain indices 0 to 3, so four maxima are needed and two are refused. Reading what
  // was seen throws until maxima have been set; from then on, -1 stands for nothing seen.
  EXPECT_THROW(he->setMaxAllowedValues({1, 2}), assert_error);
  EXPECT_THROW(he->getMaxValuesSeen(), assert_error);
  he->setMaxAllowedValues({100, 100, 10, 100});
  EXPECT_EQ(he->getMaxValuesSeen(), std::vector<double>(4, -1.0));
  EXPECT_EQ(he->getHighestSeenToMaxRatio(), -1);

  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, std::vector<std::complex<double>>{3, {3, 4}}, 2);
  // Complex values are watched by magnitude: |3 + 4i| = 5, and 5 over the maximum 10 at chain
  // index 2 gives 0.5.
  EXPECT_EQ(he->getMaxValuesSeen()[2], 5);
  EXPECT_EQ(he->getHighestSeenToMaxRatio(), 0.5);
  c.multiplyScalar(30); // 150 at chain index 2, beyond its maximum
  // 150 / 10 = 15 shows that the product is watched before its rescale; at chain index 1 the ratio
  // would be 150 / 100 = 1.5.
  EXPECT_EQ(he->getHighestSeenToMaxRatio(), 15);
  he->clearMaxValuesSeen();
  EXPECT_EQ(he->getHighestSeenToMaxRatio(), -1);
}

TEST(MockupContextTest, WatchesValuesEnteringBootstrapping)
{
  auto plain = sim::mockup();
  // A context that cannot bootstrap has no such maximum, so asking for it throws instead of
  // returning a default.
  EXPECT_THROW(plain->getMaxAllowedBsValue(), assert_error);

  auto he = sim::mockup(sim::requirement(4, 6, true));
  EXPECT_EQ(he->getMaxAllowedBsValue(), 1.0);
  he->setMaxAllowedBsValue(2.0);
  EXPECT_EQ(he->getHighestBsSeenToMaxRatio(), -1);
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, std::vector<double>{1, -3}, 0);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);
  // The sign is ignored: |-3| / 2.0 = 1.5.
  EXPECT_EQ(he->getHighestBsSeenToMaxRatio(), 1.5);
}

TEST(MockupContextTest, SavedContextHasNoSecretKeyAndKeepsChainIndexSupport)
{
  auto he = sim::mockup();
  // Turning explicit chain indices off also turns automatic management on, and both settings have
  // to come through the save.
  he->setSupportsChainIndices(false);
  std::stringstream ss;
  he->save(ss);
  MockupContext loaded;
  loaded.load(ss);
  EXPECT_FALSE(loaded.hasSecretKey());
  EXPECT_FALSE(loaded.getTraits().supports_explicit_chain_indices);
  EXPECT_TRUE(loaded.getTraits().automatically_manages_chain_indices);
  EXPECT_EQ(loaded.slotCount(), 8);

  std::stringstream key;
  he->saveSecretKey(key);
  // The refusal must leave the stream unread, since the next line loads the same key from it.
  EXPECT_EQ(errorOf([&] { he->loadSecretKey(key); }), "this HeContext already has a secret key");
  loaded.loadSecretKey(key);
  EXPECT_TRUE(loaded.hasSecretKey());

  // A bootstrappable context gets its evaluator back on loading.
  auto bs = sim::mockup(sim::requirement(8, 6, true));
  std::stringstream bss;
  bs->save(bss);
  MockupContext bsLoaded;
  bsLoaded.load(bss);
  EXPECT_EQ(bsLoaded.getChainIndexAfterBootstrapping(), 4);
  CTile c(bsLoaded);
  std::stringstream cs;
  CTile original(*bs);
  // Encrypted at chain index 0, so that the 4 at the end can only come from the loaded context's
  // bootstrap.
  Encoder(*bs).encodeEncrypt(original, 1, 0);
  original.save(cs);
  c.load(cs);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);

  MockupContext fresh;
  std::stringstream none;
  EXPECT_EQ(errorOf([&] { fresh.saveSecretKey(none); }), "this HeContext does not have a secret key");
}

TEST(MockupCiphertextTest, ChecksOperandsLikeARealBackEnd)
{
  auto he = sim::mockup(sim::requirement(4));
  Encoder enc(*he);
  CTile a(*he), b(*he), empty(*he);
  enc.encodeEncrypt(a, std::vector<double>{1, 2, 3, 4}, 3);
  enc.encodeEncrypt(b, std::vector<double>{1, 2, 3, 4}, 2);
  AbstractCiphertext& ai = a.getImpl();
  EXPECT_EQ(errorOf([&] { ai.addRaw(b.getImpl()); }),
            "MockupCiphertext: mismatching chain indexes. This ciphertext: 3, other ciphertext: 2");
  EXPECT_EQ(errorOf([&] { ai.add(empty.getImpl()); }), "mismatching sizes. 'this' size: 4, while 'other' size: 0");
  PTile p(*he);
  enc.encode(p, 1.0, 2);
  EXPECT_EQ(errorOf([&] { ai.multiplyPlainRaw(p.getImpl()); }),
            "MockupCiphertext: mismatching chain indexes. This ciphertext: 3, other plaintext: 2");
  b.toDevice(DEVICE_GPU, 0);
  // The operands differ in chain index too (3 and 2), yet the device mismatch is what gets
  // reported.
  EXPECT_EQ(errorOf([&] { ai.add(b.getImpl()); }), "Operands are not in the same device (CPU / GPU).");
  // The refused operations above must not have touched the target.
  enc.assertEquals(a, "unchanged", std::vector<double>{1, 2, 3, 4});

  // A ciphertext can go down the chain but not up, so 4 is refused from 3 although the chain
  // reaches 6. The plaintext below may go up from 2 to 4 and is bound by the chain's range alone.
  EXPECT_EQ(errorOf([&] { a.setChainIndex(4); }),
            "Given chain index is out of range or higher than current. Given CI= 4 current CI= 3");
  p.setChainIndex(4);
  EXPECT_EQ(errorOf([&] { p.setChainIndex(7); }),
            "Given chain index is out of range. Given chain index: 7, allowed range: [0, 6]");
}

TEST(MockupCiphertextTest, CountsFusedOperationsByTheirRawSteps)
{
  auto he = sim::mockup(sim::requirement(4));
  Encoder enc(*he);
  CTile a(*he), b(*he);
  enc.encodeEncrypt(a, std::vector<std::complex<double>>{{1, 2}, 2, 3, 4}, 3);
  enc.encodeEncrypt(b, std::vector<double>{1, 1, 1, 1}, 3);
  he->startOperationCountTrack();
  a.multiply(b);
  const RunStats& rs = *he->getRunStats();
  // The three steps are counted at chain index 3, where the product started, though the rescale
  // leaves the result at 2.
  for (auto type : {RunStats::MULTIPLY_RAW, RunStats::RELINEARIZE, RunStats::RESCALE_RAW})
    EXPECT_EQ(rs.getOperationCount(type, 3), 1);
  EXPECT_EQ(a.getChainIndex(), 2);
  EXPECT_EQ(a.getScale(), 1.0);

  a.multiplyImaginaryUnit();
  a.conjugate();
  // Slot 0 goes from 1 + 2i, times i to -2 + i, and conjugated to -2 - i.
  EXPECT_EQ(enc.decryptDecodeComplex(a)[0], std::complex<double>(-2, -1));
  EXPECT_EQ(rs.getOperationCount(RunStats::MULTIPLY_IMAGINARY_UNIT), 1);
  EXPECT_EQ(rs.getOperationCount(RunStats::CONJUGATE), 0);

  // Starting again installs a new stats object, so the counts from here on are read through rs2
  // and not rs.
  he->startOperationCountTrack();
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 3, 4}, 2);
  // The sum doubles its reach at each step: adding a copy rotated by 1 gives {3, 5, 7, 5}, then
  // adding one rotated by 2 gives 10 in all four slots. Two steps thus cost two copies, two
  // rotations and two additions.
  c.innerSum(1, 4, false);
  const RunStats& rs2 = *he->getRunStats();
  EXPECT_EQ(rs2.getOperationCount(RunStats::C_COPY), 2);
  EXPECT_EQ(rs2.getOperationCount(RunStats::ADD_RAW), 2);
  EXPECT_EQ(rs2.getOperationCount(RunStats::ROTATE), 2);
  enc.assertEquals(c, "sums", std::vector<double>(4, 10));
  EXPECT_EQ(errorOf([&] { c.innerSum(0, 8, false); }), "Rotation offsets should be positive.");
  enc.assertEquals(c, "unchanged", std::vector<double>(4, 10));
}
