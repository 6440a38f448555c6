/*
 * Forwards a ciphertext's rotations to its context, with the tile's chain index and device.
 */
#include "hebase/mockup/TrackingCiphertext.h"

#include "hebase/mockup/TrackingContext.h"

namespace ulvarix {

void TrackingCiphertext::increaseRotationCounter(int rotation) const
{
  trackingContext.increaseRotationCounter(rotation, getChainIndex(), device);
}

} // namespace ulvarix
