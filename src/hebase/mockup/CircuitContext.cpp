/*
 * Implements a context whose objects record a circuit rather than run a scheme. The factory
 * methods hand out mockup ciphertexts, plaintexts and encoders bound to this context, and
 * ciphertext operations come back through the log methods, which add nodes to the one circuit
 * member. Slot count and top chain index are read from the stored requirement, so init or imitate
 * has to come before use. Labels and tensors can be attached to the circuit, and flush then fills
 * its groups and builds its edges.
 */
#include "hebase/mockup/CircuitContext.h"

#include <ostream>
#include <stdexcept>

#include "circuit/OperationNodes.h"
#include "circuit/SpecialNodes.h"
#include "circuit/TensorRepository.h"
#include "hebase/CTile.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitEncoder.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/bootstrap/mockup/CircuitBootstrapEvaluator.h"

using namespace std;

namespace ulvarix {

using namespace circuit;

namespace {

// With automatic chain index management set, CircuitCiphertext skips its comparison of operand
// chain indexes. imitate later replaces this whole set of traits by another context's.
void setCircuitTraits(HeTraits& traits)
{
  traits.supports_bootstrap_utils = true;
  traits.automatically_manages_chain_indices = true;
  traits.requiresChainIndexAlignment = true;
  traits.supports_explicit_chain_indices = true;
  traits.supports_complex_numbers = true;
  traits.isCircuit = true;
  traits.supportsBootstrapReal = true;
}

} // namespace

CircuitContext::CircuitContext() { setCircuitTraits(traits); }

CircuitContext::~CircuitContext() = default;

void CircuitContext::saveImpl(ostream& out, const PublicFunctions& publicFunctions) const
{
  HeContext::saveImpl(out, publicFunctions);
}

void CircuitContext::loadImpl(istream& in)
{
  HeContext::loadImpl(in);
}

// An infeasible requirement is refused before anything is stored. A bootstrappable one must also
// name a targetChainIndex other than -1, since getChainIndexAfterBootstrapping returns that value
// as it stands.
void CircuitContext::init(const HeConfigRequirement& req)
{
  if (!isConfigRequirementFeasible(req))
    throw invalid_argument("Given configuration requirement is not feasible");
  HeContext::init(req);
  circuit.setHeConfigRequirement(req);
  if (req.bootstrappable) {
    initBootstrap();
    if (!req.bootstrapConfig.has_value() || req.bootstrapConfig->targetChainIndex == -1)
      throw runtime_error("targetChainIndex must be specified");
  }
}

// Only security level 0 is accepted; no other field of the requirement is looked at here.
bool CircuitContext::isConfigRequirementFeasible(const HeConfigRequirement& req) const
{
  return req.securityLevel == 0;
}

// Takes over the other context's traits, requirement and default device, so that a circuit is
// recorded under the same rules.
void CircuitContext::imitate(const HeContext& other)
{
  traits = other.getTraits();
  // The copied traits may describe a context that is not a circuit, so the flag is set again.
  traits.isCircuit = true;
  HeConfigRequirement req = other.getHeConfigRequirement();
  // init refuses any other level, whatever the imitated context uses.
  req.securityLevel = 0;
  init(req);
  setDefaultDevice(other.getDefaultDevice().first, other.getDefaultDevice().second, false);
}

// Only the shape of other is read, not its values. The result is an encryption of ones in that
// shape, encoded through the context of res.
void CircuitContext::imitate(CTileTensor& res, const CTileTensor& other)
{
  TTShape shape = other.getShape();
  TTEncoder enc(res.getHeContext(), NONE);
  vector<int> sizes = shape.getOriginalSizes(false);
  DoubleTensor ones(sizes);
  ones.init(sizes, 1.0);
  enc.encodeEncrypt(res, shape, ones, -1);
}

shared_ptr<AbstractCiphertext> CircuitContext::createAbstractCipher() const
{
  return make_shared<CircuitCiphertext>(*this);
}

shared_ptr<AbstractPlaintext> CircuitContext::createAbstractPlain() const
{
  return make_shared<CircuitPlaintext>(*this);
}

shared_ptr<AbstractEncoder> CircuitContext::getEncoder() const { return make_shared<CircuitEncoder>(*this); }

shared_ptr<AbstractBootstrapEvaluator> CircuitContext::createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const
{
  return make_shared<CircuitBootstrapEvaluator>(*this, config);
}

int CircuitContext::slotCount() const { return heConfigRequirement.numSlots; }

// The top index equals the multiplication depth: a depth of 10 leaves ten operations that each
// lower the index by one before it reaches 0.
int CircuitContext::getTopChainIndex() const { return heConfigRequirement.multiplicationDepth; }

void CircuitContext::printSignature(ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << "Slots = " << slotCount() << endl;
}

// Returns a copy, so changing the result does not alter the context. setModulusChain copies as
// well and needs a non-null pointer.
shared_ptr<vector<uint64_t>> CircuitContext::getModulusChain() const
{
  return make_shared<vector<uint64_t>>(modulusChain);
}

void CircuitContext::setModulusChain(const shared_ptr<vector<uint64_t>>& chain) { modulusChain = *chain; }

// The number is twice the slot count: 8192 slots end the signature in "_DEG16384".
string CircuitContext::getSignature() const { return getSchemeName() + "_DEG" + to_string(2 * slotCount()); }

// Gives a new context without this one's configuration or circuit; the caller has to initialise
// it.
shared_ptr<HeContext> CircuitContext::clone() const { return make_shared<CircuitContext>(); }

int CircuitContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return heConfigRequirement.bootstrapConfig.value().targetChainIndex;
}

// A configured -1 means that no minimum was given and is reported as 0.
int CircuitContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  int v = heConfigRequirement.bootstrapConfig.value().minChainIndexForBootstrapping;
  return v == -1 ? 0 : v;
}

void CircuitContext::logInputNode(const CircuitCiphertext& c) const { circuit.addInputNode(c); }

// Plaintext nodes are refused because adding them here would skip the input node that
// logPlaintextOperator creates for the plaintext.
void CircuitContext::logOperator(shared_ptr<Node> node) const
{
  if (node->getNodeKind() == KIND_BINARY_PTXT)
    throw runtime_error("logOperator: Adding a plaintext node.");
  circuit.addNode(node);
}

// Adds the operation and then an input node under the plaintext's id, holding its values, chain
// index and device. That id is the one recordPlain linked as second input. For a plaintext encoded
// with an MTile only the operation is added.
void CircuitContext::logPlaintextOperator(shared_ptr<BinaryPtxtNode> node, const CircuitPlaintext& p) const
{
  circuit.addNode(node);
  if (p.isEncodedWithMTile())
    return;
  auto in = make_shared<InputPtxtNode>(p.getId(), LeveledRawValues(p.getRawVals(), p.getChainIndex()));
  in->setChainIndex(p.getChainIndex());
  in->setRecordedDevice(p.getCurrentDevice());
  circuit.addNode(in);
}

// Gives each output of one operation its own node. For node 6 with outputIds 7 and 8, selector 7
// gets index 0 and selector 8 index 1, both with input 6. The node must already have its id, chain
// index and device, because the selectors copy them.
void CircuitContext::logMultiOutputsOperator(shared_ptr<Node> node, const vector<uint64_t>& outputIds) const
{
  circuit.addNode(node);
  for (size_t i = 0; i < outputIds.size(); ++i) {
    auto sel = make_shared<SelectorNode>(outputIds[i], static_cast<int>(i));
    sel->addInputId(node->getId());
    sel->setChainIndex(node->getChainIndex());
    sel->setRecordedDevice(node->getRecordedDevice());
    circuit.addNode(sel);
  }
}

void CircuitContext::addToTensorRepository(int32_t tensorId, const DoubleTensor& tensor, const TTShape& shape) const
{
  circuit.getTensorRepository()->add(tensorId, tensor, shape);
}

void CircuitContext::addToTensorRepository(int32_t tensorId, const ComplexTensor& tensor, const TTShape& shape) const
{
  circuit.getTensorRepository()->add(tensorId, tensor, shape);
}

// Attaches the label to the node the tile stands for now; operations recorded on the tile
// afterwards move it to other nodes. A tile of another context is refused, since its id counts in
// a different circuit and could name an unrelated node here.
void CircuitContext::labelCtxt(const CTile& tile, const string& label) const
{
  const CircuitCiphertext& c = dynamic_cast<const CircuitCiphertext&>(tile.getImpl());
  const CircuitContext& ctx = dynamic_cast<const CircuitContext&>(c.getHeContext());
  if (&ctx != this)
    throw runtime_error("Can't label a CTile of a different context");
  circuit.setLabelCtxt(label, c.getId());
}

// Stores the shape under the label, then labels each used tile with a name derived from the label
// and its flat index.
void CircuitContext::labelCtxt(const CTileTensor& tensor, const string& label) const
{
  circuit.setTensorMetadata(label, tensor.getShape());
  int n = tensor.getShape().getNumUsedTiles();
  for (int i = 0; i < n; ++i)
    labelCtxt(tensor.getTileByFlatIndex(i), Circuit::getTileTensorTileLabel(label, i));
}

// To be called after recording. The node maps are united before the groups are filled from them,
// and edges that the circuit reports as built are not built again.
void CircuitContext::flush()
{
  circuit.uniteNodeMaps();
  circuit.populateNodesToGroups();
  circuit.populateGroupsToNodes();
  if (!circuit.areEdgesBuilt())
    circuit.buildEdges();
}

} // namespace ulvarix
