#ifndef SRC_HEBASE_UTILS_SAVEABLEHEADER_H_
#define SRC_HEBASE_UTILS_SAVEABLEHEADER_H_

#include <cstdint>
#include <iosfwd>
#include <string>

#include "hebase/utils/UlvarixVersion.h"

namespace ulvarix {

/// The header at the start of every saved object: magic, packed version, class name and context id.
struct SaveableHeader
{
  static constexpr uint32_t MAGIC_NUMBER = 0x55565258;
  static constexpr int32_t MAX_CLASS_NAME_LENGTH = 100;

  uint32_t magicNumber = MAGIC_NUMBER;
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

  void verifyMagicNumberAndVersion() const;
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
