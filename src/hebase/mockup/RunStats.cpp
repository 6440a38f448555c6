/*
 * Counts the homomorphic operations of a run by device, operation type and chain index, and prices
 * the run from a table of measured times. Counting methods add to one shared table under a mutex;
 * the query methods sum over it, and the cost methods multiply its counts by prices found under
 * text keys. The key builders are static and touch no counters. The public methods that read or
 * change the counters lock for themselves, so code already holding the mutex must use the private
 * accessors.
 */
#include "hebase/mockup/RunStats.h"

#include <iomanip>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/PrintUtils.h"

namespace ulvarix {

// Indexed by OperationType, so the order must follow the enum. The names are also part of the
// price keys: renaming one makes existing measurements under the old name unreachable.
const std::array<std::string, RunStats::NUM_OPERATION_TYPES>
    RunStats::operationTypeStrs = {
        "encode",           "encrypt",       "decodeDouble",
        "decrypt",          "cCopy",         "addRaw",
        "subRaw",           "addPlainRaw",   "subPlainRaw",
        "negate",           "relinearize",   "rotate",
        "multiplyRaw",      "multiplyPlainRaw", "squareRaw",
        "rescaleRaw",       "bootstrap",     "bootstrapReal",
        "conjugate",        "multiplyImaginaryUnit", "cSave",
        "cLoad",            "pSave",         "pLoad",
        "toDevice",         "encodeScalar",  "bootstrapOnePass",
        "bootstrapRealOnePass"};

// Indexed by ObjectType in the same way, and used in the size keys.
const std::array<std::string, RunStats::NUM_OBJECT_TYPES>
    RunStats::objectTypeStrs = {"context",     "contextBs",     "contextBsDefaultRot",
                                "rotationKey", "rotationKeyBs", "ctile",
                                "ptile"};

RunStats::RunStats(int numSlots, std::vector<int> rotations)
    : numSlots(numSlots)
{
  mapper.init(numSlots, rotations);
  resetAll();
}

// The zeroed table is built before the lock is taken, so other threads wait only for the swap. The
// mapper is kept, as it depends on the constructor arguments and not on the run.
void RunStats::resetAll()
{
  auto fresh = std::make_unique<Counters>();
  for (auto& perType : *fresh)
    for (auto& perChainIndex : perType)
      perChainIndex.fill(0);
  std::lock_guard<std::mutex> lock(mtx);
  counters = std::move(fresh);
  rotations.clear();
  // -1 stands for no chain index seen yet.
  minChainIndex = -1;
  maxChainIndex = -1;
}

// The caller must hold the mutex. Each at() throws std::out_of_range on a bad index instead of
// writing outside the table.
int& RunStats::counter(DeviceType device, OperationType type, int chainIndex)
{
  return counters->at(static_cast<int>(device))
      .at(static_cast<int>(type))
      .at(chainIndex);
}

int RunStats::counterAt(int device, OperationType type, int chainIndex) const
{
  return counters->at(device).at(static_cast<int>(type)).at(chainIndex);
}

void RunStats::increaseOpCounter(OperationType type, int chainIndex,
                                 DeviceType device, int count)
{
  std::lock_guard<std::mutex> lock(mtx);
  counter(device, type, chainIndex) += count;
}

// Counts the rotations actually performed: one that the mapper composes from 3 steps adds 3 to the
// counter, while the set gains just the requested rotation, once.
void RunStats::increaseRotationCounter(int rotation, int chainIndex,
                                       DeviceType device)
{
  // The mapper is immutable after construction, so it needs no lock.
  int composed = mapper.getNumComposedRotations(rotation);
  std::lock_guard<std::mutex> lock(mtx);
  counter(device, ROTATE, chainIndex) += composed;
  rotations.insert(rotation);
}

// Returns a copy, so the caller can walk it without the lock.
std::set<int> RunStats::getRotations() const
{
  std::lock_guard<std::mutex> lock(mtx);
  return rotations;
}

// The first index sets both ends: 5, then 3, then 7 leaves a range of 3 to 7. Counting an
// operation does not move this range; it has to be reported here.
void RunStats::addChainIndex(int chainIndex)
{
  std::lock_guard<std::mutex> lock(mtx);
  if (minChainIndex == -1 || chainIndex < minChainIndex)
    minChainIndex = chainIndex;
  if (maxChainIndex == -1 || chainIndex > maxChainIndex)
    maxChainIndex = chainIndex;
}

int RunStats::getMinChainIndex() const
{
  std::lock_guard<std::mutex> lock(mtx);
  return minChainIndex;
}

int RunStats::getMaxChainIndex() const
{
  std::lock_guard<std::mutex> lock(mtx);
  return maxChainIndex;
}

int RunStats::getOperationCount(OperationType type, int chainIndex) const
{
  std::lock_guard<std::mutex> lock(mtx);
  int res = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d)
    res += counterAt(d, type, chainIndex);
  return res;
}

// Sums the cells directly instead of calling the other overload, which would lock the same
// non-recursive mutex again.
int RunStats::getOperationCount(OperationType type) const
{
  std::lock_guard<std::mutex> lock(mtx);
  int res = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d)
    for (int ci = 0; ci < NUM_CHAIN_INDEXES; ++ci)
      res += counterAt(d, type, ci);
  return res;
}

// Multiplies each count by its price at the chain index less the offset: 4 operations at index 7
// with offset 2 are priced at index 5, so a price of 100 adds 400. Returns -1 when a needed index
// has no price but the operation is priced at index 1, and throws when that entry is missing too.
long long RunStats::getOperationTotalCpuTime(const Measures& measures,
                                             OperationType type,
                                             int chainIndexOffset) const
{
  std::lock_guard<std::mutex> lock(mtx);
  long long total = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d) {
    DeviceType device = static_cast<DeviceType>(d);
    for (int ci = 0; ci < NUM_CHAIN_INDEXES; ++ci) {
      int n = counterAt(d, type, ci);
      // Cells with no operations need no price, so gaps in the measures matter only where
      // something ran.
      if (n <= 0)
        continue;
      if (ci - chainIndexOffset < 0)
        throw std::runtime_error(
            "The given chain index offset " + std::to_string(chainIndexOffset) +
            " is too large. Some operations have been executed with a chain "
            "index " +
            std::to_string(ci) +
            " which is smaller than this chain index offset.");
      auto it = measures.find(
          priceKey(measures, type, ci - chainIndexOffset, numSlots, device));
      if (it != measures.end()) {
        total += n * it->second;
        continue;
      }
      // The measures know the operation at this slot count but not at this
      // chain index: the run cannot be priced.
      std::string probe = priceKey(measures, type, 1, numSlots, device);
      if (measures.count(probe) > 0)
        return -1;
      throw std::runtime_error("Error retrieving CPU time for key " + probe);
    }
  }
  return total;
}

// Takes no lock, because the call for each type takes it.
long long RunStats::getTotalCpuTime(const Measures& measures,
                                    int chainIndexOffset) const
{
  long long total = 0;
  for (int t = 0; t < NUM_OPERATION_TYPES; ++t) {
    long long cur = getOperationTotalCpuTime(
        measures, static_cast<OperationType>(t), chainIndexOffset);
    // One type that cannot be priced makes the whole total unknown; adding the -1 would pass for a
    // slightly smaller time.
    if (cur == -1)
      return -1;
    total += cur;
  }
  return total;
}

bool RunStats::isBootstrap(OperationType type)
{
  return type == BOOTSTRAP || type == BOOTSTRAP_REAL ||
         type == BOOTSTRAP_ONE_PASS || type == BOOTSTRAP_REAL_ONE_PASS;
}

// A type without a substitute maps to itself, which is how priceKey recognizes it.
RunStats::OperationType RunStats::fallbackOf(OperationType type)
{
  if (type == BOOTSTRAP_ONE_PASS)
    return BOOTSTRAP;
  if (type == BOOTSTRAP_REAL_ONE_PASS)
    return BOOTSTRAP_REAL;
  return type;
}

// Chooses a key but does not promise that it exists: the substitute's key is returned unchecked,
// so callers still have to handle a failed lookup.
std::string RunStats::priceKey(const Measures& measures, OperationType type,
                               int chainIndex, int numSlots, DeviceType device)
{
  std::string own = getTimeKey(type, chainIndex, numSlots, device);
  OperationType fallback = fallbackOf(type);
  // A table measured before one-pass bootstraps were priced apart (or one a
  // user made) lacks their entries: the ordinary bootstrap's price, what such
  // a run was priced at before, stands in.
  if (fallback == type || measures.count(own) > 0)
    return own;
  return getTimeKey(fallback, chainIndex, numSlots, device);
}

// Rotate at chain index 3 with 8192 slots on the GPU gives "time_gpu.rotate.8192.3"; a device
// other than the GPU uses the prefix "time".
std::string RunStats::getTimeKey(OperationType type, int chainIndex,
                                 int numSlots, DeviceType device)
{
  std::string prefix = device == DEVICE_GPU ? "time_gpu" : "time";
  return prefix + "." + operationTypeStrs.at(type) + "." +
         std::to_string(numSlots) + "." + std::to_string(chainIndex);
}

// The slot count comes before the level in the key, the reverse of the argument order: ctile at
// level 3 with 8192 slots gives "size.ctile.8192.3".
std::string RunStats::getSizeKey(ObjectType type, int level, int numSlots)
{
  return "size." + objectTypeStrs.at(type) + "." + std::to_string(numSlots) +
         "." + std::to_string(level);
}

long long RunStats::getOperationTime(const Measures& measures,
                                     OperationType type, int chainIndex,
                                     int numSlots, DeviceType device)
{
  std::string key = priceKey(measures, type, chainIndex, numSlots, device);
  auto it = measures.find(key);
  if (it == measures.end())
    throw std::runtime_error(
        "RunStats::getOperationTime - key doesn't exists. Key: " + key);
  return it->second;
}

// A missing entry throws from at(), without the key in a message of our own as getOperationTime
// gives.
long long RunStats::getObjectSize(const Measures& measures, ObjectType type,
                                  int level, int numSlots)
{
  return measures.at(getSizeKey(type, level, numSlots));
}

namespace {

// Shortens names for printing only, so "addRaw" shows as "add" and "cCopy" as "copy"; the price
// keys keep the full names.
std::string displayName(const std::string& name)
{
  if (name == "cCopy")
    return "copy";
  const std::string raw = "Raw";
  if (name.size() > 2 && name.size() >= raw.size() &&
      name.compare(name.size() - raw.size(), raw.size(), raw) == 0)
    return name.substr(0, name.size() - raw.size());
  return name;
}

} // namespace

void RunStats::debugPrint(const std::string& title, Verbosity verbosity,
                          std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Run stats", title);
  out << std::endl;
  // std::left and std::right stay set on the stream, so the caller's flags are saved here and
  // restored after the loop.
  std::ios_base::fmtflags oldFlags = out.flags();
  for (int t = 0; t < NUM_OPERATION_TYPES; ++t) {
    OperationType type = static_cast<OperationType>(t);
    int count = getOperationCount(type);
    // Operations that never ran are left out of the listing.
    if (count == 0)
      continue;
    out << std::left << std::setw(15) << displayName(operationTypeStrs[t])
        << ": " << std::right << std::setw(4) << count << std::endl;
  }
  out.flags(oldFlags);
}

} // namespace ulvarix
