#ifndef SRC_HEBASE_UTILS_SAVEABLEHEADER_H_
#define SRC_HEBASE_UTILS_SAVEABLEHEADER_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "hebase/utils/UlvarixVersion.h"

namespace ulvarix {

/// The header at the start of every saved object: magic, packed version, class name and context id.
/// The magic also tells the format: an object saved with MAGIC_NUMBER_WITH_CHECKSUM (as every object is now) ends
/// with the CRC-32 of all its bytes, header included; one saved with MAGIC_NUMBER, as before checksums were
/// written, has none and still loads.
struct SaveableHeader
{
  static constexpr uint32_t MAGIC_NUMBER = 0x55565258;
  /// Differs from MAGIC_NUMBER in two bytes, so that no single damaged byte turns one form into the other.
  static constexpr uint32_t MAGIC_NUMBER_WITH_CHECKSUM = 0x55564353;
  static constexpr int32_t MAX_CLASS_NAME_LENGTH = 100;

  uint32_t magicNumber = MAGIC_NUMBER_WITH_CHECKSUM;
  uint32_t version = CURRENT_VERSION.getPacked();
  std::string className;
  int32_t contextId = -1;
  /// Limit on the stored class-name length field when reading; not saved.
  int32_t maxClassNameLength = MAX_CLASS_NAME_LENGTH;

  SaveableHeader() = default;
  SaveableHeader(const std::string& className, int32_t contextId);
  /// Reads a header, checking magic and version.
  explicit SaveableHeader(std::istream& in);

  /// Reads the saved fields; refuses a wrong magic number or any version but the current one.
  void load(std::istream& in);
  void save(std::ostream& out) const;
  /// Writes this header and, behind it, the object's content that body writes: in a checked section, or as
  /// before checksums inside another saved object, whose section covers it.
  void saveWithContent(std::ostream& out, const std::function<void(std::ostream&)>& body) const;

  void verifyMagicNumberAndVersion() const;
  /// True when the object saved behind this header ends with a checksum.
  bool hasChecksum() const { return magicNumber == MAGIC_NUMBER_WITH_CHECKSUM; }
  /// The header's saved bytes, where a checksum over the object starts.
  std::string getBytes() const;
  bool isVersionSupported() const;
  UlvarixVersion getUlvarixVersion() const;

  // Each throws std::runtime_error whose text holds the details.
  [[noreturn]] void reportMagicNumberError() const;
  [[noreturn]] void reportVersionError() const;
  [[noreturn]] void reportClassNameError(const std::string& expected) const;
  [[noreturn]] void reportContextIdError(int32_t expectedContextId) const;
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_SAVEABLEHEADER_H_ */
