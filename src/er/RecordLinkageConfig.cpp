/*
 * Holds the settings both parties must share for record linkage: the field names, the curve group,
 * the band layout and the MinHash coefficients. The coefficients are not chosen by the caller but
 * follow from the band layout through a fixed generator, so equal layouts give equal coefficients.
 * save and load must keep the same field order. Each object owns its own EC_GROUP, which copying
 * duplicates and the destructor frees.
 */
#include "er/RecordLinkageConfig.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace ulvarix {
namespace er {

namespace {

const uint64_t MERSENNE_61 = (uint64_t(1) << 61) - 1;

/// x <- 48271 x mod (2^31 - 1): both parties must draw the same coefficients, so the generator and the
/// way its outputs become 61-bit values are fixed here rather than left to a standard library.
class MinimalStandardLcg
{
  uint64_t state;

public:
  // The seed must not be 0 or a multiple of 2147483647: the state would then stay 0, next() - 1
  // would wrap to the largest uint64_t and part() would loop forever.
  explicit MinimalStandardLcg(uint64_t seed) : state(seed) {}
  uint64_t next()
  {
    // The state stays below 2^31 and 48271 is below 2^16, so the product stays below 2^47 and
    // cannot overflow.
    state = (state * 48271) % 2147483647;
    return state;
  }
  /// One part of `bits` bits, taken from (output - 1) below `limit`.
  uint64_t part(int bits, uint64_t limit)
  {
    // Outputs run from 1 to 2147483646, hence the - 1. The limits passed in are whole multiples of
    // 2^bits (2047 * 2^20 and 1023 * 2^21), so every value of the low bits is covered by equally
    // many accepted outputs; a larger limit would favour some.
    uint64_t u;
    do
      u = next() - 1;
    while (u >= limit);
    return u & ((uint64_t(1) << bits) - 1);
  }
  /// A 61-bit candidate: two 20-bit parts then one 21-bit part, most significant first.
  uint64_t candidate61()
  {
    // Separate statements fix the order of the draws; in a single expression the compiler could
    // evaluate the calls in another order and give other coefficients. The parts add up to 20 + 20
    // + 21 = 61 bits.
    uint64_t c = part(20, 2146435072);
    c = (c << 20) | part(20, 2146435072);
    c = (c << 21) | part(21, 2145386496);
    return c;
  }
};

// The caller owns the group and must release it with EC_GROUP_free.
EC_GROUP* newP256Group()
{
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (g == nullptr)
    throw std::runtime_error("Failed to create the P-256 elliptic-curve group.");
  return g;
}

EC_GROUP* dupGroup(const EC_GROUP* src)
{
  EC_GROUP* g = EC_GROUP_dup(src);
  if (g == nullptr)
    throw std::runtime_error("Failed to copy the elliptic-curve group.");
  return g;
}

/// Reads a count-prefixed vector element by element, so a corrupt count costs no more than the stream holds.
void readUint64s(std::istream& in, std::vector<uint64_t>& out)
{
  out.clear();
  const int32_t count = BinIoUtils::readInt32(in);
  for (int32_t i = 0; i < count && in; ++i) {
    const uint64_t v = BinIoUtils::readUint64(in);
    // A value read as the stream fails is not kept. A zero or negative count leaves the vector
    // empty.
    if (in)
      out.push_back(v);
  }
}

} // namespace

RecordLinkageConfig::RecordLinkageConfig() : ecGroup(newP256Group()) {}

// The group is duplicated rather than shared, because each destructor frees its own pointer.
RecordLinkageConfig::RecordLinkageConfig(const RecordLinkageConfig& src)
    : SaveableBasic(src),
      verbosity(src.verbosity),
      fieldsNames(src.fieldsNames),
      titleOfNameField(src.titleOfNameField),
      ecGroup(dupGroup(src.ecGroup)),
      numBands(src.numBands),
      sizeBands(src.sizeBands),
      minHashA(src.minHashA),
      minHashB(src.minHashB)
{
}

RecordLinkageConfig& RecordLinkageConfig::operator=(const RecordLinkageConfig& src)
{
  if (this == &src)
    return *this;
  // Duplicated before the old group is freed: if the copy throws, this object still holds a valid
  // group.
  EC_GROUP* g = dupGroup(src.ecGroup);
  EC_GROUP_free(ecGroup);
  ecGroup = g;
  verbosity = src.verbosity;
  fieldsNames = src.fieldsNames;
  titleOfNameField = src.titleOfNameField;
  numBands = src.numBands;
  sizeBands = src.sizeBands;
  minHashA = src.minHashA;
  minHashB = src.minHashB;
  return *this;
}

RecordLinkageConfig::~RecordLinkageConfig() { EC_GROUP_free(ecGroup); }

void RecordLinkageConfig::setNumBandsAndSizeBands(int nb, int sb)
{
  // Checked before anything changes; the product is formed in 64 bits, where two ints cannot overflow.
  if (nb < 1)
    throw std::invalid_argument("num_bands is " + std::to_string(nb) + ": MinHash needs at least one band");
  if (sb < 1)
    throw std::invalid_argument("size_bands is " + std::to_string(sb) + ": a band holds at least one hash");
  // The cast must stay on the factor, ahead of the multiplication; applied to the finished product
  // it would come after an int overflow.
  if (static_cast<long long>(nb) * sb > MAX_MIN_HASHES)
    throw std::invalid_argument("num_bands times size_bands is " + std::to_string(static_cast<long long>(nb) * sb) +
                                " (" + std::to_string(nb) + " x " + std::to_string(sb) + "): at most " +
                                std::to_string(MAX_MIN_HASHES) + " MinHash functions are taken");
  minHashA.clear();
  minHashB.clear();
  numBands = nb;
  sizeBands = sb;
  const int count = nb * sb;
  // The seed and the order of draws (a, then b, for each index) are part of what the parties agree
  // on: changing either changes all band hashes. Only the product of the layout matters here, so 2
  // x 3 and 3 x 2 get the same six pairs.
  MinimalStandardLcg gen(7);
  for (int t = 0; t < count; ++t) {
    uint64_t c;
    // A candidate can be all ones, which is 2^61 - 1 itself; that one is drawn again. c + 1 then
    // lies in 1 to 2^61 - 1, so the multiplier is not 0.
    do
      c = gen.candidate61();
    while (c >= MERSENNE_61);
    minHashA.push_back(c + 1);
    minHashB.push_back(gen.candidate61());
  }
}

void RecordLinkageConfig::setRecordsFields(const std::vector<std::string>& names, const std::string& title)
{
  if (names.empty())
    throw std::runtime_error("fieldsNames is empty.");
  fieldsNames = names;
  for (const std::string& n : fieldsNames)
    if (n == title) {
      titleOfNameField = title;
      return;
    }
  throw std::runtime_error("titleOfNameField doesn't appear in fieldsNames.");
}

// Looks at the names and the layout only; MinHash::genMinHashes checks for itself that the
// coefficient counts match the layout.
bool RecordLinkageConfig::isFullyInitialized() const
{
  return !fieldsNames.empty() && numBands > 0 && sizeBands > 0;
}

// Each list is preceded by its 32-bit count. The verbosity and the curve group are not written, so
// a loaded object keeps those it had. The result is the number of bytes written, taken from the
// stream positions.
std::streamoff RecordLinkageConfig::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, static_cast<int32_t>(fieldsNames.size()));
  for (const std::string& n : fieldsNames)
    BinIoUtils::writeString(out, n);
  BinIoUtils::writeString(out, titleOfNameField);
  BinIoUtils::writeInt32(out, numBands);
  BinIoUtils::writeInt32(out, sizeBands);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(minHashA.size()));
  for (uint64_t v : minHashA)
    BinIoUtils::writeUint64(out, v);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(minHashB.size()));
  for (uint64_t v : minHashB)
    BinIoUtils::writeUint64(out, v);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff RecordLinkageConfig::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  fieldsNames.clear();
  const int32_t n = BinIoUtils::readInt32(in);
  // Testing the stream on each turn ends the loop at the end of the data, however large the count
  // claims to be.
  for (int32_t i = 0; i < n && in; ++i)
    fieldsNames.push_back(BinIoUtils::readString(in, MAX_NAME_LENGTH + 1));
  if (in)
    titleOfNameField = BinIoUtils::readString(in, MAX_NAME_LENGTH + 1);
  if (in)
    numBands = BinIoUtils::readInt32(in);
  if (in)
    sizeBands = BinIoUtils::readInt32(in);
  if (in)
    readUint64s(in, minHashA);
  if (in)
    readUint64s(in, minHashB);
  // Callers must take 0 as failure: the fields read up to then have already replaced the old ones.
  if (!in)
    return 0;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void RecordLinkageConfig::debugPrint(const std::string& title, Verbosity v, std::ostream& out) const
{
  if (v == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "RecordLinkageConfig", title);
  out << std::endl;
  out << "number of bands: " << numBands << std::endl;
  out << "hashes per band: " << sizeBands << std::endl;
}

bool operator==(const RecordLinkageConfig& a, const RecordLinkageConfig& b)
{
  if (a.fieldsNames != b.fieldsNames || a.titleOfNameField != b.titleOfNameField)
    return false;
  // EC_GROUP_cmp returns 0 for equal groups, 1 for different ones and -1 on error, so an error
  // must be sorted out before the result is read as "different". Verbosity takes no part in
  // equality.
  const int cmp = EC_GROUP_cmp(a.ecGroup, b.ecGroup, nullptr);
  if (cmp == -1)
    throw std::runtime_error("RecordLinkageConfig::isEqual - Unexpected error while checking EC group equality");
  if (cmp != 0)
    return false;
  return a.numBands == b.numBands && a.sizeBands == b.sizeBands && a.minHashA == b.minHashA &&
         a.minHashB == b.minHashB;
}

bool operator!=(const RecordLinkageConfig& a, const RecordLinkageConfig& b) { return !(a == b); }

} // namespace er
} // namespace ulvarix
