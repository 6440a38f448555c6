/*
 * Works out, for additive nodes with two inputs, which input's scale can be changed without
 * disturbing the other. It walks up from an input to the node that sets its scale, then down to
 * collect what such a change reaches; the input is changeable if the other one is not among those
 * nodes. The work is done in the constructor, and getSafeToChange hands out the stored result.
 */
#include "ai/nn/NeuralNetNonSequentialArchAnalyzer.h"

#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"

using namespace std;

namespace ulvarix {

NeuralNetNonSequentialArchAnalyzer::NeuralNetNonSequentialArchAnalyzer(const TensorCircuit& tc) : tc(tc)
{
  // The indicators come first, since both walks read them.
  initScaleIndependentIndicators();
  calcIsSafeToChangeMultipleInputsScales();
}

void NeuralNetNonSequentialArchAnalyzer::initScaleIndependentIndicators()
{
  isOutputScaleIndependentOfInputScale.clear();
  for (int i = 0; i < tc.getNumNodes(); ++i)
    isOutputScaleIndependentOfInputScale.push_back(tc.getNode(i).isOutputScaleIndependentOfInputScale());
}

int NeuralNetNonSequentialArchAnalyzer::getFirstOutputScaleIndependentOfInputScaleNode(int node) const
{
  int v = node;
  while (!isOutputScaleIndependentOfInputScale.at(v)) {
    vector<int> ins = tc.graph.getInboundNodes(v);
    if (ins.size() != 1)
      return -1;
    v = ins[0];
  }
  return v;
}

set<int> NeuralNetNonSequentialArchAnalyzer::getOutputScaleAffectedNodes(int node, int stopNode) const
{
  always_assert(isOutputScaleIndependentOfInputScale[node]);
  set<int> affected = {node};
  set<int> frontier = {node};
  while (!frontier.empty()) {
    set<int> next;
    for (int r : frontier)
      for (int s : tc.graph.getOutboundNodes(r)) {
        if (!isOutputScaleIndependentOfInputScale.at(s))
          next.insert(s);
        vector<int> ins = tc.graph.getInboundNodes(s);
        if (s == stopNode || ins.size() != 2)
          continue;
        // Equalising the inputs of s would re-scale its other branch at that branch's source.
        if (r == ins[0] && safeToChange.at(s).second)
          next.insert(getFirstOutputScaleIndependentOfInputScaleNode(ins[1]));
        if (r == ins[1] && safeToChange.at(s).first)
          next.insert(getFirstOutputScaleIndependentOfInputScaleNode(ins[0]));
      }
    // A branch with no source of its own gives -1, which is not a node.
    next.erase(-1);
    frontier.clear();
    for (int n : next)
      if (affected.insert(n).second)
        frontier.insert(n);
  }
  return affected;
}

void NeuralNetNonSequentialArchAnalyzer::calcIsSafeToChangeMultipleInputsScales()
{
  safeToChange.assign(tc.getNumNodes(), {false, false});
  // Topological order matters: the downward walk reads the safeToChange entries of earlier
  // additive nodes, and entries not yet filled read as false.
  for (int c : tc.graph.getTopologicalOrder()) {
    vector<int> inboundNodes = tc.graph.getInboundNodes(c);
    if (inboundNodes.size() <= 1)
      continue;
    always_assert(inboundNodes.size() == 2);
    if (tc.getNode(c).isMultiplicativeBinaryOp())
      continue;
    int a = inboundNodes[0], b = inboundNodes[1];
    // For c = x + f(x), where x sets its own scale and f passes it on, both sources are x and a
    // change there reaches both inputs, so the pair is (false, false).
    int h = getFirstOutputScaleIndependentOfInputScaleNode(a);
    bool first = h != -1 && getOutputScaleAffectedNodes(h, c).count(b) == 0;
    int k = getFirstOutputScaleIndependentOfInputScaleNode(b);
    bool second = k != -1 && getOutputScaleAffectedNodes(k, c).count(a) == 0;
    safeToChange[c] = {first, second};
  }
}

} // namespace ulvarix
