/*
 * Saves, loads, prints and compares a map from points to record indices together with the rule it
 * was made under. The stream holds the version mark, the entry count, each point with its own
 * count and indices, and the rule last; save and load walk that layout in the same order, so a
 * change to one needs the same change in the other. load works on local copies and replaces the
 * members only once the whole package has been read.
 */
#include "er/RecordLinkagePackage.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/UlvarixTimer.h"

namespace ulvarix {
namespace er {

std::streamoff RecordLinkagePackage::save(std::ostream& out) const
{
  UlvarixTimer timer("RecordLinkagePackage::save");
  // The result is the distance between two stream positions, so the package need not start at the
  // beginning of the stream.
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, -FORMAT_VERSION);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(pointToRecords.size()));
  for (const auto& entry : pointToRecords) {
    entry.first.save(out);
    BinIoUtils::writeInt32(out, static_cast<int32_t>(entry.second.size()));
    for (int32_t r : entry.second)
      BinIoUtils::writeInt32(out, r);
  }
  rule.save(out);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff RecordLinkagePackage::load(std::istream& in)
{
  UlvarixTimer timer("RecordLinkagePackage::load");
  const std::streamoff start = in.tellg();
  // save writes -2, which gives version 2 below; a first value of 5 would be an entry count, gives
  // version 1 and is refused. The value is widened before it is negated, so that even the smallest
  // int32 has a valid opposite.
  const int32_t mark = BinIoUtils::readInt32(in);
  if (!in)
    return 0;
  // A package of version 1 has no mark: its first int32 is its entry count.
  const int64_t version = mark >= 0 ? 1 : -static_cast<int64_t>(mark);
  if (version != FORMAT_VERSION)
    throw std::invalid_argument(
        "The record-linkage package is of version " + std::to_string(version) + ", while this library reads version " +
        std::to_string(FORMAT_VERSION) + " only: " +
        (version < FORMAT_VERSION ? "it comes from an earlier library, whose equality keys differ"
                                  : "it comes from another library version") +
        ", and its points would match none of this party's. Both parties must run the same library version.");
  const int32_t n = BinIoUtils::readInt32(in);
  // Read aside: a refused load leaves this package as it was.
  std::map<SerializedPoint, std::set<int32_t>> points;
  // A rule cannot be built without a config, so a copy of the current one serves as the target of
  // the load.
  RecordLinkageRule loadedRule(rule);
  for (int32_t i = 0; i < n && in; ++i) {
    SerializedPoint p;
    p.load(in);
    const int32_t m = in ? BinIoUtils::readInt32(in) : 0;
    std::set<int32_t> recs;
    for (int32_t j = 0; j < m && in; ++j) {
      const int32_t r = BinIoUtils::readInt32(in);
      if (!in)
        break;
      if (r < 0)
        throw std::invalid_argument("A record-linkage package holds the negative record index " +
                                    std::to_string(r) + ".");
      // An index repeated within one entry collapses here, as the records form a set.
      recs.insert(r);
    }
    // An entry whose index list was cut short is not stored. A point that occurs twice keeps the
    // indices of its last entry.
    if (in)
      points[p] = std::move(recs);
  }
  if (in)
    loadedRule.load(in);
  // A stream that ends early gives 0 rather than an exception, with both members still unchanged.
  if (!in)
    return 0;
  pointToRecords = std::move(points);
  rule = std::move(loadedRule);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void RecordLinkagePackage::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  rule.debugPrint("Current Rule", verbosity, out);
  out << "Point-to-Records map [size= " << pointToRecords.size() << "]:" << std::endl;
  // Below regular verbosity only the number of points is shown, not the points or their records.
  if (verbosity < VERBOSITY_REGULAR)
    return;
  for (const auto& entry : pointToRecords) {
    entry.first.debugPrint("\t{Point", verbosity, out);
    out << "\tRecords: ";
    bool first = true;
    for (int32_t r : entry.second) {
      out << (first ? "" : ", ") << r;
      first = false;
    }
    out << "}" << std::endl;
  }
  out << std::endl;
}

bool operator==(const RecordLinkagePackage& a, const RecordLinkagePackage& b)
{
  return a.pointToRecords == b.pointToRecords && a.rule == b.rule;
}

bool operator!=(const RecordLinkagePackage& a, const RecordLinkagePackage& b) { return !(a == b); }

} // namespace er
} // namespace ulvarix
