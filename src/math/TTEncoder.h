#ifndef SRC_MATH_TTENCODER_H_
#define SRC_MATH_TTENCODER_H_

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "math/TileTensor.h"

namespace ulvarix {

class CTileTensor;
class ComplexTensor;
class DoubleTensor;
class Encoder;
class HeContext;
class PTile;
class PTileTensor;
class TTShape;
class TileTensor;
class TTTileMapping;
struct GenericPackingConfig;

/// Encodes dense tensors into tile tensors by a shape, encrypts, and decrypts and decodes back.
class TTEncoder
{
  const HeContext& he;
  std::shared_ptr<Encoder> encoder;
  LazyMode lazyMode;

  TTEncoder(const HeContext& he, std::shared_ptr<Encoder> encoder, LazyMode lazyMode);
  std::shared_ptr<const TTTileMapping> mappingFor(const TTShape& shape) const;

public:
  explicit TTEncoder(const HeContext& he, LazyMode lazyMode = NONE);

  const HeContext& getHeContext() const { return he; }
  Encoder& getEncoder() const { return *encoder; }
  LazyMode getLazyMode() const { return lazyMode; }

  void encode(PTileTensor& res, const TTShape& shape, const DoubleTensor& vals, int chainIndex = -1) const;
  void encode(PTileTensor& res, const TTShape& shape, double val, int chainIndex = -1) const;
  void encodeOneTile(PTile& res, const TTShape& shape, const DoubleTensor& vals, int valsId, int tileIndex,
                     const std::vector<int>& mask, int chainIndex,
                     std::shared_ptr<const TTTileMapping> mapping) const;
  void encodeOneTile(PTile& res, const TTShape& shape, const ComplexTensor& vals, int valsId, int tileIndex,
                     const std::vector<int>& mask, int chainIndex,
                     std::shared_ptr<const TTTileMapping> mapping) const;

  static void extractTileValues(std::vector<double>& out, const DoubleTensor& vals, const TTShape& shape,
                                int tileIndex, std::shared_ptr<const TTTileMapping> mapping);
  static void extractTileValues(std::vector<std::complex<double>>& out, const ComplexTensor& vals,
                                const TTShape& shape, int tileIndex,
                                std::shared_ptr<const TTTileMapping> mapping);

  DoubleTensor decodeDouble(const PTileTensor& src) const;
  void encrypt(CTileTensor& res, const PTileTensor& src) const;
  /// Decrypts as the tiles come, unchecked (printing and integrity checks read it too); requireNoWrap checks it.
  void decrypt(PTileTensor& res, const CTileTensor& src) const;
  /// Raises std::invalid_argument where a slot of what was decrypted, used or not, shows a wrap (DecryptionCheck).
  void requireNoWrap(const PTileTensor& decrypted) const;
  /// Refuses (std::invalid_argument) values the encryption of vals in shape would hold past the declared range:
  /// an element with |x| >= 2^integer_part_precision, or, along a complex-packed dim, a pair of elements sharing
  /// a slot whose modulus sqrt(x^2 + y^2) reaches it. The caller's encryption entry points run it, on the client.
  void requireWithinDeclaredRange(const TTShape& shape, const DoubleTensor& vals, int chainIndex = -1) const;
  void encodeEncrypt(CTileTensor& res, const TTShape& shape, const DoubleTensor& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTileTensor& res, const TTShape& shape, double val, int chainIndex = -1) const;
  void encodeEncryptGenericPacking(CTileTensor& res, const DoubleTensor& vals,
                                   const GenericPackingConfig& config) const;
  /// Decrypts and decodes, checked as requireNoWrap does.
  DoubleTensor decryptDecodeDouble(const CTileTensor& src) const;
  /// Decrypts and decodes a ciphertext tensor, decodes a plaintext one.
  DoubleTensor decodeAnyDouble(const TileTensor& src) const;

  double assertEquals(const CTileTensor& src, const std::string& title, const DoubleTensor& expected,
                      double eps = 1e-6, bool relative = false) const;
  double testMse(const CTileTensor& src, const DoubleTensor& expected, const std::string& title,
                 double mse) const;

private:
  DoubleTensor decode(const PTileTensor& src, bool checkWrap) const;
};

} // namespace ulvarix

#endif /* SRC_MATH_TTENCODER_H_ */
