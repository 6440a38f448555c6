/*
 * Checks, completes, compares, prints and stores the parameters asked of an HE context. In the
 * five numeric parameters -1 means unset: some checks allow it, withDefaultPrecisions replaces it
 * for the two precisions, and assertComplete and unsetField look for it. The public constructor
 * and insecure validate what they are given before an object reaches the caller. The JSON pair
 * toJson and fromJson must agree on keys, and the binary pair save and loadFields on field order;
 * both readers fill a copy and move it into place only once everything has been read.
 */
#include "hebase/HeConfigRequirement.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

#include <cmath>
#include <stdexcept>

using namespace std;

namespace ulvarix {

namespace {

const char* trueFalse(bool b) { return b ? "True" : "False"; }

} // namespace

// Slot count and depth must be given, while either precision may be -1. A refused value throws
// from the constructor, so no object with it comes into being.
HeConfigRequirement::HeConfigRequirement(int numSlots, int multiplicationDepth, int fractionalPartPrecision,
                                         int integerPartPrecision, int securityLevel)
    : numSlots(numSlots), multiplicationDepth(multiplicationDepth), fractionalPartPrecision(fractionalPartPrecision),
      integerPartPrecision(integerPartPrecision), securityLevel(securityLevel)
{
  requireCounts(false);
  requireSecurityLevel(securityLevel, false);
}

// Zero passes. -1 passes only where unset is allowed, and anything lower is refused either way.
void HeConfigRequirement::requireCount(const char* name, int value, bool unsetAllowed)
{
  if (value >= 0 || (unsetAllowed && value == -1))
    return;
  throw std::invalid_argument(std::string(name) + " is " + std::to_string(value) + ": it cannot be negative" +
                              (unsetAllowed ? " (-1 leaves it unset)" : ""));
}

void HeConfigRequirement::requireSlotCount(int value, bool unsetAllowed)
{
  requireCount("num_slots", value, unsetAllowed);
  // Only an allowed -1 gets this far, as requireCount has already thrown for the other case.
  if (value == -1)
    return;
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8. Zero
  // would pass that test as well, so the lower limit has to be checked separately.
  if (value < 1 || value > MAX_NUM_SLOTS || (value & (value - 1)) != 0)
    throw std::invalid_argument("num_slots is " + std::to_string(value) + ": the slot count must be a power of two "
                                "from 1 to " + std::to_string(MAX_NUM_SLOTS) +
                                (unsetAllowed ? " (-1 leaves it unset)" : ""));
}

// An allowed -1 needs no early return here, since it lies below the upper limit anyway.
void HeConfigRequirement::requireMultiplicationDepth(int value, bool unsetAllowed)
{
  requireCount("multiplication_depth", value, unsetAllowed);
  if (value > MAX_MULTIPLICATION_DEPTH)
    throw std::invalid_argument("multiplication_depth is " + std::to_string(value) + ": the depth must be from 0 to " +
                                std::to_string(MAX_MULTIPLICATION_DEPTH));
}

void HeConfigRequirement::requireCounts(bool unsetAllowed) const
{
  requireSlotCount(numSlots, unsetAllowed);
  requireMultiplicationDepth(multiplicationDepth, unsetAllowed);
  // The precisions may be unset whatever the caller passed, because withDefaultPrecisions has a
  // value for them; slot count and depth have no such default.
  requireCount("fractional_part_precision", fractionalPartPrecision, true);
  requireCount("integer_part_precision", integerPartPrecision, true);
}

// Only checks the level and does not round it: 150 passes and stays 150 in the requirement, 100 is
// refused, and 0 passes only with insecureAllowed. An unset -1 is refused in both modes.
void HeConfigRequirement::requireSecurityLevel(int level, bool insecureAllowed)
{
  if (level >= 128 || (insecureAllowed && level == 0))
    return;
  throw std::invalid_argument(std::string("securityLevel >= 128: the security level must be at least 128 bits (levels "
                                          "up to 256 are rounded up to 128, 192 or 256)") +
                              (insecureAllowed ? " or 0 for an insecure requirement" : "") + ", not " +
                              std::to_string(level) +
                              "; HeConfigRequirement.insecure makes test parameters without security");
}

// Builds from the default constructor because the public one refuses level 0. The fields are
// therefore assigned by hand, and requireCounts has to be called here to hold them to the same
// limits.
HeConfigRequirement HeConfigRequirement::insecure(int numSlots, int multiplicationDepth, int fractionalPartPrecision,
                                                  int integerPartPrecision)
{
  HeConfigRequirement req;
  req.numSlots = numSlots;
  req.multiplicationDepth = multiplicationDepth;
  req.fractionalPartPrecision = fractionalPartPrecision;
  req.integerPartPrecision = integerPartPrecision;
  req.securityLevel = 0;
  req.requireCounts(false);
  return req;
}

// Works on a copy, so the requirement itself still shows which precisions were left unset. An
// explicit 0 is a real choice and is kept. Encoder::declaredBound depends on this call to get a
// usable number of integer bits.
HeConfigRequirement HeConfigRequirement::withDefaultPrecisions() const
{
  HeConfigRequirement res = *this;
  if (res.fractionalPartPrecision == -1)
    res.fractionalPartPrecision = DEFAULT_FRACTIONAL_PART_PRECISION;
  if (res.integerPartPrecision == -1)
    res.integerPartPrecision = DEFAULT_INTEGER_PART_PRECISION;
  return res;
}

// Stricter than requireCounts, which lets unset precisions through: here all five values must be
// set, so a requirement that relies on the defaults has to go through withDefaultPrecisions first.
void HeConfigRequirement::assertComplete() const
{
  always_assert(securityLevel != -1);
  always_assert(numSlots != -1);
  always_assert(multiplicationDepth != -1);
  always_assert(fractionalPartPrecision != -1);
  always_assert(integerPartPrecision != -1);
}

// Only one of the four combinations is refused. A bootstrappable context without automatic
// bootstrapping is a valid choice.
void HeConfigRequirement::requireBootstrapFlagsAgree() const
{
  if (automaticBootstrapping && !bootstrappable)
    throw std::invalid_argument("automatic_bootstrapping is set but bootstrappable is not: automatic bootstrapping "
                                "needs a bootstrappable context. Set bootstrappable = True as well, or leave "
                                "automatic_bootstrapping False");
}

// Covers the same five fields as assertComplete but reports instead of asserting. The table order
// decides which name is returned: with slot count and depth both unset, the answer is num_slots.
std::string HeConfigRequirement::unsetField() const
{
  const std::pair<int, const char*> fields[] = {{securityLevel, "security_level"},
                                                {numSlots, "num_slots"},
                                                {multiplicationDepth, "multiplication_depth"},
                                                {fractionalPartPrecision, "fractional_part_precision"},
                                                {integerPartPrecision, "integer_part_precision"}};
  for (const auto& [value, name] : fields)
    if (value == -1)
      return name;
  return "";
}

int HeConfigRequirement::getNumRotationKeys() const
{
  switch (publicFunctions.rotate) {
  case NO_ROTATIONS:
    return 0;
  case DEFAULT_ROTATIONS:
    // Computes 2 * log2(numSlots) - 1, so 8 slots give 5 keys and 16384 slots give 27. The slot
    // count must be set by now, since the logarithm of -1 is NaN, which has no int value.
    return static_cast<int>(std::fma(2.0, std::log2(static_cast<double>(numSlots)), -1.0));
  case CUSTOM_ROTATIONS:
    return static_cast<int>(publicFunctions.rotationSteps.size());
  }
  // Reached only when rotate holds a value outside the three cases above.
  throw runtime_error("Unknown rotation policy");
}

void HeConfigRequirement::toJson(JsonWrapper& jw, const string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "security_level", securityLevel);
  jw.setInt(prefix + "integer_part_precision", integerPartPrecision);
  jw.setInt(prefix + "fractional_part_precision", fractionalPartPrecision);
  jw.setInt(prefix + "num_slots", numSlots);
  jw.setInt(prefix + "multiplication_depth", multiplicationDepth);
  jw.setBool(prefix + "bootstrappable", bootstrappable);
  jw.setBool(prefix + "automatic_bootstrapping", automaticBootstrapping);
  // The flag tells fromJson whether a record follows. It carries the prefix although the record
  // does not: with the prefix "req." the flag is "req.bootstrap_config.exists", while the record's
  // keys start with "bootstrap_config.".
  jw.setBool(prefix + "bootstrap_config.exists", bootstrapConfig.has_value());
  // The nested records sit at the root of the document, not under the prefix: saved profiles rely on it.
  if (bootstrapConfig)
    bootstrapConfig->toJson(jw, "bootstrap_config.");
  jw.setBool(prefix + "multi_party_config.exists", multiPartyConfig.has_value());
  if (multiPartyConfig)
    multiPartyConfig->toJson(jw, "multi_party_config.");
  publicFunctions.toJson(jw, "public_functions.");
}

// The device fields and hybridDeviceUtilization are not among the JSON keys, so they keep the
// values this requirement had before the call.
void HeConfigRequirement::fromJson(const JsonWrapper& jw, const string& prefix)
{
  always_assert(jw.isInitialized());
  // Parse into a copy: a refused text leaves this requirement as it was, and keeps what the text does not hold.
  HeConfigRequirement r(*this);
  r.securityLevel = jw.getInt(prefix + "security_level");
  r.integerPartPrecision = jw.getInt(prefix + "integer_part_precision");
  r.fractionalPartPrecision = jw.getInt(prefix + "fractional_part_precision");
  r.numSlots = jw.getInt(prefix + "num_slots");
  r.multiplicationDepth = jw.getInt(prefix + "multiplication_depth");
  r.bootstrappable = jw.getBool(prefix + "bootstrappable");
  r.automaticBootstrapping = jw.getBool(prefix + "automatic_bootstrapping");
  // The copy may still hold a record from before; without the reset it would survive a text that
  // says there is none.
  r.bootstrapConfig.reset();
  if (jw.getBool(prefix + "bootstrap_config.exists")) {
    // A fresh record is filled, so nothing of an earlier configuration mixes with what the text
    // gives.
    r.bootstrapConfig.emplace();
    r.bootstrapConfig->fromJson(jw, "bootstrap_config.");
  }
  r.multiPartyConfig.reset();
  if (jw.getBool(prefix + "multi_party_config.exists")) {
    r.multiPartyConfig.emplace();
    r.multiPartyConfig->fromJson(jw, "multi_party_config.");
  }
  r.publicFunctions.fromJson(jw, "public_functions.");
  *this = std::move(r);
}

void HeConfigRequirement::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "He configuration requirement:" << endl;
  out << "Security level: " << securityLevel << endl;
  out << "Integer part precision: " << integerPartPrecision << endl;
  out << "Fractional part precision: " << fractionalPartPrecision << endl;
  out << "Number of slots: " << numSlots << endl;
  out << "Multiplication depth: " << multiplicationDepth << endl;
  out << "Bootstrappable: " << trueFalse(bootstrappable) << endl;
  out << "Automatic bootstrapping: " << trueFalse(automaticBootstrapping) << endl;
  // Unlike the flags above, which print True or False, this line appears only when a configuration
  // is present.
  if (multiPartyConfig) {
    out << "Multi-Party: True" << endl;
    multiPartyConfig->debugPrint("", verbosity, out);
  }
  switch (publicFunctions.rotate) {
  case NO_ROTATIONS:
    out << "Rotation keys policy: no rotation keys" << endl;
    break;
  case DEFAULT_ROTATIONS:
    out << "Rotation keys policy: default rotation keys" << endl;
    break;
  case CUSTOM_ROTATIONS:
    out << "Rotation keys policy: custom, " << publicFunctions.rotationSteps.size() << " keys required:" << endl
        << publicFunctions.rotationSteps << endl;
    break;
  // Thrown after the lines above have been written, so the output stops partway.
  default:
    throw runtime_error("Invalid rotation type: " + to_string(static_cast<int>(publicFunctions.rotate)));
  }
  // Independent of the policy switch: the level-0 and level-1 keys are listed in addition to the
  // policy line.
  if (publicFunctions.hierarchicalRotKeys) {
    out << "Using hierarchical rotation keys, " << publicFunctions.level0Keys.size() << " level-0 keys:" << endl
        << publicFunctions.level0Keys << ", " << publicFunctions.level1Keys.size() << " level-1 keys:" << endl
        << publicFunctions.level1Keys << endl;
  }
}

// The order of the writes is the format, with no names or tags between them, so a change here
// needs the same change in loadFields. Each optional record is preceded by a bool saying whether
// it is there. The result is the number of bytes written, taken from stream positions, so the
// stream has to support tellp.
streamoff HeConfigRequirement::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeInt32(out, numSlots);
  BinIoUtils::writeInt32(out, multiplicationDepth);
  BinIoUtils::writeInt32(out, fractionalPartPrecision);
  BinIoUtils::writeInt32(out, integerPartPrecision);
  BinIoUtils::writeInt32(out, securityLevel);
  BinIoUtils::writeBool(out, bootstrappable);
  BinIoUtils::writeBool(out, automaticBootstrapping);
  BinIoUtils::writeInt32(out, defaultDeviceType);
  BinIoUtils::writeInt32(out, defaultDeviceId);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
  BinIoUtils::writeBool(out, bootstrapConfig.has_value());
  if (bootstrapConfig)
    bootstrapConfig->save(out);
  BinIoUtils::writeBool(out, multiPartyConfig.has_value());
  if (multiPartyConfig)
    multiPartyConfig->save(out);
  publicFunctions.save(out);
  return out.tellp() - start;
}

streamoff HeConfigRequirement::load(istream& in)
{
  // Read into a copy: a refused load leaves this requirement as it was.
  HeConfigRequirement res(*this);
  // If a read throws, only the copy is half filled. The stream is not wound back, so its position
  // after a failure is wherever reading stopped.
  streamoff n = res.loadFields(in);
  *this = std::move(res);
  return n;
}

// Mirrors save field by field; one skipped or swapped read would shift everything after it. It
// writes straight into this object, which is why load calls it on a copy.
streamoff HeConfigRequirement::loadFields(istream& in)
{
  streampos start = in.tellg();
  numSlots = BinIoUtils::readInt32(in);
  multiplicationDepth = BinIoUtils::readInt32(in);
  fractionalPartPrecision = BinIoUtils::readInt32(in);
  integerPartPrecision = BinIoUtils::readInt32(in);
  securityLevel = BinIoUtils::readInt32(in);
  bootstrappable = BinIoUtils::readBool(in);
  automaticBootstrapping = BinIoUtils::readBool(in);
  // The number is checked before it becomes an enum: 0 and 1 are accepted, while 2 throws and ends
  // the load.
  defaultDeviceType = deviceTypeOf(BinIoUtils::readInt32(in));
  defaultDeviceId = BinIoUtils::readInt32(in);
  hybridDeviceUtilization = BinIoUtils::readBool(in);
  // Cleared first for the same reason as in fromJson: the copy starts with the old record, and a
  // false flag must leave none.
  bootstrapConfig.reset();
  if (BinIoUtils::readBool(in)) {
    bootstrapConfig.emplace();
    bootstrapConfig->load(in);
  }
  multiPartyConfig.reset();
  if (BinIoUtils::readBool(in)) {
    multiPartyConfig.emplace();
    multiPartyConfig->load(in);
  }
  publicFunctions.load(in);
  return in.tellg() - start;
}

// The default device and hybridDeviceUtilization take no part, so two requirements that differ
// only in where they run compare equal.
bool operator==(const HeConfigRequirement& a, const HeConfigRequirement& b)
{
  if (a.numSlots != b.numSlots || a.multiplicationDepth != b.multiplicationDepth ||
      a.fractionalPartPrecision != b.fractionalPartPrecision || a.integerPartPrecision != b.integerPartPrecision ||
      a.securityLevel != b.securityLevel || a.bootstrappable != b.bootstrappable ||
      a.automaticBootstrapping != b.automaticBootstrapping)
    return false;
  // Presence is compared first. Once both sides agree, testing a alone is enough to dereference
  // both records, and two absent records count as equal.
  if (a.bootstrapConfig.has_value() != b.bootstrapConfig.has_value() ||
      (a.bootstrapConfig && *a.bootstrapConfig != *b.bootstrapConfig))
    return false;
  if (a.multiPartyConfig.has_value() != b.multiPartyConfig.has_value() ||
      (a.multiPartyConfig && *a.multiPartyConfig != *b.multiPartyConfig))
    return false;
  return a.publicFunctions == b.publicFunctions;
}

bool operator!=(const HeConfigRequirement& a, const HeConfigRequirement& b) { return !(a == b); }

} // namespace ulvarix
