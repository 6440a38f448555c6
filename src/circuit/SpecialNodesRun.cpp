// What the special nodes take from the runner, and the extract node's view of the circuit's repository.

#include "circuit/Circuit.h"
#include "circuit/Runner.h"
#include "circuit/SpecialNodes.h"
#include "circuit/TensorRepository.h"

using namespace std;

namespace ulvarix {
namespace circuit {

// heContext starts out null and is not saved with the node, so it must be set before executeOp
// dereferences it. The node keeps a bare pointer, and the context must outlive the run.
void InputPtxtNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  heContext = &runner.getHeContext();
}

void ExtractMTileNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  heContext = &runner.getHeContext();
  // Extraction during a run reads the runner's repository, whereas the getRawValues methods read
  // that of the circuit passed to them.
  tensorRepository = runner.getTensorRepository();
}

void EncodeNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  heContext = &runner.getHeContext();
}

void BootstrapRealNode::prepareForCircuitRun(const Runner& runner)
{
  Node::prepareForCircuitRun(runner);
  heContext = &runner.getHeContext();
}

vector<double> ExtractMTileNode::getRawValues(Circuit& circuit) const
{
  vector<double> res;
  circuit.getTensorRepository()->extractTileValues(res, tensorId, tileFlatIndex);
  return res;
}

vector<complex<double>> ExtractMTileNode::getRawValuesComplex(Circuit& circuit) const
{
  vector<complex<double>> res;
  circuit.getTensorRepository()->extractTileValues(res, tensorId, tileFlatIndex);
  return res;
}

uint64_t ExtractMTileNode::getSignature(Circuit& circuit, int chainIndex) const
{
  vector<double> real = getRawValues(circuit);
  // An empty real result marks a complex tensor. For a real tile, hashing the chain index last
  // gives the same number as LeveledRawValues::getSignature() for those doubles unpacked at that
  // chain index.
  uint64_t sig = real.empty() ? LeveledRawValues::getSignature(getRawValuesComplex(circuit))
                              : LeveledRawValues::getSignature(real);
  LeveledRawValues::updateHash(sig, chainIndex);
  return sig;
}

} // namespace circuit
} // namespace ulvarix
