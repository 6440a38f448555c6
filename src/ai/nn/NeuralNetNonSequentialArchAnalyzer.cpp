#include "ai/nn/NeuralNetNonSequentialArchAnalyzer.h"

#include <set>

#include "ai/tc/TensorCircuit.h"

using namespace std;

namespace ulvarix {

int NeuralNetNonSequentialArchAnalyzer::findScaleSource(int from) const
{
  int n = from;
  while (true) {
    const TcNode& node = tc.getNode(n);
    if (node.isOutputScaleIndependentOfInputScale())
      return n;
    vector<int> ins = tc.graph.getInboundNodes(n);
    if (ins.size() != 1)
      return -1;
    n = ins[0];
  }
}

vector<pair<bool, bool>> NeuralNetNonSequentialArchAnalyzer::getSafeToChange() const
{
  vector<pair<bool, bool>> res(tc.getNumNodes(), {false, false});
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const TcNode& node = tc.getNode(i);
    vector<int> ins = tc.graph.getInboundNodes(i);
    if (ins.size() != 2 || node.isMultiplicativeBinaryOp())
      continue;
    bool safe[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
      int source = findScaleSource(ins[k]);
      if (source < 0)
        continue;
      // Lowering the source's output scale must not reach the other input.
      set<int> reached = tc.graph.getReachableNodes(source, true, false);
      safe[k] = reached.count(ins[1 - k]) == 0;
    }
    res[i] = {safe[0], safe[1]};
  }
  return res;
}

} // namespace ulvarix
