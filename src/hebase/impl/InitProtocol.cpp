/*
 * Passes the back end's init protocol object, made by the context's MultiPartyUtils, to the
 * Protocol base, which drives it.
 */
#include "hebase/impl/InitProtocol.h"

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractInitProtocol.h"
#include "hebase/impl/MultiPartyUtils.h"

namespace ulvarix {

InitProtocol::InitProtocol(HeContext& he) : Protocol(he.getMultiPartyUtils()->createAbstractInitProtocol()) {}

} // namespace ulvarix
