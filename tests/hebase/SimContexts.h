/*
 * Hands out MockupContext and EmptyContext objects on which init has already run, so a test can
 * encode with them at once. Both factories take an insecure requirement, by default the one built
 * here with 8 slots and depth 6.
 */
#ifndef ULVARIX_TESTS_HEBASE_SIMCONTEXTS_H_
#define ULVARIX_TESTS_HEBASE_SIMCONTEXTS_H_

// Small initialised simulation contexts for tests.

#include <memory>

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"

namespace ulvarix {
namespace sim {

inline HeConfigRequirement requirement(int slots = 8, int depth = 6, bool autoBootstrap = false,
                                       int minChainIndexForBootstrapping = -1)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  // The two flags and the bootstrap configuration are set together; without autoBootstrap the
  // minimum chain index passed in is ignored.
  if (autoBootstrap) {
    req.bootstrappable = true;
    req.automaticBootstrapping = true;
    BootstrapConfig bs;
    bs.minChainIndexForBootstrapping = minChainIndexForBootstrapping;
    req.bootstrapConfig = bs;
  }
  return req;
}

inline std::shared_ptr<MockupContext> mockup(const HeConfigRequirement& req = requirement())
{
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

inline std::shared_ptr<EmptyContext> empty(const HeConfigRequirement& req = requirement())
{
  auto he = std::make_shared<EmptyContext>();
  he->init(req);
  return he;
}

} // namespace sim
} // namespace ulvarix

#endif
