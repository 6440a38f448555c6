// Multi-party protocol messages as peers exchange them.
#include "FuzzSupport.h"
#include "hebase/impl/ProtocolMessage.h"

using namespace ulvarix;
using namespace ulvarix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ProtocolMessage message(participantContext());
  loadInto(message, bytesOf(data, size));
  return 0;
}
