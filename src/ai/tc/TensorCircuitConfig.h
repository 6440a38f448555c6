#ifndef SRC_AI_TC_TENSORCIRCUITCONFIG_H_
#define SRC_AI_TC_TENSORCIRCUITCONFIG_H_

#include <optional>
#include <string>

#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

/// Configuration carried by every tensor circuit. The reserved fields carry no behaviour; they keep
/// the saved layout of circuits stable.
class TensorCircuitConfig : public SaveableBasic
{
public:
  int verbosity = 0;
  bool channelsLast = false;
  bool reservedFlag1 = false;
  bool reservedFlag2 = false;
  bool reservedFlag3 = true;
  std::optional<bool> reservedOptionalFlag;
  std::optional<int> reservedOptionalInt;
  bool plainPolyActivationCoeffsInEncryptedNn = false;
  bool plainBatchNormInEncryptedNn = false;
  bool reservedFlag4 = false;
  std::string mode;
  bool encryptedParameters = true;
  bool reservedFlag5 = false;
  int reservedInt = -1;

  TensorCircuitConfig() = default;
  ~TensorCircuitConfig() override = default;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_TENSORCIRCUITCONFIG_H_ */
