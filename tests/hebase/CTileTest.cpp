/*
 * Checks tile behaviour that a table of single operations cannot show: alignment of chain indexes,
 * automatic bootstrapping, re-encryption of results that lost their key, scale checks,
 * serialization and refused calls. The tests run on simulated contexts, encrypt known vectors
 * through the helpers below, and compare what the Encoder reads back with clear arithmetic. Many
 * also look at the operand that was not the target, because an operation may adjust a copy of it
 * but not the operand itself. A mockup subclass in the middle of the tests can make one chosen
 * operation return a transparent ciphertext.
 */
#include <gtest/gtest.h>

#include <complex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "SimContexts.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/utils/Saveable.h"
#include "TestUtils.h"

using namespace ulvarix;
using ulvarix::hetest::errorOf;

namespace {

// Eight values, as many as the default simulated context has slots; the alternating signs make a
// lost sign or a shifted slot visible.
const std::vector<double> V = {1, -2, 3, -4, 5, -6, 7, -8};
const std::vector<double> W = {0.5, 0.25, -1, 2, 1, 1, -0.5, 3};

// The result has the length of x, and y is read without a bounds check.
std::vector<double> plus(const std::vector<double>& x, const std::vector<double>& y)
{
  std::vector<double> res(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    res[i] = x[i] + y[i];
  return res;
}

std::vector<double> times(const std::vector<double>& x, const std::vector<double>& y)
{
  std::vector<double> res(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    res[i] = x[i] * y[i];
  return res;
}

// A temporary Encoder is enough, as the tile is returned by value and the Encoder is not used
// again.
CTile encrypted(const HeContext& he, const std::vector<double>& vals, int chainIndex)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, vals, chainIndex);
  return c;
}

PTile encoded(const HeContext& he, const std::vector<double>& vals, int chainIndex)
{
  PTile p(he);
  Encoder(he).encode(p, vals, chainIndex);
  return p;
}

} // namespace

TEST(TileTest, ModKeepsSignInsideOpenRange)
{
  struct Case
  {
    int n, m, expected;
  };
  // The sign follows the first argument and the result stays strictly between -m and m: -5 mod 4
  // is -1, not 3, and both multiples of 4 give 0.
  for (Case c : std::vector<Case>{{5, 4, 1}, {-5, 4, -1}, {-4, 4, 0}, {8, 4, 0}, {-3, 4, -3}, {3, 4, 3}, {0, 4, 0}}) {
    EXPECT_EQ(Tile::mod(c.n, c.m), c.expected) << c.n << " mod " << c.m;
  }
}

// The operand with more chain indexes left is brought down to the other, whichever side it is on.
// When it is the argument, the lowering must happen on a copy.
TEST(CTileTest, AlignmentLowersTheHigherOperand)
{
  auto he = sim::mockup();
  CTile low = encrypted(*he, V, 3);
  CTile high = encrypted(*he, W, 5);

  CTile a = high;
  a.add(low);
  EXPECT_EQ(a.getChainIndex(), 3);
  EXPECT_EQ(low.getChainIndex(), 3);

  // Now the target is the lower one: the result stays at 3 and high must still report 5.
  CTile b = low;
  b.add(high);
  EXPECT_EQ(b.getChainIndex(), 3);
  EXPECT_EQ(high.getChainIndex(), 5);
  Encoder(*he).assertEquals(b, "sum", plus(V, W));
}

// With the alignment trait off, the ciphertext need not come down to a lower plaintext. It stays
// at 4, so its remaining depth is kept, and p itself stays at 2.
TEST(CTileTest, PlaintextBelowCiphertextIsReencodedWithoutAlignmentTrait)
{
  auto he = sim::mockup();
  HeTraits traits = he->getTraits();
  // Traits are taken as a copy, changed and handed back; changing the copy alone would have no
  // effect on the context.
  traits.requiresChainIndexAlignment = false;
  he->imitateTraits(traits);

  CTile c = encrypted(*he, V, 4);
  PTile p = encoded(*he, W, 2);
  c.addPlain(p);
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(p.getChainIndex(), 2);
  Encoder(*he).assertEquals(c, "sum", plus(V, W));
}

// The plaintext has to drop from 5 to 2 for the product, which then consumes one index and ends at
// 1. The caller's p remains at 5 and can be used again.
TEST(CTileTest, PlaintextAboveCiphertextIsLoweredOnCopy)
{
  auto he = sim::mockup();
  CTile c = encrypted(*he, V, 2);
  PTile p = encoded(*he, W, 5);
  c.multiplyPlain(p);
  EXPECT_EQ(c.getChainIndex(), 1);
  EXPECT_EQ(p.getChainIndex(), 5);
  Encoder(*he).assertEquals(c, "product", times(V, W));
}

TEST(CTileTest, AutomaticBootstrappingAtMinimumChainIndexOnly)
{
  auto he = sim::mockup(sim::requirement(8, 6, true, 1));
  // These two values are the premises of the numbers below, so the test stops here if they do not
  // hold.
  ASSERT_EQ(he->getMinChainIndexForBootstrapping(), 1);
  ASSERT_EQ(he->getChainIndexAfterBootstrapping(), 4);

  CTile a = encrypted(*he, V, 1);
  CTile b = encrypted(*he, W, 1);
  // a starts at the minimum 1, is bootstrapped to 4 and loses one index to the product, which
  // leaves 3. The const operand b keeps its index.
  a.multiply(b);
  EXPECT_EQ(a.getChainIndex(), 3);
  EXPECT_EQ(b.getChainIndex(), 1);
  Encoder(*he).assertEquals(a, "product", times(V, W));

  // Integral factors cost no chain index and so do not bootstrap.
  CTile c = encrypted(*he, V, 1);
  c.multiplyScalar(2.0);
  c.multiplyScalar(std::complex<double>(3, 0));
  EXPECT_EQ(c.getChainIndex(), 1);
  // 2.5 is not integral and needs a chain index, so this call bootstraps first: 1 to 4, then down
  // to 3.
  c.multiplyScalar(2.5);
  EXPECT_EQ(c.getChainIndex(), 3);

  // Below the minimum nothing is bootstrapped; the back end refuses.
  CTile d = encrypted(*he, V, 0);
  EXPECT_THROW(d.square(), std::invalid_argument);
}

TEST(CTileTest, BootstrapNeedsBootstrappableContext)
{
  auto he = sim::mockup();
  CTile c = encrypted(*he, V, 2);
  EXPECT_EQ(errorOf([&] { c.bootstrap(); }), "This HE context does not support bootstrap");
}

namespace {

// A mockup back end whose next raw operation yields a result that no longer
// depends on the secret key, as c - (c + p) does under real encryption.
class TransparentMockupContext : public MockupContext
{
public:
  // Tiles over this context get their ciphertexts from here, which is how the class below comes
  // into play without any change to CTile.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  // Mutable because a ciphertext holds the context by const reference and still has to reset the
  // flag once it has been used.
  mutable bool armed = false;
};

// Leaves the arithmetic to the mockup and only tracks a transparency flag, which after() updates
// following a raw operation. The values therefore stay right even when the flag says the key is
// gone.
class TransparentCiphertext : public MockupCiphertext
{
public:
  explicit TransparentCiphertext(const TransparentMockupContext& he) : MockupCiphertext(he), he(he) {}

  std::shared_ptr<AbstractCiphertext> doClone() const override
  {
    // The copy constructor takes the flag along, so a clone of a transparent ciphertext is
    // transparent too.
    return std::make_shared<TransparentCiphertext>(*this);
  }
  bool isTransparent() const override { return transparent; }

  void addRaw(const AbstractCiphertext& o) override
  {
    MockupCiphertext::addRaw(o);
    // Additions and subtractions hand over the other ciphertext, since its key can clear the flag.
    // The remaining overrides pass nullptr, which leaves the flag alone unless the context is
    // armed.
    after(&o);
  }
  void subRaw(const AbstractCiphertext& o) override
  {
    MockupCiphertext::subRaw(o);
    after(&o);
  }
  void multiplyRaw(const AbstractCiphertext& o) override
  {
    MockupCiphertext::multiplyRaw(o);
    after(nullptr);
  }
  void addPlainRaw(const AbstractPlaintext& o) override
  {
    MockupCiphertext::addPlainRaw(o);
    after(nullptr);
  }
  void multiplyPlainRaw(const AbstractPlaintext& o) override
  {
    MockupCiphertext::multiplyPlainRaw(o);
    after(nullptr);
  }

private:
  // If armed, the result is marked transparent and the context disarmed, so just one raw operation
  // is affected and a later one in the same tile call behaves normally. Otherwise a sum with
  // another ciphertext stays transparent only if both sides were.
  void after(const AbstractCiphertext* other)
  {
    if (he.armed) {
      transparent = true;
      he.armed = false;
    } else if (other != nullptr) {
      // Adding a keyed ciphertext brings the key back in.
      transparent = transparent && other->isTransparent();
    }
  }

  // A plain reference, so the context must outlive its ciphertexts; the tests declare it before
  // their tiles.
  const TransparentMockupContext& he;
  bool transparent = false;
};

// Defined after both classes because make_shared needs the complete ciphertext type.
std::shared_ptr<AbstractCiphertext> TransparentMockupContext::createAbstractCipher() const
{
  return std::make_shared<TransparentCiphertext>(*this);
}

} // namespace

TEST(CTileTest, TransparentResultsAreReencryptedKeepingTheirValues)
{
  TransparentMockupContext he;
  he.init(sim::requirement());
  Encoder enc(he);
  PTile p = encoded(he, W, 4);

  struct Case
  {
    std::string name;
    std::function<void(CTile&, const CTile&)> op;
    std::vector<double> expected;
    // True where the tile call must replace the transparent result with a keyed one; false where
    // the result is expected to stay transparent.
    bool reencrypted;
  };
  std::vector<double> diff(V.size());
  for (size_t i = 0; i < V.size(); ++i)
    diff[i] = V[i] - W[i];
  std::vector<Case> cases = {
      {"add", [](CTile& a, const CTile& b) { a.add(b); }, plus(V, W), true},
      {"subRaw", [](CTile& a, const CTile& b) { a.subRaw(b); }, diff, true},
      {"subFrom", [](CTile& a, const CTile& b) { b.subFrom(a); }, diff, true},
      {"addPlainRaw", [&](CTile& a, const CTile&) { a.addPlainRaw(p); }, plus(V, W), true},
      {"multiplyPlain", [&](CTile& a, const CTile&) { a.multiplyPlain(p); }, times(V, W), true},
      {"addPlain", [&](CTile& a, const CTile&) { a.addPlain(p); }, plus(V, W), false},
      {"multiply", [](CTile& a, const CTile& b) { a.multiply(b); }, times(V, W), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTile a = encrypted(he, V, 4);
    CTile b = encrypted(he, W, 4);
    // Armed once both operands are ready, so that the operation under test uses up the flag and
    // not their preparation.
    he.armed = true;
    c.op(a, b);
    EXPECT_EQ(a.getImpl().isTransparent(), !c.reencrypted);
    // The values must match in both kinds of row: re-encryption may change the ciphertext but not
    // what it decrypts to.
    enc.assertEquals(a, c.name, c.expected);
  }
}

TEST(CTileTest, SavingATransparentTileKeepsItsValue)
{
  TransparentMockupContext he;
  he.init(sim::requirement());
  CTile a = encrypted(he, V, 4);
  CTile b = encrypted(he, W, 4);
  he.armed = true;
  // multiply leaves its result transparent, as the table in the previous test shows, and so
  // provides the state that save has to deal with.
  a.multiply(b);
  ASSERT_TRUE(a.getImpl().isTransparent());
  std::stringstream ss;
  a.save(ss);
  // Saving re-encrypts the tile itself and not just the bytes written.
  EXPECT_FALSE(a.getImpl().isTransparent());
  CTile loaded(he);
  loaded.load(ss);
  Encoder(he).assertEquals(loaded, "loaded", times(V, W));
}

TEST(CTileTest, ScalarPathsAndComplexSupport)
{
  auto he = sim::mockup();
  HeTraits traits = he->getTraits();
  traits.supports_complex_numbers = false;
  he->imitateTraits(traits);
  CTile c = encrypted(*he, V, 4);
  // A complex scalar whose imaginary part is zero counts as real and is accepted even without
  // complex support.
  c.addScalar(std::complex<double>(1.5, 0));
  EXPECT_EQ(errorOf([&] { c.addScalar(std::complex<double>(1, 1)); }),
            "HeContext does not support operations with complex numbers.");
  // Only 1.5 is added to the expected values, so the refused call must have left the tile alone.
  std::vector<double> expected = V;
  for (double& x : expected)
    x += 1.5;
  Encoder(*he).assertEquals(c, "added", expected);
}

TEST(CTileTest, ClearLastNSlots)
{
  auto he = sim::mockup();
  CTile c = encrypted(*he, V, 4);
  // Clearing nothing must not cost a chain index.
  c.clearLastNSlots(0);
  EXPECT_EQ(c.getChainIndex(), 4);
  // The nearest values outside the range; both ends, 0 and 8, are valid and tested around this
  // loop.
  for (int n : {-1, 9})
    EXPECT_EQ(errorOf([&] { c.clearLastNSlots(n); }),
              "The number of slots to clear must be in the range [0, 8], while the given number is " +
                  std::to_string(n));
  c.clearLastNSlots(8);
  Encoder(*he).assertEquals(c, "cleared", std::vector<double>(8, 0.0));
}

TEST(CTileTest, AssertCorrectScaleWarnsFixesAndRefuses)
{
  auto he = sim::mockup();
  CTile c = encrypted(*he, V, 4);
  // 1e-15 is above the spacing of doubles near 1, so the stored scale really differs from 1.0, yet
  // by little enough to be corrected with a warning.
  c.setScale(1.0 + 1e-15);
  ::testing::internal::CaptureStdout();
  c.assertCorrectScale("x");
  std::string out = ::testing::internal::GetCapturedStdout();
  // rfind with position 0 finds the text only at the very start, so this is a prefix test.
  EXPECT_EQ(out.rfind("WARNING: x, wrong scale: actual=", 0), 0u) << out;
  EXPECT_EQ(c.getScale(), 1.0);

  c.setScale(2.0);
  EXPECT_EQ(errorOf([&] { c.assertCorrectScale("y"); }),
            "ERROR: y, wrong scale: actual=2.000000 expected=1.000000 diff=1.000000 epsilon=0.000000");
  // A large deviation is reported but not repaired: the scale keeps its wrong value.
  EXPECT_EQ(c.getScale(), 2.0);
}

TEST(CTileTest, PrintsThroughTheBackEnd)
{
  auto he = sim::mockup();
  CTile c = encrypted(*he, V, 4);
  std::string text = c.toString(VERBOSITY_REGULAR);
  EXPECT_EQ(text.rfind("CTile CI=4 (MOCKUP)\n", 0), 0u) << text;
  EXPECT_NE(text.find("max value="), std::string::npos) << text;
}

TEST(CTileTest, CopyMoveAndEmptiness)
{
  auto he = sim::mockup();
  CTile fresh(*he);
  EXPECT_TRUE(fresh.isEmpty());
  CTile a = encrypted(*he, V, 4);
  CTile copy(a);
  // Negating the copy shows that the two tiles do not share a ciphertext.
  copy.negate();
  Encoder(*he).assertEquals(a, "original", V);
  CTile b(std::move(a));
  EXPECT_FALSE(b.isEmpty());
  // A moved-from tile refuses to be read or copied, but it may be assigned to, after which it
  // works again.
  EXPECT_THROW(a.getChainIndex(), std::runtime_error);
  EXPECT_THROW(CTile{a}, std::runtime_error);
  a = b;
  EXPECT_EQ(a.getChainIndex(), 4);
}

TEST(CTileTest, SaveLoadRoundTripsAndChecksContext)
{
  auto he = sim::mockup();
  CTile c = encrypted(*he, V, 3);
  // An unusual scale and a GPU device, to show which state the saved form carries: the scale comes
  // back, while the device does not and the tile loads on the CPU.
  c.setScale(16);
  c.toDevice(DEVICE_GPU, 0);
  std::stringstream ss;
  c.save(ss);
  // Loading consumes the stream, so the bytes are kept for the further loads below.
  std::string bytes = ss.str();

  CTile loaded(*he);
  loaded.load(ss);
  EXPECT_EQ(loaded.getChainIndex(), 3);
  EXPECT_EQ(loaded.getScale(), 16);
  EXPECT_EQ(loaded.getCurrentDevice(), std::make_pair(DEVICE_CPU, 0));
  Encoder(*he).assertEquals(loaded, "loaded", V);

  std::istringstream in(bytes);
  // The generic loader works out the concrete type from the stream, hence the cast to see that it
  // made a CTile.
  std::shared_ptr<Saveable> poly = Saveable::load(*he, in);
  ASSERT_NE(std::dynamic_pointer_cast<CTile>(poly), nullptr);

  auto other = sim::mockup();
  // Two contexts could have the same id, and then the load would be legitimate; the refusal is
  // expected only when the ids differ.
  if (other->getContextId() != he->getContextId()) {
    std::istringstream in2(bytes);
    CTile foreign(*other);
    EXPECT_THROW(foreign.load(in2), std::runtime_error);
  }
}

TEST(CTileTest, TypedLoadHelpersAcceptCTilesOnly)
{
  auto he = sim::mockup();
  std::stringstream tileBytes, plainBytes;
  encrypted(*he, V, 3).save(tileBytes);
  encoded(*he, V, 2).save(plainBytes);

  std::shared_ptr<CTile> loaded = loadCTile(*he, tileBytes);
  EXPECT_EQ(loaded->getChainIndex(), 3);
  Encoder(*he).assertEquals(*loaded, "loaded", V);
  EXPECT_EQ(errorOf([&] { loadCTile(*he, plainBytes); }),
            "Expected input to contain an object of type CTile. Instead found PTile");
}

TEST(PTileTest, SaveLoadIgnoresContextIdAndReencodeUsesDefaultScale)
{
  auto he = sim::mockup();
  PTile p = encoded(*he, V, 2);
  p.setScale(64);
  std::stringstream ss;
  p.save(ss);
  // Unlike a ciphertext, a plaintext depends on no key, so a tile saved under one context may be
  // loaded under another.
  auto other = sim::mockup();
  PTile loaded(*other);
  loaded.load(ss);
  EXPECT_EQ(loaded.getChainIndex(), 2);
  EXPECT_EQ(loaded.getScale(), 64);

  PTile target(*he);
  // reencode takes the values from p but not its scale of 64: the target gets the requested chain
  // index and the context's default scale.
  p.reencode(target, 4);
  EXPECT_EQ(target.getChainIndex(), 4);
  EXPECT_EQ(target.getScale(), he->getDefaultScale());
  EXPECT_EQ(Encoder(*he).decodeDouble(target), V);
}

TEST(PTileTest, TrivialRotationsDoNotReachTheBackEnd)
{
  auto he = sim::mockup();
  PTile p = encoded(*he, V, 2);
  // 0, 8 and -16 are whole turns of eight slots and return without work. A rotation by 1 does
  // reach the back end, which refuses it, and this proves that the earlier calls did not.
  p.rotate(0);
  p.rotate(8);
  p.rotate(-16);
  EXPECT_EQ(errorOf([&] { p.rotate(1); }), "not implemented yet.");
}

TEST(MTileTest, HoldsValuesAndRefusesTileOperations)
{
  auto he = sim::mockup();
  MTile m(*he);
  EXPECT_EQ(m.slotCount(), 0);
  m.set({1, 2, 3});
  EXPECT_EQ(m.slotCount(), 3);
  EXPECT_EQ(errorOf([&] { m.getChainIndex(); }), "not implemented");
  EXPECT_EQ(errorOf([&] { m.getScale(); }), "not implemented");
  CTile c = encrypted(*he, V, 2);
  EXPECT_EQ(errorOf([&] { c.addTile(m); }), "not implemented");
  std::stringstream ss;
  EXPECT_EQ(errorOf([&] { m.save(ss); }), "not implemented");

  PTile p(*he);
  // The three values are padded with zeros up to the eight slots of the context.
  Encoder(*he).encode(p, m, 2);
  std::vector<double> expected = {1, 2, 3, 0, 0, 0, 0, 0};
  EXPECT_EQ(Encoder(*he).decodeDouble(p), expected);
}

// A load either succeeds completely or changes nothing, so a caller can go on using the tile after
// catching the error.
TEST(CTileTest, RefusedLoadLeavesTheTileAsItWas)
{
  auto he = sim::mockup();
  Encoder enc(*he);
  CTile saved(*he);
  enc.encodeEncrypt(saved, std::vector<double>{5, 6, 7});
  std::ostringstream out;
  saved.save(out);
  const std::string bytes = out.str();
  CTile target(*he);
  enc.encodeEncrypt(target, std::vector<double>{1, 2}, 3);
  // One cut falls in the middle, the other just two bytes before the end, when nearly everything
  // has been read and a tile filled in place would already have been overwritten.
  for (size_t cut : {bytes.size() / 2, bytes.size() - 2}) {
    std::istringstream in(bytes.substr(0, cut));
    EXPECT_ANY_THROW(target.load(in)) << cut;
    EXPECT_EQ(target.getChainIndex(), 3);
    EXPECT_EQ(enc.decryptDecodeDouble(target)[1], 2);
  }
  std::istringstream whole(bytes);
  target.load(whole);
  EXPECT_EQ(enc.decryptDecodeDouble(target)[2], 7);
}
