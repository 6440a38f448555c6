#ifndef FUZZ_FUZZSUPPORT_H_
#define FUZZ_FUZZSUPPORT_H_

// Shared by the fuzz harnesses: each one feeds bytes to one family of loaders. A loader may refuse the
// bytes with an exception; anything else (a crash, a sanitizer report, a leak, a huge allocation, a hang)
// is a fault. Contexts are built once per process and kept, like the library's own callers keep theirs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ckks/scheme/CkksContext.h"
#include "ckks/scheme/EncryptionParameters.h"
#include "ckks/word/Primes.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/LoadUtils.h"

namespace ulvarix::fuzz {

inline std::string bytesOf(const uint8_t* data, size_t size)
{
  return std::string(reinterpret_cast<const char*>(data), size);
}

/// Runs f; a refusal (any std::exception) is an accepted outcome.
template <typename F>
void ignoringRefusals(F&& f)
{
  try {
    f();
  } catch (const std::exception&) {
  }
}

/// The first byte picks one of n loaders; the rest is their input.
inline int selector(const uint8_t*& data, size_t& size, int n)
{
  if (size == 0)
    return -1;
  int which = data[0] % n;
  ++data;
  --size;
  return which;
}

/// What a Saveable-like object writes, or "" when it cannot be saved in its state.
template <typename T>
std::string savedForm(const T& obj)
{
  std::ostringstream out;
  try {
    obj.save(out);
  } catch (const std::exception&) {
    return "";
  }
  return out.str();
}

/// Loads the bytes into target. An accepted load must give an object that saves again; a refused one
/// must leave target as it was (unless the family does not promise that yet: checkUnchanged false).
template <typename T>
void loadInto(T& target, const std::string& bytes, bool checkUnchanged = true)
{
  const std::string before = checkUnchanged ? savedForm(target) : "";
  std::istringstream in(bytes);
  try {
    target.load(in);
  } catch (const std::exception&) {
    if (checkUnchanged && savedForm(target) != before) {
      std::cerr << "A refused load changed its target" << std::endl;
      std::abort();
    }
    return;
  }
  savedForm(target);
}

/// The saved contexts the harnesses load their objects into (fuzz/contexts, written by make_fuzz_seeds
/// together with the seeds: a saved object names the context it belongs to).
inline std::string contextPath(const std::string& name)
{
  return std::string(ULVARIX_FUZZ_CONTEXT_DIR) + "/" + name;
}

/// The simulation back end: fast, with all its checks of chain indexes and sizes.
inline const HeContext& mockupContext()
{
  static const std::shared_ptr<HeContext> he = loadHeContextFromFile(contextPath("mockup.ctx"));
  return *he;
}

/// The real back end with small insecure parameters.
inline const HeContext& sealContext()
{
  static const std::shared_ptr<HeContext> he = loadHeContextFromFile(contextPath("seal.ctx"));
  return *he;
}

/// A participant of a multi-party set-up (simulation back end): such a context's id derives from the
/// set-up, so it is the same in every process.
inline const HeContext& participantContext()
{
  static const std::shared_ptr<MockupContext> he = [] {
    HeConfigRequirement req = HeConfigRequirement::insecure(8, 4, 40, 10);
    MultiPartyConfig config;
    config.participantId = 3;
    config.keyOwnersIds = {3, 5};
    config.initiatorId = 3;
    config.aggregatorId = 5;
    req.multiPartyConfig = config;
    auto res = std::make_shared<MockupContext>();
    res->init(req);
    return res;
  }();
  return *he;
}

/// The engine's own context: small and insecure, the same in every process.
inline const ckks::CkksContext& engineContext()
{
  static const std::shared_ptr<const ckks::CkksContext> ctx = [] {
    std::vector<uint64_t> primes;
    for (const auto& q : ckks::createPrimes(1024, {30, 30}))
      primes.push_back(q.value());
    return ckks::CkksContext::create(ckks::EncryptionParameters(1024, primes), ckks::SecurityLevel::none);
  }();
  return *ctx;
}

} // namespace ulvarix::fuzz

#endif /* FUZZ_FUZZSUPPORT_H_ */
