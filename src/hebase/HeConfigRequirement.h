#ifndef ULVARIX_HEBASE_HECONFIGREQUIREMENT_H
#define ULVARIX_HEBASE_HECONFIGREQUIREMENT_H

#include "hebase/DeviceType.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "hebase/utils/SaveableBasic.h"

#include <optional>
#include <string>

namespace ulvarix {

class JsonWrapper;

// What a context must provide. -1 marks a number that is not set.
class HeConfigRequirement : public SaveableBasic
{
public:
  int numSlots = -1;
  int multiplicationDepth = -1;
  int fractionalPartPrecision = -1;
  int integerPartPrecision = -1;
  int securityLevel = 128;
  bool bootstrappable = false;
  bool automaticBootstrapping = false;
  DeviceType defaultDeviceType = DEVICE_CPU;
  int defaultDeviceId = 0;
  bool hybridDeviceUtilization = false;
  std::optional<BootstrapConfig> bootstrapConfig;
  std::optional<MultiPartyConfig> multiPartyConfig;
  PublicFunctions publicFunctions;

  HeConfigRequirement() = default;
  HeConfigRequirement(int numSlots, int multiplicationDepth, int fractionalPartPrecision, int integerPartPrecision,
                      int securityLevel = 128);
  ~HeConfigRequirement() override = default;

  /// Refuses (std::invalid_argument naming the setting by its Python name) a negative count; with unsetAllowed,
  /// -1, which leaves the setting unset, is taken.
  static void requireCount(const char* name, int value, bool unsetAllowed);
  /// The counts of this requirement by the rule above: slots and depth as a caller gives them (unsetAllowed false)
  /// or as a context is handed them (true), the precisions always with -1 for their defaults. Saved forms are
  /// checked by what holds them (a context, a profile), in their own terms.
  void requireCounts(bool unsetAllowed) const;
  /// A slot count is a power of two from 1 to MAX_NUM_SLOTS (or -1 with unsetAllowed): a ciphertext of CKKS holds
  /// half a power-of-two ring degree, and every tile layout divides it. Refused with std::invalid_argument naming
  /// num_slots otherwise, before a context allocates anything for it.
  static void requireSlotCount(int value, bool unsetAllowed);
  /// A depth from 0 to MAX_MULTIPLICATION_DEPTH (or -1 with unsetAllowed), else std::invalid_argument naming
  /// multiplication_depth.
  static void requireMultiplicationDepth(int value, bool unsetAllowed);
  /// Twice the largest slot count any back end builds (32768 slots, a ring of degree 65536).
  static constexpr int MAX_NUM_SLOTS = 1 << 16;
  /// Far past any chain a back end builds (a few dozen primes), and past what the deepest computation here needs.
  static constexpr int MAX_MULTIPLICATION_DEPTH = 1024;

  /// Refuses a level below 128 (with insecureAllowed, except 0): a context would round it up silently and its
  /// messages would name a level it does not have.
  static void requireSecurityLevel(int level, bool insecureAllowed);

  // Security level 0, which no secure back end accepts.
  static HeConfigRequirement insecure(int numSlots, int multiplicationDepth, int fractionalPartPrecision,
                                      int integerPartPrecision);

  // What a context is built with where the caller leaves a precision unset (-1), as the insecure factory does
  // by default: a 60-bit first prime, which every slot count holds.
  static constexpr int DEFAULT_FRACTIONAL_PART_PRECISION = 40;
  static constexpr int DEFAULT_INTEGER_PART_PRECISION = 20;
  /// A copy whose unset precisions take the defaults above.
  HeConfigRequirement withDefaultPrecisions() const;

  void assertComplete() const;
  /// Refuses automatic bootstrapping without bootstrappable: the context would have no bootstrap to run.
  void requireBootstrapFlagsAgree() const;
  // The first field still unset (-1), by its Python name; empty when none is.
  std::string unsetField() const;
  int getNumRotationKeys() const;

  void toJson(JsonWrapper& jw, const std::string& prefix) const;
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

private:
  // The body of load, reading into this object.
  std::streamoff loadFields(std::istream& in);
};

// The device members take no part.
bool operator==(const HeConfigRequirement& a, const HeConfigRequirement& b);
bool operator!=(const HeConfigRequirement& a, const HeConfigRequirement& b);

} // namespace ulvarix

#endif
