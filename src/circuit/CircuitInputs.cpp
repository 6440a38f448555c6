/*
 * Records ciphertexts as input nodes of the circuit and keeps their raw values and chain index by
 * id, until saveUnlabeledInputs writes those still unlabeled to a cache.
 */
#include <stdexcept>

#include "circuit/Circuit.h"
#include "circuit/CtxtCache.h"
#include "circuit/SpecialNodes.h"
#include "hebase/impl/TimerSection.h"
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
  // Taken only after addNode has returned. setUnlabeledInput takes no lock itself and relies on
  // this one.
  lock_guard<mutex> lock(mainMutex);
  setUnlabeledInput(c.getId(), c.getRawVals(), c.getChainIndex());
  return node;
}

void Circuit::saveUnlabeledInputs(CtxtCache* cache, bool clear)
{
  TimerSection timer("Circuit::saveUnlabeledInputs");
  if (cache == nullptr)
    throw invalid_argument("Circuit::saveUnlabeledInputs - given cache is nullptr.");
  for (const auto& e : unlabeledInputs) {
    const LeveledRawValues& v = e.second;
    cache->setById(e.first, v.getComplexVals(), v.getChainIndex());
  }
  // Clearing waits until every value is stored, so a throw midway keeps the whole list.
  if (clear)
    unlabeledInputs.clear();
}

} // namespace circuit
} // namespace ulvarix
