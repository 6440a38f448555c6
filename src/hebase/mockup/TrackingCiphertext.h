#ifndef ULVARIX_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_

#include "hebase/AbstractCiphertext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingTile.h"

namespace ulvarix {

class TrackingContext;
class TrackingBootstrapEvaluator;

/// Base of the counting contexts' ciphertexts: a simulated chain index and
/// device, and the reporting of operations to the context.
class TrackingCiphertext : public TrackingTile<AbstractCiphertext, RunStats::C_SAVE, RunStats::C_LOAD>
{
public:
  using TrackingTile::TrackingTile;
  TrackingCiphertext(const TrackingCiphertext& src) = default;
  ~TrackingCiphertext() override = default;

  void increaseRotationCounter(int rotation) const;

protected:
  // Bootstrapping sets the chain index directly, bypassing setChainIndex.
  friend class TrackingBootstrapEvaluator;
};

} // namespace ulvarix

#endif
