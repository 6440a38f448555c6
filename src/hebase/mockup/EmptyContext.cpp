/*
 * Sets up a context that simulates a run: it creates data-free ciphertexts, plaintexts and
 * encoders, and refuses with an exception what it does not support, such as saving and loading.
 * Its traits tell callers which chain index rules apply. An abort mark can be set, and ciphertexts
 * report their new chain index to checkAbort, which raises the flag at or below the mark.
 */
#include "hebase/mockup/EmptyContext.h"

#include <stdexcept>

#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyEncoder.h"
#include "hebase/mockup/EmptyPlaintext.h"
#include "hebase/utils/Assert.h"
#include "math/bootstrap/mockup/TrackingBootstrapEvaluator.h"

namespace ulvarix {

namespace {

// Marked noreturn so that functions with a return type can end in this call without a return
// statement.
[[noreturn]] void notImplemented() { throw std::runtime_error("Not implemented"); }

} // namespace

EmptyContext::EmptyContext()
{
  traits.supports_bootstrap_utils = true;
  traits.supports_explicit_chain_indices = true;
  traits.supports_complex_numbers = true;
  traits.requiresChainIndexAlignment = true;
  traits.is_debug_empty = true;
  traits.automatically_manages_chain_indices = false;
}

void EmptyContext::CiphertextCount::assigned()
{
  const int64_t now = ++live;
  int64_t most = peak.load();
  // A failed exchange reloads most with the current peak. With now = 5 and most = 3, if another
  // thread stores 6 first, most becomes 6 and the loop ends, so the peak is never lowered here.
  while (now > most && !peak.compare_exchange_weak(most, now)) {
  }
}

void EmptyContext::saveImpl(std::ostream&, const PublicFunctions&) const { notImplemented(); }
void EmptyContext::loadImpl(std::istream&) { notImplemented(); }
bool EmptyContext::isConfigRequirementFeasible(const HeConfigRequirement&) const { notImplemented(); }
void EmptyContext::saveSecretKey(std::ostream&, bool) { notImplemented(); }
void EmptyContext::loadSecretKey(std::istream&, bool) { notImplemented(); }
std::string EmptyContext::getSignature() const { notImplemented(); }

void EmptyContext::init(const HeConfigRequirement& req)
{
  HeContext::init(req);
  supportsChainIndices = true;
  // Bootstrapping is set up only on request, and after the base init has taken the requirement.
  if (req.bootstrappable)
    initBootstrap();
}

std::shared_ptr<AbstractCiphertext> EmptyContext::createAbstractCipher() const
{
  return std::make_shared<EmptyCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> EmptyContext::createAbstractPlain() const
{
  return std::make_shared<EmptyPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> EmptyContext::getEncoder() const { return std::make_shared<EmptyEncoder>(*this); }

std::shared_ptr<AbstractBootstrapEvaluator> EmptyContext::createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const
{
  return std::make_shared<TrackingBootstrapEvaluator>(*this, config);
}

void EmptyContext::printSignature(std::ostream& out) const { HeContext::printSignature(out); }

std::string EmptyContext::getLibraryName() const { return EMPTY_LIBRARY_NAME; }

std::string EmptyContext::getSchemeName() const { return EMPTY_SCHEME_NAME; }

void EmptyContext::imitateTraits(const HeTraits& other)
{
  TrackingContext::imitateTraits(other);
  // The imitated traits may come from a real context, so the marker is set again;
  // followAbortBehaviour relies on it before casting.
  traits.is_debug_empty = true;
}

void EmptyContext::setSupportsChainIndices(bool b)
{
  supportsChainIndices = b;
  traits.supports_explicit_chain_indices = b;
  traits.requiresChainIndexAlignment = b;
  // The opposite of the other two traits: without explicit chain indexes the context counts as
  // managing them itself, and EmptyCiphertext then skips its mismatch check.
  traits.automatically_manages_chain_indices = !b;
}

void EmptyContext::setChainIndexToAbort(int chainIndex)
{
  // The mark must lie below the top, or a ciphertext at the top index would raise the flag at
  // once.
  always_assert(chainIndex < getTopChainIndex());
  chainIndexToAbort = chainIndex;
}

void EmptyContext::enableAbort()
{
  if (getHeConfigRequirement().automaticBootstrapping)
    return;
  // With a top chain index of 60 the mark is 10.
  setChainIndexToAbort(getTopChainIndex() - 50);
}

void EmptyContext::followAbortBehaviour(const HeContext& other)
{
  // Other kinds of context have no abort mark to copy, so the present one stays.
  if (!other.getTraits().getIsDebugEmpty())
    return;
  const EmptyContext& o = dynamic_cast<const EmptyContext&>(other);
  setChainIndexToAbort(o.chainIndexToAbort);
}

void EmptyContext::checkAbort(int chainIndex) const
{
  // A mark of -1 switches the check off. With a mark of 10, index 11 passes and index 10 raises
  // the flag.
  if (chainIndexToAbort != -1 && chainIndex <= chainIndexToAbort)
    raiseAbortFlag();
}

} // namespace ulvarix
