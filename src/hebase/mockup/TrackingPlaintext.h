#ifndef ULVARIX_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_TRACKINGPLAINTEXT_H_

#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingTile.h"

namespace ulvarix {

/// Base of the counting contexts' plaintexts: a simulated chain index and
/// device, and the reporting of operations to the context.
class TrackingPlaintext : public TrackingTile<AbstractPlaintext, RunStats::P_SAVE, RunStats::P_LOAD>
{
public:
  using TrackingTile::TrackingTile;
  TrackingPlaintext(const TrackingPlaintext& src) = default;
  ~TrackingPlaintext() override = default;
};

} // namespace ulvarix

#endif
