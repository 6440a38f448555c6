/*
 * Finds runs of element-wise nodes that start at polynomial activations, and tags the start and
 * end of the large ones so that ActivationLayer can change the packing there. The walk in run
 * records a group number per node in nodeGroups, computeSinks then looks for members that feed
 * nodes outside their group, and markTags writes the tags into the circuit's nodes. Sinks can be
 * judged only after the whole walk, because consumers come later than their inputs in topological
 * order.
 */
#include "ai/nn/TransformerCircuitSemantics.h"

#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "ai/tc/nodes/UnaryOpNodes.h"
#include "hebase/utils/Assert.h"

using namespace std;

namespace ulvarix {

namespace {

// Groups larger than this are worth a change of packing.
const size_t MIN_TAGGED_GROUP_SIZE = 21;
const size_t MAX_PRINTED_GROUPS = 10;

} // namespace

// A node qualifies when its output keeps the shape of its input. Polynomials pass without a shape
// check, and node types not handled here are refused.
bool TransformerCircuitSemantics::isElementwise(int index, const TcNode& node) const
{
  if (dynamic_cast<const PolyNode*>(&node) != nullptr)
    return true;
  vector<int> parents = tc->graph.getInboundNodes(index);
  if (dynamic_cast<const ElementwiseBroadcastingUnaryNode*>(&node) != nullptr) {
    always_assert(parents.size() == 1);
    const vector<int>& p = tc->getNode(parents[0]).outputShape.getDimSizes();
    const vector<int>& w = node.getPlainWeightShapes().at(0);
    if (w.size() > p.size())
      return false;
    // Shapes are aligned at their last dimensions, as in broadcasting. A weight of {1, 8} against
    // a parent of {4, 16, 8} gives offset 1 and passes, since 1 <= 16 and 8 <= 8. A weight of {16,
    // 8} against {4, 1, 8} fails at 16 > 1, because it would enlarge the output.
    size_t offset = p.size() - w.size();
    for (size_t k = 0; k < w.size(); ++k)
      if (w[k] > p[offset + k])
        return false;
    return true;
  }
  if (dynamic_cast<const ElementwiseBroadcastingBinaryNode*>(&node) != nullptr) {
    always_assert(parents.size() == 2);
    return tc->getNode(parents[0]).outputShape.getDimSizes() == tc->getNode(parents[1]).outputShape.getDimSizes();
  }
  if (const auto* reshape = dynamic_cast<const ReshapeNode*>(&node)) {
    always_assert(parents.size() == 1);
    return reshape->newShape.getDimSizes() == tc->getNode(parents[0]).outputShape.getDimSizes();
  }
  return false;
}

void TransformerCircuitSemantics::run()
{
  vector<int> order = tc->graph.getTopologicalOrder();
  nodeGroups.assign(tc->getNumNodes(), -1);
  rootInputGroups.assign(tc->getNumNodes(), -1);
  vector<Group> groups;
  for (int b : order) {
    const TcNode& node = tc->getNode(b);
    if (!isElementwise(b, node))
      continue;
    vector<int> inputs = tc->graph.getInboundNodes(b);
    // Equal group numbers collapse into one entry, and an ungrouped input adds -1. Inputs from
    // groups 3 and 3 let the node join group 3, while 3 and -1, or 3 and 4, do not.
    set<int> inputGroups;
    for (int in : inputs)
      inputGroups.insert(nodeGroups[in]);
    if (inputGroups.size() == 1 && *inputGroups.begin() != -1) {
      int g = *inputGroups.begin();
      nodeGroups[b] = g;
      groups[g].members.push_back(b);
    } else if (dynamic_cast<const PolyNode*>(&node) != nullptr) {
      always_assert(inputs.size() == 1);
      int p = inputs[0];
      // Activations that read the same input share one group as several roots, so a later node
      // that combines their results sees a single group and can join it.
      if (rootInputGroups[p] == -1) {
        Group g;
        g.roots = {b};
        g.members = {b};
        // The id must equal the group's position in the vector, since nodeGroups values are used
        // as indexes into it.
        g.id = static_cast<int>(groups.size());
        groups.push_back(g);
        nodeGroups[b] = rootInputGroups[p] = g.id;
      } else {
        int g = rootInputGroups[p];
        groups[g].roots.push_back(b);
        groups[g].members.push_back(b);
        nodeGroups[b] = g;
      }
    }
  }
  for (Group& g : groups)
    computeSinks(g);
  markTags(groups);
  if (verbosity > 1) {
    cout << groups.size() << " Groups:" << endl;
    for (size_t i = 0; i < groups.size() && i < MAX_PRINTED_GROUPS; ++i)
      printGroup(groups[i]);
    cout << groups.size() << " Groups:" << endl;
  }
}

void TransformerCircuitSemantics::computeSinks(Group& group) const
{
  group.sinks.clear();
  group.isolatedSinks = true;
  for (int m : group.members) {
    int outside = 0, inside = 0;
    for (int c : tc->graph.getOutboundNodes(m))
      (nodeGroups[c] != group.id ? outside : inside)++;
    if (outside > 0) {
      group.sinks.push_back(m);
      // This member feeds both sides, so a change of packing at its output would also reach the
      // consumer still inside the group.
      if (inside > 0)
        group.isolatedSinks = false;
    }
  }
}

void TransformerCircuitSemantics::markTags(const vector<Group>& groups)
{
  int taggedGroups = 0, taggedMembers = 0, skippedGroups = 0;
  for (const Group& g : groups) {
    // A group of 20 members is passed over and not counted as skipped, while one of 21 goes on to
    // the sink check.
    if (g.members.size() < MIN_TAGGED_GROUP_SIZE)
      continue;
    if (!g.isolatedSinks) {
      ++skippedGroups;
      continue;
    }
    for (int r : g.roots)
      tc->getNode(r).tags.insert(TAG_LARGE_ACTIVATION_ROOT);
    taggedMembers += static_cast<int>(g.members.size());
    ++taggedGroups;
    for (int s : g.sinks)
      tc->getNode(s).tags.insert(TAG_LARGE_ACTIVATION_END);
  }
  if (verbosity > 0) {
    ostringstream os;
    os << "Tensor circuit semantics tagged " << taggedGroups << " groups";
    if (taggedGroups == 0)
      os << ".";
    else
      os << ", " << static_cast<double>(taggedMembers) / taggedGroups << " members per group.";
    os << " Skipped " << skippedGroups << " groups" << endl;
    cout << os.str();
  }
}

void TransformerCircuitSemantics::printGroup(const Group& group) const
{
  cout << "Group: " << group.members.size() << " members" << endl;
  cout << "\tIsolated-sinks=" << (group.isolatedSinks ? "true" : "false") << endl;
  for (int r : group.roots) {
    cout << "\tRoot: " << r << " " << tc->getNode(r).name << endl;
    for (int p : tc->graph.getInboundNodes(r))
      cout << "\t\tParent: " << p << " " << tc->getNode(p).name << endl;
  }
  for (int m : group.members)
    for (int c : tc->graph.getOutboundNodes(m))
      if (nodeGroups[c] != group.id) {
        cout << "\tConsumer " << c << " " << tc->getNode(c).name << endl;
        cout << "\t\tOf: " << m << " " << tc->getNode(m).name << endl;
      }
}

// Takes the first run of digits, so "layer12_head3" gives 12. A number too large for int makes
// stoi throw out_of_range.
int TransformerCircuitSemantics::extractNumberFromLayerName(const string& name)
{
  smatch match;
  if (!regex_search(name, match, regex("(\\d+)")))
    throw runtime_error("Cannot find number in layer name: " + name);
  return stoi(match[1].str());
}

} // namespace ulvarix
