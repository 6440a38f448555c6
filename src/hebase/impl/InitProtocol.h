#ifndef ULVARIX_HEBASE_IMPL_INITPROTOCOL_H
#define ULVARIX_HEBASE_IMPL_INITPROTOCOL_H

#include "hebase/impl/Protocol.h"

namespace ulvarix {

// The joint key generation, run once by every participant right after initialising its multi-party context.
// Afterwards all participants' contexts share one context id, so each can load what the others saved.
// See Protocol for what the caller's transport must guarantee.
class InitProtocol : public Protocol
{
public:
  explicit InitProtocol(HeContext& he);
};

} // namespace ulvarix

#endif
