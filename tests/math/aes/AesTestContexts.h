#ifndef ULVARIX_TESTS_MATH_AES_AESTESTCONTEXTS_H_
#define ULVARIX_TESTS_MATH_AES_AESTESTCONTEXTS_H_

// Bootstrappable mockup contexts for the AES tests: values in the clear, CKKS-like chain indexes.

#include <memory>
#include <string>
#include <vector>

#include "../../hebase/SimContexts.h"
#include "support/PassCountingSealContext.h"

namespace ulvarix {
namespace aestest {

/// A mockup context that bootstraps from minCi up to targetCi; automatic bootstrapping on request.
inline std::shared_ptr<MockupContext> bootstrappable(int slots, int minCi, int targetCi, bool automatic)
{
  HeConfigRequirement req = sim::requirement(slots, targetCi + 2, true, minCi);
  req.automaticBootstrapping = automatic;
  req.bootstrapConfig->targetChainIndex = targetCi;
  return sim::mockup(req);
}

using PassCountingSealContext = ulvarix::PassCountingSealContext;

inline std::vector<uint8_t> hex(const std::string& s)
{
  std::vector<uint8_t> res;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    res.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return res;
}

} // namespace aestest
} // namespace ulvarix

#endif
