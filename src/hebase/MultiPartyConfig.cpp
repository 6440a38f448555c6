/*
 * Implements the queries, printing and two stored forms of a participant's configuration: JSON
 * nodes under a caller's prefix, and a binary record of four fields. Both readers gather the
 * complete input before changing the object, so an exception midway leaves the old values in
 * place. The binary form has no field names, which makes the order shared by save and loadFields
 * part of the format.
 */
#include "hebase/MultiPartyConfig.h"

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>

using namespace std;

namespace ulvarix {

// A linear search, so the ids need no sorting; with an empty list the answer is false for every
// id.
bool MultiPartyConfig::isIdKeyOwner(int id) const
{
  return find(keyOwnersIds.begin(), keyOwnersIds.end(), id) != keyOwnersIds.end();
}

void MultiPartyConfig::toJson(JsonWrapper& jw, const string& prefix) const
{
  always_assert(jw.isInitialized());
  // An empty list writes no node; fromJson reads a missing node as an empty list.
  jw.setIntArray(prefix + "key_owners_ids", keyOwnersIds);
  jw.setInt(prefix + "participant_id", participantId);
  jw.setInt(prefix + "aggregator_id", aggregatorId);
  jw.setInt(prefix + "initiator_id", initiatorId);
}

void MultiPartyConfig::fromJson(const JsonWrapper& jw, const string& prefix)
{
  always_assert(jw.isInitialized());
  // Everything is read before anything is set: a refused text leaves this config as it was.
  string key = prefix + "key_owners_ids";
  vector<int> owners;
  if (jw.doesKeyExist(key))
    owners = jw.getIntArray(key);
  int participant = jw.getInt(prefix + "participant_id");
  int aggregator = jw.getInt(prefix + "aggregator_id");
  int initiator = jw.getInt(prefix + "initiator_id");
  // From here on the fields are only assigned from locals already read, so a failing read cannot
  // leave a mix of old and new ids.
  keyOwnersIds = std::move(owners);
  participantId = participant;
  aggregatorId = aggregator;
  initiatorId = initiator;
}

void MultiPartyConfig::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << endl;
  out << "Participant Id: " << participantId << endl;
  out << "Is key-owner: " << PrintUtils::boolToString(isKeyOwner()) << endl;
  out << "Is initiator: " << PrintUtils::boolToString(isInitiator()) << endl;
  out << "Is aggregator: " << PrintUtils::boolToString(isAggregator()) << endl;
  out << "Number of key-owners: " << numKeyOwners() << endl;
  out << "Key-owners IDs: [";
  // The comma goes before every id but the first, so ids 3 and 5 print as [3,5] and an empty list
  // as [].
  for (size_t i = 0; i < keyOwnersIds.size(); ++i)
    out << (i > 0 ? "," : "") << keyOwnersIds[i];
  out << "]" << endl;
  out << "Initiator ID: " << initiatorId << endl;
  out << "Aggregator ID: " << aggregatorId << endl;
}

streamoff MultiPartyConfig::save(ostream& out) const
{
  streampos start = out.tellp();
  // This order must match loadFields: participant, key owners, aggregator, initiator. The
  // aggregator comes before the initiator, unlike in the class declaration, and as both are plain
  // 32-bit integers a swap would go unnoticed on reading.
  BinIoUtils::writeInt32(out, participantId);
  BinIoUtils::writeInt32Vector(out, keyOwnersIds);
  BinIoUtils::writeInt32(out, aggregatorId);
  BinIoUtils::writeInt32(out, initiatorId);
  // The byte count is a difference of stream positions, so it depends on a stream that can report
  // them.
  return out.tellp() - start;
}

streamoff MultiPartyConfig::load(istream& in)
{
  // Read into a copy: a refused load leaves this configuration as it was.
  MultiPartyConfig res(*this);
  streamoff n = res.loadFields(in);
  *this = std::move(res);
  return n;
}

streamoff MultiPartyConfig::loadFields(istream& in)
{
  streampos start = in.tellg();
  participantId = BinIoUtils::readInt32(in);
  // The second argument is a limit on the vector's length, passed so that a damaged length is not
  // taken at its word.
  keyOwnersIds = BinIoUtils::readInt32Vector(in, 100000);
  aggregatorId = BinIoUtils::readInt32(in);
  initiatorId = BinIoUtils::readInt32(in);
  return in.tellg() - start;
}

bool operator==(const MultiPartyConfig& a, const MultiPartyConfig& b)
{
  // The id lists are compared element by element, so order and duplicates count: {1,2} and {2,1}
  // make two configurations unequal.
  return a.keyOwnersIds == b.keyOwnersIds && a.initiatorId == b.initiatorId && a.aggregatorId == b.aggregatorId &&
         a.participantId == b.participantId;
}

bool operator!=(const MultiPartyConfig& a, const MultiPartyConfig& b) { return !(a == b); }

} // namespace ulvarix
