#include <stdexcept>

#include "circuit/Circuit.h"
#include "circuit/SpecialNodes.h"
#include "hebase/mockup/CircuitCiphertext.h"

using namespace std;

namespace ulvarix {
namespace circuit {

shared_ptr<Node> Circuit::addInputNode(const CircuitCiphertext& c)
{
  auto node = make_shared<InputCtxtNode>(c.getId());
  node->setChainIndex(c.getChainIndex());
  node->setRecordedDevice(c.getCurrentDevice());
  addNode(node);
  lock_guard<mutex> lock(mainMutex);
  setUnlabeledInput(c.getId(), c.getRawVals(), c.getChainIndex());
  return node;
}

} // namespace circuit
} // namespace ulvarix
