/*
 * Finds nodes that compute the same thing and keeps one of them. optimize walks the circuit in
 * topological order, gives each supported node a text signature made of its gate, input ids and
 * parameter, and looks it up among those already met. On a match it confirms the duplicate, moves
 * the consumers to the node with the lower execution index and removes the other. A real bootstrap
 * has two outputs, so its selectors are matched and removed as well.
 */
#include "circuit/CircuitOptimizerMergeNodes.h"

#include <iostream>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/OperationNodes.h"
#include "circuit/SpecialNodes.h"
#include "hebase/impl/TimerSection.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

// Gates not listed here get an empty signature and are never merged, among them OUTPUT, READ and
// SELECTOR.
const set<string> SIGNED_GATES = {"MUL", "ADD",    "SUB",       "PMUL",          "PADD",  "PSUB",
                                  "SQ",  "NEG",    "ROTATE",    "BOOTSTRAP",     "BOOTSTRAPREAL", "SET_CI"};

// The consumer of a two-output node that takes the given output; by position when it is no selector.
shared_ptr<Node> outputTaker(const vector<shared_ptr<Node>>& consumers, int output)
{
  for (const auto& c : consumers) {
    auto sel = dynamic_pointer_cast<SelectorNode>(c);
    if (sel != nullptr && sel->getIndex() == output)
      return c;
  }
  return consumers.at(output);
}

void describe(const char* role, const shared_ptr<Node>& n)
{
  cout << role << n->getGateListName() << " (" << n->getId() << ") Execution-Index=" << n->getExecutionIndex()
       << endl;
}

} // namespace

bool CircuitOptimizerMergeNodes::isBootstrapRealNode(shared_ptr<Node> node)
{
  return string(node->getGateListName()) == "BOOTSTRAPREAL";
}

string CircuitOptimizerMergeNodes::getNodeSignature(shared_ptr<Node> node, Circuit& circuit)
{
  string gate = node->getGateListName();
  if (SIGNED_GATES.count(gate) == 0)
    return "";
  string s = gate;
  vector<uint64_t> ids = node->getInputIds();
  vector<shared_ptr<Node>> ins = node->getInputs();
  // The plaintext's content replaces its node id in the signature, so the same ciphertext combined
  // with two separately stored but equal plaintexts gives one signature. An encoded plaintext also
  // has its encode chain index passed into the signature.
  if (usePlaintextSignatures && node->getNodeKind() == KIND_BINARY_PTXT) {
    shared_ptr<Node> second = ins.size() > 1 ? ins[1] : nullptr;
    if (auto p = dynamic_pointer_cast<InputPtxtNode>(second))
      return s + "-" + to_string(ids.at(0)) + "-" + to_string(p->getValues().getSignature());
    auto e = dynamic_pointer_cast<EncodeNode>(second);
    if (e == nullptr)
      throw runtime_error("MergeNodes optimization: Expecting 2nd input node of type InputPtxtNode or EncodeNode for "
                          "PlainOp (like PMUL/PADD/PSUB)");
    if (e->getInputs().empty())
      throw out_of_range("vector");
    auto x = dynamic_pointer_cast<ExtractMTileNode>(e->getInputs()[0]);
    if (x == nullptr)
      throw runtime_error("MergeNodes optimization: Expecting input of EncodeNode of type extractMTileNode");
    return s + "-" + to_string(ids.at(0)) + "-" + to_string(x->getSignature(circuit, e->getEncodeChainIndex()));
  }
  bool reorder = node->isCommutative() ? ins.size() == 2 : (isBootstrapRealNode(node) && ins.size() == 2);
  // Both orders of a pair must give the same text, so MUL(a, b) and MUL(b, a) are sorted by node
  // address. Which comes first does not matter, only that it is the same for both nodes. For a
  // real bootstrap the outputs change places with the inputs, which optimize makes up for later.
  if (reorder && ins[1].get() < ins[0].get())
    swap(ids[0], ids[1]);
  if (auto r = dynamic_pointer_cast<RotateNode>(node))
    return s + "-" + to_string(ids.at(0)) + "-" + to_string(r->getParameter());
  // The parameter has to be part of the text, or lowering node 12 to 3 and to 5 would look equal.
  // Lowering it to 3 gives "SET_CI-12-3".
  if (auto c = dynamic_pointer_cast<SetCINode>(node))
    return s + "-" + to_string(ids.at(0)) + "-" + to_string(c->getParameter());
  for (uint64_t id : ids)
    s += "-" + to_string(id);
  return s;
}

bool CircuitOptimizerMergeNodes::areNodesWithEqualSignaturesActuallyDuplicates(shared_ptr<Node> a, shared_ptr<Node> b,
                                                                               Circuit& circuit)
{
  // For other gates, the signature already holds everything that decides the result. With
  // plaintext signatures on, the content signature is relied on as well; otherwise the checks
  // below compare the actual plaintexts.
  if (usePlaintextSignatures || a->getNodeKind() != KIND_BINARY_PTXT)
    return true;
  if (string(a->getGateListName()) != b->getGateListName() || a->getInputIds().at(0) != b->getInputIds().at(0))
    return false;
  shared_ptr<Node> pa = a->getInputs().at(1);
  shared_ptr<Node> pb = b->getInputs().at(1);
  string g = pa->getGateListName();
  if (g == "SET") {
    auto x = dynamic_pointer_cast<InputPtxtNode>(pa);
    auto y = dynamic_pointer_cast<InputPtxtNode>(pb);
    if (x == nullptr || y == nullptr)
      throw runtime_error("MergeNodes optimization: Expecting 2nd input node of type InputPtxtNode for PlainOp (like "
                          "PMUL/PADD/PSUB) in compared nodes");
    return x->getValues().equals(y->getValues());
  }
  if (g == "ENCODE") {
    shared_ptr<ExtractMTileNode> x, y;
    if (!pa->getInputs().empty())
      x = dynamic_pointer_cast<ExtractMTileNode>(pa->getInputs()[0]);
    if (dynamic_pointer_cast<EncodeNode>(pb) != nullptr && !pb->getInputs().empty())
      y = dynamic_pointer_cast<ExtractMTileNode>(pb->getInputs()[0]);
    // An unexpected kind of plaintext is an error, not a mere difference, so it stops the whole
    // pass.
    if (x == nullptr || y == nullptr)
      throw runtime_error("MergeNodes optimization: Expecting 2nd input node of type ExtractMTileNode for PlainOp "
                          "(like PMUL/PADD/PSUB) in compared nodes");
    return x->getRawValues(circuit) == y->getRawValues(circuit) &&
           x->getRawValuesComplex(circuit) == y->getRawValuesComplex(circuit);
  }
  throw runtime_error(
      "MergeNodes optimization: unexpected plain input type for PlainOp (like PMUL/PADD/PSUB) in compared nodes");
}

void CircuitOptimizerMergeNodes::checkExecutionIndex(const shared_ptr<Node>& q, const shared_ptr<Node>& oldInput,
                                                     const shared_ptr<Node>& newInput)
{
  // Equal indices are allowed, and this matters: a SET_CI added by the chain-index pass carries
  // the execution index of its own consumer.
  if (q->getExecutionIndex() >= newInput->getExecutionIndex())
    return;
  describe("Consumer ", q);
  describe("Old input ", oldInput);
  describe("new input ", newInput);
  throw runtime_error(
      "Connecting consumer to a new input where the consumer has a lower execution than the new input");
}

bool CircuitOptimizerMergeNodes::isSwapBootstrapRealDeadNode(const shared_ptr<Node>& kept,
                                                             const shared_ptr<Node>& removed)
{
  if (!isBootstrapRealNode(kept))
    return false;
  const vector<uint64_t>& k = kept->getInputIds();
  const vector<uint64_t>& r = removed->getInputIds();
  // True if the inputs are crossed, as with kept (3, 8) and removed (8, 3). Output 0 of one node
  // then corresponds to output 1 of the other.
  return k.size() == 2 && r.size() == 2 && k[0] == r[1] && k[1] == r[0];
}

void CircuitOptimizerMergeNodes::removeNode(shared_ptr<Node>& node, Circuit& circuit, int& total,
                                            map<string, int>& perGate)
{
  circuit.removeNode(node);
  ++total;
  // The caller's pointer still holds the node after it has left the circuit, so its gate name can
  // be read.
  ++perGate[node->getGateListName()];
}

void CircuitOptimizerMergeNodes::optimize(Circuit& circuit)
{
  TimerSection timer("CircuitOptimizerMergeNodes::optimize");
  if (!circuit.areEdgesBuilt())
    circuit.buildEdges();
  if (verbosity > 2)
    cout << "Circuit optimization: Merge nodes" << endl;
  map<string, shared_ptr<Node>> bySignature;
  int total = 0;
  map<string, int> perGate;
  // Inputs come before their consumers, so merges carry on downwards. Once node 6 is replaced by
  // its equal 5, a NEG of 6 reached later is signed with 5 and matches the NEG of 5.
  for (auto& n : circuit.getNodesInTopologicalOrder()) {
    string s = getNodeSignature(n, circuit);
    if (s.empty())
      continue;
    auto it = bySignature.find(s);
    if (it == bySignature.end()) {
      bySignature.emplace(s, n);
      continue;
    }
    shared_ptr<Node> e = it->second;
    // The node stays, and the map keeps its earlier entry for this signature.
    if (!areNodesWithEqualSignaturesActuallyDuplicates(e, n, circuit))
      continue;
    shared_ptr<Node> kept = e;
    shared_ptr<Node> removed = n;
    // The node that runs first must survive, or consumers of the other could run before their new
    // input. With indices 12 and 8, the node at 8 is kept, and the map entry is changed so later
    // duplicates are compared with a node still in the circuit.
    if (n->getExecutionIndex() < e->getExecutionIndex()) {
      kept = n;
      removed = e;
      it->second = n;
    }
    if (verbosity > 2)
      cout << "removing node (" << removed->getId() << ") which duplicates (" << kept->getId() << "): " << s << endl;
    if (isBootstrapRealNode(removed)) {
      bool swapped = isSwapBootstrapRealDeadNode(kept, removed);
      vector<shared_ptr<Node>> removedOuts = removed->getConsumers();
      vector<shared_ptr<Node>> keptOuts = kept->getConsumers();
      // Each output is expected to be taken by one consumer, so any other count means the outputs
      // cannot be paired.
      if (removedOuts.size() != 2) {
        cout << "MergeNodes optimization: bootstrapReal node (" << removed->getId() << ") "
             << removed->getGateListName() << " has " << removedOuts.size() << " consumers. Must be 2" << endl;
        throw runtime_error("Number of consumers of bootstrap real node is not 2 ");
      }
      // The kept node must offer the same two outputs.
      if (keptOuts.size() != 2)
        throw runtime_error("Number of consumers of bootstrap real node is not 2 ");
      for (int i = 0; i < 2; ++i) {
        shared_ptr<Node> si = outputTaker(removedOuts, i);
        // With crossed inputs, output 0 of the removed node is replaced by output 1 of the kept
        // one, and 1 by 0.
        shared_ptr<Node> ti = outputTaker(keptOuts, swapped ? 1 - i : i);
        vector<shared_ptr<Node>> qs = si->getConsumers();
        for (const auto& q : qs) {
          Node::replaceInputs(q, si, ti);
          checkExecutionIndex(q, si, ti);
        }
        // Only the selector's consumers have been moved, so it is now unused. If the walk still
        // reaches it, its empty signature makes the loop pass over it.
        removeNode(si, circuit, total, perGate);
      }
      removeNode(removed, circuit, total, perGate);
      continue;
    }
    // Copied before rewiring, so that the loop does not depend on a list that may change under it.
    vector<shared_ptr<Node>> qs = removed->getConsumers();
    for (const auto& q : qs) {
      Node::replaceInputs(q, removed, kept);
      checkExecutionIndex(q, removed, kept);
    }
    removeNode(removed, circuit, total, perGate);
  }
  if (verbosity > 0)
    cout << "Circuit optimization: Merge Nodes - removed " << total << " nodes in total" << endl;
  if (verbosity > 1)
    for (const auto& e : perGate)
      cout << "Circuit optimization: Merge Nodes -     removed " << e.second << " " << e.first << " nodes" << endl;
}

} // namespace circuit
} // namespace ulvarix
