#ifndef ULVARIX_HEBASE_IMPL_PROTOCOLTYPES_H
#define ULVARIX_HEBASE_IMPL_PROTOCOLTYPES_H

#include <cstdint>

namespace ulvarix {

// The kind of a multi-party protocol. Saved and exchanged as a 32-bit integer; the fixed type keeps any
// received integer a value that checks can refuse.
enum ProtocolType : int32_t
{
  PROTOCOL_INIT = 0,
  PROTOCOL_DECRYPT = 1
};

// What a participant is in a protocol. Saved and exchanged as a 32-bit integer; a message is addressed to
// every participant holding its destination role.
enum MultiPartyRole : int32_t
{
  MP_KEY_OWNER = 0,
  MP_INITIATOR = 1,
  MP_AGGREGATOR = 2,
  MP_CIPHERTEXT_HOLDER = 3,
  MP_PLAINTEXT_AGGREGATOR = 4
};

} // namespace ulvarix

#endif
