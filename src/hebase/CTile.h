#ifndef ULVARIX_HEBASE_CTILE_H_
#define ULVARIX_HEBASE_CTILE_H_

#include <complex>
#include <functional>
#include <memory>
#include <string>

#include "hebase/Tile.h"

namespace ulvarix {

class AbstractCiphertext;
class PTile;

/// One ciphertext as a user-level value. Operations align chain indexes of
/// their operands, bootstrap automatically at the context's minimum chain
/// index, and re-encrypt results that no longer depend on the secret key.
class CTile : public Tile
{
public:
  explicit CTile(const HeContext& he);
  CTile(const CTile& src);
  CTile(CTile&& src) noexcept;
  CTile& operator=(const CTile& src);
  CTile& operator=(CTile&& src) noexcept;
  ~CTile() override;

  const HeContext& getHeContext() const;

  Tile* clone() const override;
  std::shared_ptr<Tile> cloneShared() const override;

  int slotCount() const override;
  int getChainIndex() const override;
  double getScale() const override;
  int getSize() const;
  bool isEmpty() const;
  int64_t getEstimatedMemoryUsageBytes() const override;
  std::pair<DeviceType, int> getCurrentDevice() const override;
  void toDevice(DeviceType type, int deviceId) override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  // Ciphertext operands.
  void add(const CTile& other);
  void addRaw(const CTile& other);
  void sub(const CTile& other);
  void subRaw(const CTile& other);
  void multiply(const CTile& other);
  void multiplyRaw(const CTile& other);
  CTile getMultiply(const CTile& other) const;

  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;

  // Plaintext operands.
  void addPlain(const PTile& p);
  void addPlainRaw(const PTile& p);
  void subPlain(const PTile& p);
  void subPlainRaw(const PTile& p);
  void multiplyPlain(const PTile& p);
  void multiplyPlainRaw(const PTile& p);
  // this += a times p, not rescaled (an empty tile becomes the product): one pass where the back end can.
  void addProductRaw(const CTile& a, const PTile& p);

  // Operands of any kind of tile.
  void addTile(const Tile& t);
  void addTileRaw(const Tile& t);
  void subTile(const Tile& t);
  void subTileRaw(const Tile& t);
  void multiplyTile(const Tile& t);
  void multiplyTileRaw(const Tile& t);

  // Scalars.
  /// Refuses a scalar that is nan or infinite, which would spoil every slot it meets; operation names the call.
  static void requireFiniteScalar(const std::complex<double>& v, const std::string& operation);
  void addScalar(int v);
  void addScalar(double v);
  void addScalar(const std::complex<double>& v);
  void multiplyScalar(int v);
  void multiplyScalar(double v);
  void multiplyScalar(const std::complex<double>& v);
  void multiplyScalarRaw(double v);
  void multiplyScalarRaw(const std::complex<double>& v);
  void multiplyByChangingScale(double factor);

  void square();
  void squareRaw();
  void negate();
  /// See AbstractCiphertext::floodNoise.
  void floodNoise(double slotDeviation);
  void conjugate();
  void conjugateRaw();
  CTile getConjugate() const;
  void multiplyImaginaryUnit();
  void nullifyImaginaryPart();
  void relinearize();
  void rescale();
  void rescaleRaw();

  void rotate(int n) override;
  void innerSum();
  void innerSum(int rot1, int rot2, bool reverse);
  void sumExpBySquaringLeftToRight(int n);
  void sumExpBySquaringRightToLeft(int n);
  void clearLastNSlots(int n);

  void setChainIndex(int chainIndex) override;
  void reduceChainIndex() override;
  void setScale(double scale) override;
  void assertCorrectScale(const std::string& message = "",
                          double warn_epsilon = 1e-20,
                          double error_epsilon = 1e-10, bool fix = true,
                          double target_scale = -1);

  void bootstrap();
  // Bootstraps a tile whose values the library knows to lie in |x| < 2^boundBits (see
  // BootstrapEvaluator::bootstrapBounded).
  void bootstrapBounded(int boundBits);

  /// Whether this tile may hold complex values: set by encoding or encrypting values with an imaginary
  /// part and by the operations that bring one in, kept by the others, cleared by nullifyImaginaryPart.
  /// Bootstrapping in a context configured for real data takes its complex path for a marked tile. The
  /// mark is saved with the tile; a tile saved before it was (without a checksum) loads unmarked.
  bool holdsComplexData() const { return complexData; }
  void setHoldsComplexData(bool value) { complexData = value; }

  int32_t getContextId() const override;

  AbstractCiphertext& getImpl() const;
  std::shared_ptr<AbstractCiphertext> getImplPtr() const { return impl; }

protected:
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "CTile"; }
  bool allowsStorage() const override { return false; }

private:
  // Bootstraps this tile when automatic bootstrapping is on and it sits at
  // exactly the minimum chain index for bootstrapping.
  void autoBootstrap();
  bool needsAutoBootstrap(const CTile& c) const;
  // Refuses, before any work, a product whose automatic bootstrap of c would land at chain index 0, where the
  // product itself would then be refused.
  void requireLevelAfterAutoBootstrap(const CTile& c, const char* operation) const;
  // Whether an operation with other lowers this tile to other's chain index first.
  bool lowersThis(const CTile& other) const;
  // Runs op(copy of this tile, other) and takes the copy over only when op succeeds; other is the copy where it
  // is this tile.
  void commitOnSuccess(const CTile& other, const std::function<void(CTile&, const CTile&)>& op);
  // A binary operation with a ciphertext operand (a product bootstraps its operands when automatic
  // bootstrapping is on), on a copy when bootstrapping or lowering would change this tile first.
  void applyBinary(const CTile& other, void (AbstractCiphertext::*operation)(const AbstractCiphertext&),
                   bool product);
  // A unary operation: on a copy when an automatic bootstrap would change this tile first, in place otherwise.
  void commitOnSuccessIfBootstrapping(const std::function<void(CTile&, const CTile&)>& op);

  // The operand as it takes part in a binary operation: bootstrapped and/or
  // lowered copies when needed, the operand itself otherwise. May lower this
  // tile in place. Both refuse an operand of another context before they
  // change anything.
  const AbstractCiphertext& prepareOperand(const CTile& other, bool bootstrap,
                                           std::shared_ptr<CTile>& holder);
  const PTile& alignPlain(const PTile& p, bool bootstrap, std::shared_ptr<PTile>& holder);

  void reencryptIfTransparent();

  // Wraps the back end's result ciphertexts in new tiles.
  friend class BitwiseEvaluator;

  std::shared_ptr<AbstractCiphertext> impl;
  bool complexData = false;
};

} // namespace ulvarix

#endif
