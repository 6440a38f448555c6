#ifndef SRC_HEBASE_UTILS_ULVARIXVERSION_H_
#define SRC_HEBASE_UTILS_ULVARIXVERSION_H_

#include <cstdint>
#include <string>

#include "hebase/utils/Printable.h"

namespace ulvarix {

/// The library version: four byte-sized components, packed major first into 32 bits in saved headers.
class UlvarixVersion : public Printable
{
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
  uint8_t build;

public:
  UlvarixVersion(int major, int minor, int patch, int build)
      : major(static_cast<uint8_t>(major)), minor(static_cast<uint8_t>(minor)), patch(static_cast<uint8_t>(patch)),
        build(static_cast<uint8_t>(build))
  {
  }

  explicit UlvarixVersion(uint32_t packed)
      : UlvarixVersion((packed >> 24) & 0xff, (packed >> 16) & 0xff, (packed >> 8) & 0xff, packed & 0xff)
  {
  }

  int getMajor() const { return major; }
  int getMinor() const { return minor; }
  int getPatch() const { return patch; }
  int getBuild() const { return build; }

  uint32_t getPacked() const
  {
    return (uint32_t(major) << 24) | (uint32_t(minor) << 16) | (uint32_t(patch) << 8) | uint32_t(build);
  }

  /// "major.minor.patch.build".
  std::string getVersionStr() const;

  /// "ulvarix " and the text form, whatever the title and verbosity.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  // The packed word orders versions lexicographically by component.
  bool operator==(const UlvarixVersion& o) const { return getPacked() == o.getPacked(); }
  bool operator!=(const UlvarixVersion& o) const { return getPacked() != o.getPacked(); }
  bool operator<(const UlvarixVersion& o) const { return getPacked() < o.getPacked(); }
  bool operator<=(const UlvarixVersion& o) const { return getPacked() <= o.getPacked(); }
  bool operator>(const UlvarixVersion& o) const { return getPacked() > o.getPacked(); }
  bool operator>=(const UlvarixVersion& o) const { return getPacked() >= o.getPacked(); }
};

/// The version this build writes into saved headers and requires of the headers it reads.
// One copy per source file, so it is ready for every static initialiser of that file.
static const UlvarixVersion CURRENT_VERSION(1, 5, 4, 0);

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_ULVARIXVERSION_H_ */
