/*
 * Keeps plaintexts and ciphertexts as vectors of complex numbers, so that homomorphic operations
 * become slot-wise arithmetic whose results a test can work out by hand. A TestContext takes its
 * slot count and depth from the requirement given to init, and creates the ciphertexts, plaintexts
 * and encoders, which refer back to it and must not outlive it. Encoding pads to the slot count,
 * and encrypting or decrypting copies values, scale and chain index across. Arguments arrive as
 * abstract types and are cast by reference, so an object of another back end raises std::bad_cast.
 */
#ifndef ULVARIX_TESTS_HEBASE_TESTBACKEND_H
#define ULVARIX_TESTS_HEBASE_TESTBACKEND_H

// A minimal clear-text back end: enough to drive the context base and the default bodies of the back-end
// interfaces. Values are kept as they are; scale and chain index are metadata only.

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/HeContext.h"

#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ulvarix::hetest {

using Values = std::vector<std::complex<double>>;

class TestContext;

class TestPlaintext : public AbstractPlaintext
{
public:
  Values values;
  double scale = 1;
  int chainIndex = 0;

  explicit TestPlaintext(const HeContext& he) : AbstractPlaintext(he) {}
  std::shared_ptr<AbstractPlaintext> doClone() const override { return std::make_shared<TestPlaintext>(*this); }
  // Writes nothing and reports 0 bytes, as load reads none, so the contents do not survive a save
  // and load.
  std::streamoff save(std::ostream&) const override { return 0; }
  std::streamoff load(std::istream&) override { return 0; }
  void setChainIndex(int c) override { chainIndex = c; }
  int getChainIndex() const override { return chainIndex; }
  void setScale(double s) override { scale = s; }
  double getScale() const override { return scale; }
  int slotCount() const override { return he.slotCount(); }
};

class TestCiphertext : public AbstractCiphertext
{
public:
  Values values;
  double scale = 1;
  int chainIndex = 0;
  // A mere flag: add keeps it only if both operands carry it, and encrypt clears it.
  bool transparent = false;
  // Every rotation performed, in order.
  std::shared_ptr<std::vector<int>> rotations = std::make_shared<std::vector<int>>();

  explicit TestCiphertext(const HeContext& he) : AbstractCiphertext(he) {}
  // The copy gets its own values but shares the rotations log, so a rotation of the clone is also
  // recorded in the original's list.
  std::shared_ptr<AbstractCiphertext> doClone() const override { return std::make_shared<TestCiphertext>(*this); }
  std::streamoff save(std::ostream&) const override { return 0; }
  std::streamoff load(std::istream&) override { return 0; }

  static const Values& of(const AbstractCiphertext& c) { return dynamic_cast<const TestCiphertext&>(c).values; }
  static const Values& of(const AbstractPlaintext& p) { return dynamic_cast<const TestPlaintext&>(p).values; }

  // Needs at least as many entries in other as in values, which holds for operands encoded under
  // one context because encode pads them. Passing values itself, as square does, works since slot
  // i is read before it is written and no other slot depends on it.
  template <typename F>
  void combine(const Values& other, F f)
  {
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = f(values[i], other[i]);
  }

  void add(const AbstractCiphertext& o) override
  {
    combine(of(o), std::plus<>());
    // A keyed operand brings the key back in.
    transparent = transparent && dynamic_cast<const TestCiphertext&>(o).transparent;
  }
  void addRaw(const AbstractCiphertext& o) override { add(o); }
  void sub(const AbstractCiphertext& o) override { combine(of(o), std::minus<>()); }
  void subRaw(const AbstractCiphertext& o) override { sub(o); }
  void multiply(const AbstractCiphertext& o) override { combine(of(o), std::multiplies<>()); }
  void multiplyRaw(const AbstractCiphertext& o) override { multiply(o); }
  void addPlain(const AbstractPlaintext& o) override { combine(of(o), std::plus<>()); }
  void addPlainRaw(const AbstractPlaintext& o) override { addPlain(o); }
  void subPlain(const AbstractPlaintext& o) override { combine(of(o), std::minus<>()); }
  void subPlainRaw(const AbstractPlaintext& o) override { subPlain(o); }
  void multiplyPlain(const AbstractPlaintext& o) override { combine(of(o), std::multiplies<>()); }
  void multiplyPlainRaw(const AbstractPlaintext& o) override { multiplyPlain(o); }
  void square() override { combine(values, std::multiplies<>()); }
  void squareRaw() override { square(); }
  // Nothing to do here or in rescale: a product is already complete, and multiply leaves scale and
  // chain index as they were.
  void relinearize() override {}
  void rescale() override {}
  // Changes the values as well, unlike the setter of TestPlaintext: each is multiplied by the old
  // scale over the new one, so going from scale 2 to 8 turns 12 into 3. The old scale must
  // therefore be read before it is replaced, and s must not be 0.
  void setScale(double s) override
  {
    for (auto& v : values)
      v *= scale / s;
    scale = s;
  }
  double getScale() const override { return scale; }
  void conjugate() override
  {
    for (auto& v : values)
      v = std::conj(v);
  }
  void conjugateRaw() override { conjugate(); }
  void negate() override
  {
    for (auto& v : values)
      v = -v;
  }
  // Slot i takes the value of slot i + n, so a positive n moves values to the left: {1, 2, 3, 4}
  // becomes {2, 3, 4, 1} for 1 and {4, 1, 2, 3} for -1. The second modulo folds negative indices
  // back into range. The log receives n as given, not reduced.
  void rotate(int n) override
  {
    rotations->push_back(n);
    int size = static_cast<int>(values.size());
    Values res(size);
    for (int i = 0; i < size; ++i)
      res[i] = values[((i + n) % size + size) % size];
    values = res;
  }
  void setChainIndex(int c) override { chainIndex = c; }
  int getChainIndex() const override { return chainIndex; }
  int slotCount() const override { return he.slotCount(); }
  // True for a ciphertext fresh from the context, until encrypt gives it values.
  bool isEmpty() const override { return values.empty(); }
  bool isTransparent() const override { return transparent; }
};

class TestEncoder : public AbstractEncoder
{
public:
  explicit TestEncoder(const HeContext& he) : he(he) {}
  // Not positive means unset: encode then takes the context's default scale.
  double scale = -1;

  void setDefaultScale(double s) override { scale = s; }
  void encode(AbstractPlaintext& res, const std::vector<double>& vals, int chainIndex) const override
  {
    // Widens to complex and goes through the other overload, so the size check and the padding
    // exist once.
    encode(res, Values(vals.begin(), vals.end()), chainIndex);
  }
  void encode(AbstractPlaintext& res, const Values& vals, int chainIndex) const override
  {
    // Checked before anything is written, so a refused encode leaves res as it was.
    if (static_cast<int>(vals.size()) > he.slotCount())
      throw std::invalid_argument("Too many values to encode");
    auto& p = dynamic_cast<TestPlaintext&>(res);
    p.values = vals;
    // Fills the unused slots with zeros: 3 values in 8 slots get 5 of them. All encoded vectors of
    // a context thus have the same length, which combine relies on.
    p.values.resize(he.slotCount());
    p.chainIndex = chainIndex;
    p.scale = scale > 0 ? scale : he.getDefaultScale();
  }
  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override
  {
    std::vector<double> res;
    // Imaginary parts are dropped without a check; decodeComplex returns them.
    for (const auto& v : dynamic_cast<const TestPlaintext&>(src).values)
      res.push_back(v.real());
    return res;
  }
  Values decodeComplex(const AbstractPlaintext& src) const override
  {
    return dynamic_cast<const TestPlaintext&>(src).values;
  }
  void encrypt(AbstractCiphertext& dst, const AbstractPlaintext& src) const override
  {
    auto& c = dynamic_cast<TestCiphertext&>(dst);
    const auto& p = dynamic_cast<const TestPlaintext&>(src);
    c.values = p.values;
    c.scale = p.scale;
    c.chainIndex = p.chainIndex;
    c.transparent = false;
  }
  void decrypt(AbstractPlaintext& dst, const AbstractCiphertext& src) const override
  {
    auto& p = dynamic_cast<TestPlaintext&>(dst);
    const auto& c = dynamic_cast<const TestCiphertext&>(src);
    p.values = c.values;
    p.scale = c.scale;
    p.chainIndex = c.chainIndex;
  }
  const HeContext& getHeContext() const override { return he; }

private:
  const HeContext& he;
};

// Accepts insecure requirements only, like the clear back ends. Names and traits are settable so that one
// class can play several registered kinds.
class TestContext : public HeContext
{
public:
  explicit TestContext(std::string library = "Test", std::string scheme = "Clear")
      : library(std::move(library)), scheme(std::move(scheme))
  {
    traits.supports_complex_numbers = true;
    traits.supports_explicit_chain_indices = true;
  }

  // Gives access to the live traits, so a test can switch a capability on, as the bitwise tests do
  // before init.
  HeTraits& mutableTraits() { return traits; }

  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override
  {
    // The security level must match exactly, not merely be high enough. With the default fields,
    // level 0 and up to 65536 slots pass; a test may change both.
    return req.securityLevel == acceptedSecurityLevel && req.numSlots <= maxSlots;
  }
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override
  {
    return std::make_shared<TestCiphertext>(*this);
  }
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override
  {
    return std::make_shared<TestPlaintext>(*this);
  }
  std::shared_ptr<AbstractEncoder> getEncoder() const override { return std::make_shared<TestEncoder>(*this); }
  bool hasSecretKey() const override { return true; }
  int slotCount() const override { return heConfigRequirement.numSlots; }
  int getTopChainIndex() const override { return heConfigRequirement.multiplicationDepth; }
  int getSecurityLevel() const override { return 0; }
  std::string getLibraryName() const override { return library; }
  std::string getSchemeName() const override { return scheme; }
  bool publicFunctionsSupported(const PublicFunctions& pf) const override { return !pf.hierarchicalRotKeys; }
  // Carries over the two names only. Traits, limits and maxAllowedValues go back to their
  // defaults, and the clone has to be initialised before use.
  std::shared_ptr<HeContext> clone() const override { return std::make_shared<TestContext>(library, scheme); }
  std::vector<double> getMaxAllowedValues() const override { return maxAllowedValues; }
  int getMaxSupportedNumSlots() const override { return maxSlots; }
  // A constant whatever the requirement says, like the bootstrap indexes below, so that a caller's
  // use of the answer can be recognised by its number.
  int getBestFeasibleMulDepth(const HeConfigRequirement&) const override { return 7; }
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement&) const override
  {
    BootstrapConfig bc;
    bc.targetChainIndex = 5;
    bc.minChainIndexForBootstrapping = 1;
    return bc;
  }

  std::vector<double> maxAllowedValues;
  int maxSlots = 65536;
  int acceptedSecurityLevel = 0;

private:
  std::string library;
  std::string scheme;
};

// An insecure requirement small enough for every test.
inline HeConfigRequirement smallRequirement(int slots = 8, int depth = 3)
{
  return HeConfigRequirement::insecure(slots, depth, 30, 10);
}

} // namespace ulvarix::hetest

#endif
