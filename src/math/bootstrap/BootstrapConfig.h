#ifndef ULVARIX_MATH_BOOTSTRAP_BOOTSTRAPCONFIG_H
#define ULVARIX_MATH_BOOTSTRAP_BOOTSTRAPCONFIG_H

#include "hebase/utils/SaveableBasic.h"

#include <string>

namespace ulvarix {

class JsonWrapper;

// How ciphertexts are bootstrapped. Embedded in HeConfigRequirement; every evaluator keeps a copy.
class BootstrapConfig : public SaveableBasic
{
public:
  int nT = 14;
  bool supportComplexData = false;
  bool duplicateRealInput = false;
  // -1: left to the context.
  int targetChainIndex = -1;
  // -1: left to the context.
  int minChainIndexForBootstrapping = -1;
  Verbosity verbosity = VERBOSITY_NONE;
  bool storeEncMatrices = true;
  bool loadEncMatrices = true;
  int bootstrapRange = 0;
  bool slot2coefViaFFT = true;
  bool coef2slotViaFFT = true;
  bool scaleInsideMod = false;
  bool scaleInMatrices = true;
  bool useMockSinMod = false;
  bool useMockMod = false;

  BootstrapConfig() = default;
  ~BootstrapConfig() override = default;

  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  // Only the two chain indexes take part in the JSON form.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;
  void fromJson(const JsonWrapper& jw, const std::string& prefix);
};

bool operator==(const BootstrapConfig& a, const BootstrapConfig& b);
bool operator!=(const BootstrapConfig& a, const BootstrapConfig& b);

} // namespace ulvarix

#endif
