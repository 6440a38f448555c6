/*
 * Builds, copies, rewrites, checks and stores a neural network held in two parallel forms: a graph
 * of integer ids and a vector of nodes that point at each other. The graph is the authority:
 * copying, loading and the two rewriting passes settle the graph and node list first, then call
 * connectNodesByGraph to derive indexes and pointers from them. Flags record which preparation has
 * been done, and operations can demand or forbid them by name.
 */
#include "ai/tc/TensorCircuit.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "ai/tc/nodes/ReduceNodes.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

const string TensorCircuit::FLAG_INIT_ARCH = "init_arch";
const string TensorCircuit::FLAG_PLAIN_WEIGHTS = "plain_weights";
const string TensorCircuit::FLAG_CONFIDENTIAL_INFO_CLEARED = "confidential_info_cleared";

TensorCircuit::TensorCircuit(const TensorCircuitConfig& config) : config(config) {}

// Copies the graph and settings, then clones the nodes and relinks them, so that the pointers
// between nodes lead into this circuit and not into the source. The HE context is shared by
// pointer. The plain-weights flag is dropped because the nodes come from cloneWithoutWeights;
// copyPlainWeights can bring the weights over and set it again.
TensorCircuit::TensorCircuit(const TensorCircuit& other)
    : SaveableBasic(other), heContext(other.heContext), graph(other.graph), config(other.config),
      flags(other.flags)
{
  flags.erase(FLAG_PLAIN_WEIGHTS);
  replaceNodesByClones(other.nodes);
  connectNodesByGraph();
}

TensorCircuit& TensorCircuit::operator=(const TensorCircuit& other)
{
  // Self-assignment skips the cloning, which would otherwise strip this circuit of its own weights
  // and flag. The relinking below still runs, and then only rebuilds the same links.
  if (this != &other) {
    heContext = other.heContext;
    graph = other.graph;
    config = other.config;
    flags = other.flags;
    flags.erase(FLAG_PLAIN_WEIGHTS);
    replaceNodesByClones(other.nodes);
  }
  connectNodesByGraph();
  return *this;
}

void TensorCircuit::replaceNodesByClones(const vector<shared_ptr<TcNode>>& source)
{
  // Clones are gathered in a local vector, so the current nodes stay in place if a clone throws.
  // The caller must run connectNodesByGraph afterwards to set indexes and links.
  vector<shared_ptr<TcNode>> clones;
  for (const shared_ptr<TcNode>& n : source) {
    clones.push_back(n->cloneWithoutWeights());
    clones.back()->tensorCircuit = this;
  }
  nodes = move(clones);
}

// Fills this circuit with the weights of one that has the same structure. Nodes are paired by
// position and weights by index, so node count, weight count and each weight shape must agree. The
// flag is set only after the last weight, so a mismatch halfway does not mark the circuit as
// filled.
void TensorCircuit::copyPlainWeights(const TensorCircuit& other)
{
  always_assert(getNumNodes() == other.getNumNodes());
  other.assertHasFlags({FLAG_PLAIN_WEIGHTS}, "copying plain weights");
  for (int i = 0; i < getNumNodes(); ++i) {
    TcNode& dst = getNode(i);
    const TcNode& src = other.getNode(i);
    always_assert(dst.getWeightNames().size() == src.getWeightNames().size());
    for (size_t j = 0; j < src.getWeightNames().size(); ++j) {
      always_assert(dst.getPlainWeightShapes().at(j) == src.getPlainWeightShapes().at(j));
      dst.setPlainWeight(static_cast<int>(j), src.getPlainWeights().at(j));
    }
  }
  setFlags({FLAG_PLAIN_WEIGHTS});
}

int TensorCircuit::getNumNodes(NodeType type) const
{
  return getNumNodes(set<NodeType>{type});
}

int TensorCircuit::getNumNodes(const set<NodeType>& types) const
{
  int res = 0;
  for (const shared_ptr<TcNode>& n : nodes)
    if (types.count(n->getType()) > 0)
      ++res;
  return res;
}

int TensorCircuit::getNumParameters() const
{
  int res = 0;
  for (const shared_ptr<TcNode>& n : nodes)
    res += n->getNumParameters();
  return res;
}

// Creates a node whose index is the new graph id. It must be in the node list before the loop
// runs, since linking looks up both ends by position. Inputs are identified by their index alone,
// so they have to be nodes of this circuit; their order becomes the order of the new node's input
// pointers.
shared_ptr<TcNode> TensorCircuit::addNode(NodeType type, const vector<shared_ptr<const TcNode>>& inputs)
{
  int id = graph.addNode();
  shared_ptr<TcNode> node = TcNode::constructByType(type);
  node->tensorCircuit = this;
  node->index = id;
  nodes.push_back(node);
  for (const shared_ptr<const TcNode>& in : inputs) {
    connectNodesInternalPointers(in->index, id);
    graph.addEdge(in->index, id);
  }
  return node;
}

void TensorCircuit::connectNodes(int from, int to)
{
  connectNodesInternalPointers(from, to);
  graph.addEdge(from, to);
}

// Links two nodes in both directions without touching the graph. Use connectNodes to change both
// forms together; this half alone serves connectNodesByGraph, where the edge already exists.
void TensorCircuit::connectNodesInternalPointers(int from, int to)
{
  TcNode& src = *nodes.at(from);
  TcNode& dst = *nodes.at(to);
  src.outputNodes.push_back(&dst);
  dst.inputNodes.push_back(&src);
}

void TensorCircuit::connectNodesByGraph()
{
  // Every node is cleared before any link is made, because a link writes to both of its ends and a
  // later clear would wipe it out. Indexes are reset here too, since the second loop queries the
  // graph by index.
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i]->inputNodes.clear();
    nodes[i]->outputNodes.clear();
    nodes[i]->index = static_cast<int>(i);
  }
  for (const shared_ptr<TcNode>& p : nodes)
    for (int r : graph.getInboundNodes(p->index))
      connectNodesInternalPointers(r, p->index);
}

void TensorCircuit::removeNode(int i)
{
  const TcNode& node = *nodes.at(i);
  if (i != getNumNodes() - 1 || !node.inputNodes.empty() || !node.outputNodes.empty())
    throw runtime_error("not supported yet");
  nodes.pop_back();
}

// Relies on the input node coming first in topological order; an empty circuit makes at() throw.
int TensorCircuit::getInputNodeIndex() const { return graph.getTopologicalOrder().at(0); }

vector<int> TensorCircuit::getNodesFedByInput() const { return graph.getOutboundNodes(getInputNodeIndex()); }

// Prefers a convolution or average pooling among the nodes the input feeds directly, taking the
// first in graph order. If there is none, the node second in topological order is the answer.
int TensorCircuit::getLeadingFirstNodeIndex() const
{
  vector<int> fedByInput = getNodesFedByInput();
  always_assert(!fedByInput.empty());
  for (int n : fedByInput) {
    NodeType t = nodes.at(n)->getType();
    if (t == CONV_2D_NODE || t == NODE_AVERAGE_POOLING)
      return n;
  }
  return graph.getTopologicalOrder().at(1);
}

int TensorCircuit::getLastNodeIndex() const { return graph.getTopologicalOrder().back(); }

// The layout is read from the output shape of node 0, so that shape must already be initialized.
bool TensorCircuit::getChannelsLast() const
{
  always_assert(!nodes.empty());
  return nodes.at(0)->outputShape.getChannelsLast();
}

// Merges a slice into the slice that feeds it, so a chain collapses into one node. Neighbours are
// looked up in the graph alone, because node indexes and pointers are out of date from the first
// removal until the final relinking.
void TensorCircuit::aggregateSliceNodes()
{
  for (int i = 0; i < getNumNodes();) {
    if (nodes[i]->getType() != NODE_SLICE) {
      ++i;
      continue;
    }
    always_assert(graph.getInboundNodes(i).size() == 1);
    int p = graph.getInboundNodes(i).at(0);
    // The parent may only absorb this slice if nobody else consumes it; another consumer would
    // suddenly receive the narrower range.
    if (graph.getOutboundNodes(p).size() != 1 || nodes.at(p)->getType() != NODE_SLICE) {
      ++i;
      continue;
    }
    SliceNode& second = dynamic_cast<SliceNode&>(*nodes[i]);
    SliceNode& first = dynamic_cast<SliceNode&>(*nodes[p]);
    for (size_t j = 0; j < second.axes.size(); ++j) {
      int a = second.axes[j];
      auto it = find(first.axes.begin(), first.axes.end(), a);
      if (it != first.axes.end()) {
        size_t k = it - first.axes.begin();
        // The second range counts from the start of the first, so the old start is added to both
        // bounds. It is saved beforehand because starts[k] is overwritten before ends[k] is
        // computed. With a first range of 2 to 10 and a second of 1 to 4, the merged range is 3 to
        // 6.
        int s0 = first.starts[k];
        first.starts[k] = second.starts[j] + s0;
        first.ends[k] = second.ends[j] + s0;
      } else {
        // An axis the first slice leaves whole needs no shift and is simply added.
        first.axes.push_back(a);
        first.starts.push_back(second.starts[j]);
        first.ends.push_back(second.ends[j]);
      }
    }
    // Bypassing comes before removal, while the node still has its edges. The node list then loses
    // the same position as the graph, and i is not advanced because the following node has moved
    // into its place.
    graph.bypassNode(i);
    graph.removeNode(i);
    nodes.erase(nodes.begin() + i);
  }
  connectNodesByGraph();
}

// Moves each flatten node across neighbouring polynomial nodes, up to a convolution or down to a
// fully connected node. Towards the convolution, conv, polynomial, flatten becomes conv, flatten,
// polynomial. If the walk ends at another type of node, the flatten stays where it is. Only edges
// change, so node positions remain valid.
void TensorCircuit::alignFlattenNodes(bool towardsConvolution)
{
  for (int f = 0; f < getNumNodes(); ++f) {
    if (nodes[f]->getType() != NODE_FLATTEN)
      continue;
    int b = f;
    if (towardsConvolution) {
      // The walk goes on only while the current node has a single consumer, so a polynomial whose
      // result is also used elsewhere stops it and prevents the move.
      while (graph.getOutboundNodes(b).size() == 1) {
        b = graph.getInboundNodes(b).at(0);
        if (nodes.at(b)->getType() != NODE_POLYNOMIAL)
          break;
      }
      if (nodes.at(b)->getType() == CONV_2D_NODE)
        graph.repositionAfter(f, b);
    } else {
      while (graph.getOutboundNodes(b).size() == 1) {
        b = graph.getOutboundNodes(b).at(0);
        if (nodes.at(b)->getType() != NODE_POLYNOMIAL)
          break;
      }
      if (nodes.at(b)->getType() == FULLY_CONNECTED_NODE)
        graph.repositionBefore(f, b);
    }
  }
  connectNodesByGraph();
}

// Checks from the general to the particular: the later per-node comparison needs graph and node
// list to be equally long. It also confirms that the pointers agree with the graph and that each
// node has the number of inputs its type expects.
void TensorCircuit::validateLegalSimpleCircuit() const
{
  always_assert(graph.getNumNodes() == static_cast<int>(nodes.size()));
  if (nodes.empty())
    throw runtime_error("Tensor circuit is empty");
  if (getNumNodes(NODE_INPUT) != 1)
    throw runtime_error("Tensor circuit must contain a single input node");
  if (nodes[0]->getType() != NODE_INPUT)
    throw runtime_error("The first node of the tensor circuit be an input node");
  if (nodes.size() == 1)
    throw runtime_error("Tensor circuit contains an input node only");
  if (!graph.isSingleComponent())
    throw runtime_error("Tensor circuit is not a single component");
  for (int k = 0; k < getNumNodes(); ++k) {
    const TcNode& n = *nodes[k];
    if (n.inputNodes.size() != graph.getInboundNodes(k).size())
      throw runtime_error("Node " + to_string(k) + " inputs mismatches graph");
    if (n.getExpectedNumInputs() != static_cast<int>(n.inputNodes.size()))
      throw runtime_error("Node " + n.getTypeAndNameAsString() + " is expected to have " +
                          to_string(n.getExpectedNumInputs()) + " inputs, " + to_string(n.inputNodes.size()) +
                          " given");
  }
}

void TensorCircuit::setFlags(const vector<string>& names) { flags.insert(names.begin(), names.end()); }

void TensorCircuit::clearFlags(const vector<string>& names)
{
  for (const string& n : names)
    flags.erase(n);
}

bool TensorCircuit::hasFlags(const vector<string>& names) const
{
  for (const string& n : names)
    if (flags.count(n) == 0)
      return false;
  return true;
}

void TensorCircuit::assertHasFlags(const vector<string>& names, const string& operation) const
{
  // All missing names are collected before throwing, so one message reports the complete list.
  vector<string> missing;
  for (const string& n : names)
    if (flags.count(n) == 0)
      missing.push_back(n);
  if (!missing.empty())
    throw runtime_error(operation + ": tensor-circuit is missing required flags " + vectorToString(missing));
}

void TensorCircuit::assertNoFlags(const vector<string>& names, const string& operation) const
{
  vector<string> present;
  for (const string& n : names)
    if (flags.count(n) > 0)
      present.push_back(n);
  if (!present.empty())
    throw runtime_error(operation + ": tensor-circuit has flags not allowed in this operation, " +
                        vectorToString(present));
}

string TensorCircuit::getFlagsAsString() const
{
  return vectorToString(vector<string>(flags.begin(), flags.end()), false, true);
}

const HeContext& TensorCircuit::getHeContext() const
{
  if (heContext == nullptr)
    throw runtime_error("Tensor circuit has uninitialized HE");
  return *heContext;
}

const NeuralNetConfig& TensorCircuit::getNeuralNetConfig() const
{
  if (neuralNetConfig == nullptr)
    throw runtime_error("NeuralNetConfig not set");
  return *neuralNetConfig;
}

void TensorCircuit::runHe(const map<string, shared_ptr<const CTileTensor>>&) const
{
  throw runtime_error("TensorCircuit::runHe not implemented");
}

// Each node is preceded by its type, which load needs to construct the right class before it can
// read the body. The returned size is a difference of stream positions, so the stream must support
// tellp.
streamoff TensorCircuit::save(ostream& out) const
{
  streampos start = out.tellp();
  graph.save(out);
  config.save(out);
  BinIoUtils::writeSizeT(out, nodes.size());
  for (const shared_ptr<TcNode>& n : nodes) {
    BinIoUtils::writeInt32(out, n->getType());
    n->save(out);
  }
  BinIoUtils::writeStringVector(out, vector<string>(flags.begin(), flags.end()));
  return out.tellp() - start;
}

streamoff TensorCircuit::load(istream& in)
{
  streampos start = in.tellg();
  graph.load(in);
  config.load(in);
  uint64_t n = BinIoUtils::readSizeT(in);
  nodes.clear();
  for (uint64_t i = 0; i < n; ++i) {
    NodeType type = BinIoUtils::readEnum(in, NODE_INPUT, NODE_SLICE, "tensor circuit node type");
    shared_ptr<TcNode> node = TcNode::constructByType(type);
    nodes.push_back(node);
    // The back pointer is set before the node reads itself, with the configuration already loaded.
    // Indexes and links follow only once all nodes exist.
    node->tensorCircuit = this;
    node->load(in);
  }
  connectNodesByGraph();
  vector<string> loaded = BinIoUtils::readStringVector(in, 100000, 1024);
  flags = set<string>(loaded.begin(), loaded.end());
  return in.tellg() - start;
}

} // namespace ulvarix
