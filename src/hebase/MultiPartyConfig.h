/*
 * Describes who takes part in a multi-party set-up, as seen by one participant. The roles are not
 * stored as flags but derived on each call by comparing ids, so changing a public field changes
 * the answers at once. One participant may hold several roles together.
 */
#ifndef ULVARIX_HEBASE_MULTIPARTYCONFIG_H
#define ULVARIX_HEBASE_MULTIPARTYCONFIG_H

#include "hebase/utils/SaveableBasic.h"

#include <string>
#include <vector>

namespace ulvarix {

class JsonWrapper;

// One participant's view of a multi-party set-up.
class MultiPartyConfig : public SaveableBasic
{
public:
  // The default of -1 differs from the default initiator and aggregator id of 0, so a fresh object
  // holds neither role, and with its empty owner list it is no key owner either.
  int participantId = -1;
  std::vector<int> keyOwnersIds;
  int initiatorId = 0;
  int aggregatorId = 0;

  MultiPartyConfig() = default;
  ~MultiPartyConfig() override = default;

  int numKeyOwners() const { return static_cast<int>(keyOwnersIds.size()); }
  bool isKeyOwner() const { return isIdKeyOwner(participantId); }
  bool isIdKeyOwner(int id) const;
  bool isInitiator() const { return initiatorId == participantId; }
  bool isAggregator() const { return aggregatorId == participantId; }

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

bool operator==(const MultiPartyConfig& a, const MultiPartyConfig& b);
bool operator!=(const MultiPartyConfig& a, const MultiPartyConfig& b);

} // namespace ulvarix

#endif
