#ifndef ULVARIX_HEBASE_ENCODER_H_
#define ULVARIX_HEBASE_ENCODER_H_

#include <complex>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hebase/DeviceType.h"

namespace ulvarix {

class AbstractEncoder;
class CTile;
class HeContext;
class MTile;
class PTile;
class Tile;

/// Encodes clear values into plaintext tiles, encrypts, decrypts and decodes
/// through the context's back-end encoder. Every chain index passes
/// validateChainIndex first; -1 means the top chain index.
class Encoder
{
public:
  explicit Encoder(const HeContext& he);

  const HeContext& getHeContext() const { return he; }

  void setDefaultDevice(DeviceType type, int deviceId);
  std::pair<DeviceType, int> getDefaultDevice() const;
  void setDefaultScale(double scale);
  double getDefaultScale(int chainIndex = -1) const;
  void restoreDefaultScale();
  void setDecryptAddedNoiseEnabled(bool enabled);
  bool getDecryptAddedNoiseEnabled() const;
  void setDecryptAddedNoisePrecision(int precision);
  int getDecryptAddedNoisePrecision() const;

  void encode(PTile& dst, int value, int chainIndex = -1) const;
  void encode(PTile& dst, double value, int chainIndex = -1) const;
  void encode(PTile& dst, const std::complex<double>& value, int chainIndex = -1) const;
  void encode(PTile& dst, const std::vector<int>& values, int chainIndex = -1) const;
  void encode(PTile& dst, const std::vector<long>& values, int chainIndex = -1) const;
  void encode(PTile& dst, const std::vector<double>& values, int chainIndex = -1) const;
  void encode(PTile& dst, const std::vector<std::complex<double>>& values, int chainIndex = -1) const;
  void encode(PTile& dst, const MTile& values, int chainIndex = -1) const;

  std::vector<int> decodeInt(const PTile& src) const;
  std::vector<long> decodeLong(const PTile& src) const;
  std::vector<double> decodeDouble(const PTile& src) const;
  std::vector<std::complex<double>> decodeComplex(const PTile& src) const;

  void encrypt(CTile& dst, const PTile& src) const;
  void decrypt(PTile& dst, const CTile& src) const;

  void encodeEncrypt(CTile& dst, int value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst, double value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst, const std::complex<double>& value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst, const std::vector<int>& values, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst, const std::vector<long>& values, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst, const std::vector<double>& values, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst, const std::vector<std::complex<double>>& values,
                     int chainIndex = -1) const;

  /// What the holder of the key reads: a slot showing that src wrapped around its modulus (DecryptionCheck, over
  /// every slot's modulus) raises std::invalid_argument.
  std::vector<int> decryptDecodeInt(const CTile& src) const;
  std::vector<long> decryptDecodeLong(const CTile& src) const;
  std::vector<double> decryptDecodeDouble(const CTile& src) const;
  std::vector<std::complex<double>> decryptDecodeComplexChecked(const CTile& src) const;
  /// The slots as they decrypt, unchecked: for printing and the library's own probes, which never raise on values.
  std::vector<std::complex<double>> decryptDecodeComplex(const CTile& src) const;
  /// Raises as decryptDecodeDouble would.
  void requireNoWrap(const CTile& src) const;

  /// A CTile source is copied into dst; a PTile source is encrypted into it.
  void encryptTile(CTile& dst, const Tile& src) const;
  std::vector<double> decryptDecodeTileDouble(const Tile& t) const;

  double assertEquals(const CTile& c, const std::string& title, const std::vector<int>& expected,
                      double eps = 1e-6, bool percent = false) const;
  double assertEquals(const CTile& c, const std::string& title, const std::vector<long>& expected,
                      double eps = 1e-6, bool percent = false) const;
  double assertEquals(const CTile& c, const std::string& title, const std::vector<double>& expected,
                      double eps = 1e-6, bool percent = false) const;
  double assertEquals(const CTile& c, const std::string& title,
                      const std::vector<std::complex<double>>& expected, double eps = 1e-6,
                      bool percent = false) const;

  /// Statistics of the difference between c's decrypted values and expected,
  /// which must hold at least slotCount() values.
  void printErrorStats(CTile& c, std::vector<double> expected, std::ostream& out,
                       bool as_csv = false) const;

  int validateChainIndex(int chainIndex) const;

  /// Refuses values past the declared range, |x| >= 2^integer_part_precision, for complex values their modulus (scaled by the ratio of the
  /// context's scale to a scale the caller set): a ciphertext holding one wraps and spoils every slot of its
  /// tile. The caller's encoding entry points run it, on the client, which sees the values.
  void requireWithinDeclaredRange(const std::vector<double>& values, int chainIndex = -1) const;
  void requireWithinDeclaredRange(const std::vector<std::complex<double>>& values, int chainIndex = -1) const;
  void requireWithinDeclaredRange(const std::vector<int>& values, int chainIndex = -1) const;
  void requireWithinDeclaredRange(const std::vector<long>& values, int chainIndex = -1) const;
  /// The same for the values a plaintext holds, at its own scale.
  void requireWithinDeclaredRange(const PTile& plain) const;

  AbstractEncoder& getImpl() const { return *impl; }

private:
  // The back-end object of a tile of this encoder's context; a tile of another context is refused.
  template <typename TileType>
  auto& own(TileType& tile) const;
  // scale is what the values are encoded at; 0 for this encoder's scale.
  template <typename T>
  void requireMagnitudesBelow(const std::vector<T>& values, int chainIndex, double scale = 0) const;
  // The largest magnitude a slot may hold at chainIndex; infinity where values do not wrap.
  double declaredBound(int chainIndex, double scale) const;

  const HeContext& he;
  std::shared_ptr<AbstractEncoder> impl;
  // Whether setDefaultScale changed the scale: the declared range then moves with it.
  bool scaleSetByCaller = false;
};

} // namespace ulvarix

#endif
