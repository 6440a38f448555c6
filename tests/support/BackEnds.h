#ifndef ULVARIX_TESTS_SUPPORT_BACKENDS_H_
#define ULVARIX_TESTS_SUPPORT_BACKENDS_H_

// The back ends that value tests run on: the mockup, which keeps values in the clear, and the real
// CKKS back end with small insecure parameters, which also checks scales, chain indexes and
// ciphertext sizes. A test asks for the slots and depth it needs; the real back end may give more
// slots than asked (it has at least 512), so tests size their shapes by the context's slot count.

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

namespace ulvarix::backends {

struct BackEnd
{
  std::string name;
  // The registered name of the context class.
  std::string library;
  int minSlots;
  // Absolute precision of results of moderate size (values up to a few hundred).
  double eps;
  bool isReal() const { return library != "Mockup_Mockup"; }
};

inline std::ostream& operator<<(std::ostream& out, const BackEnd& b) { return out << b.name; }

inline const BackEnd MOCKUP{"Mockup", "Mockup_Mockup", 1, 1e-6};
inline const BackEnd SEAL{"Seal", "SEAL_CKKS", 512, 2e-3};

inline std::vector<BackEnd> all() { return {MOCKUP, SEAL}; }

inline HeConfigRequirement requirementFor(const BackEnd& b, int slots, int depth)
{
  return HeConfigRequirement::insecure(std::max(slots, b.minSlots), depth, 40, 10);
}

/// A context with at least the slots asked for. Real contexts are made once per process and
/// requirement, since key generation dominates; mockup contexts are fresh.
inline std::shared_ptr<HeContext> context(const BackEnd& b, int slots, int depth)
{
  HeConfigRequirement req = requirementFor(b, slots, depth);
  if (!b.isReal())
    return HeContext::create(b.library, req);
  static std::map<std::tuple<std::string, int, int>, std::shared_ptr<HeContext>> made;
  std::shared_ptr<HeContext>& he = made[{b.library, req.numSlots, depth}];
  if (!he)
    he = HeContext::create(b.library, req);
  return he;
}

/// Names a parametrised test after its back end.
inline std::string nameOf(const ::testing::TestParamInfo<BackEnd>& info) { return info.param.name; }

} // namespace ulvarix::backends

#endif
