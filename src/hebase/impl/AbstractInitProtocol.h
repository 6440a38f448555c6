#ifndef ULVARIX_HEBASE_IMPL_ABSTRACTINITPROTOCOL_H
#define ULVARIX_HEBASE_IMPL_ABSTRACTINITPROTOCOL_H

#include "hebase/impl/AbstractProtocol.h"

namespace ulvarix {

// The generic layer of the joint key generation: the initiator draws a context id in round 1 and every
// participant takes it over in round 2. The back end defines the rounds and sets their number.
class AbstractInitProtocol : public AbstractProtocol
{
public:
  explicit AbstractInitProtocol(HeContext& he);

  bool executeNextRound(std::vector<ProtocolMessage>& outputMessages,
                        const std::vector<ProtocolMessage>& inputMessages) override;

protected:
  HeContext& mutableHe;

private:
  // Sets the participant's context id; the only write this protocol makes to the context.
  void takeContextId(int id);
};

} // namespace ulvarix

#endif
