/*
 * Makes scale factors agree across a circuit: along each edge, and between the two inputs of nodes
 * that need them equal. Construction does all the work, changing the nodes in place. Edges are
 * settled first, and again after each change to a node's input, because one new scale can upset
 * its neighbors.
 */
#include "ai/tc/steps/StepScaleHandling.h"

#include <iostream>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetNonSequentialArchAnalyzer.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/UlvarixTimer.h"

using namespace std;

namespace ulvarix {

namespace {
// Scales closer than this count as equal, so rounding differences do not trigger further changes.
constexpr double EPS = 1e-10;
}

StepScaleHandling::StepScaleHandling(TensorCircuit& tc) : tc(tc)
{
  UlvarixTimer timer("StepScaleHandling");
  // Must be filled before the input scales are equalized, which looks up there whether each input
  // may change.
  safeToChange = NeuralNetNonSequentialArchAnalyzer(tc).getSafeToChange();
  makeNeighborsScalesEqual();
  makeMultipleInputsScalesEqual();
}

int StepScaleHandling::verbosity() const
{
  // A circuit that no network owns prints nothing.
  return tc.neuralNetConfig == nullptr ? 0 : tc.neuralNetConfig->verbosity;
}

// Sweeps over all edges until a full pass changes nothing, since setting a scale on one side of a
// node may alter its other side.
void StepScaleHandling::makeNeighborsScalesEqual()
{
  bool changed = true;
  while (changed) {
    changed = false;
    for (int i = 0; i < tc.getNumNodes(); ++i) {
      TcNode& node = tc.getNode(i);
      vector<int> inbound = tc.graph.getInboundNodes(i);
      for (size_t j = 0; j < inbound.size(); ++j) {
        TcNode& p = tc.getNode(inbound[j]);
        double c = p.outputMetadata.scale;
        double s = node.inputScaleFactors.at(j);
        bool pairChanged = false;
        // The larger scale gives way to the smaller: an output scale of 2 feeding an input scale
        // of 0.5 makes the producer take 0.5. Both values are copies, so the message below prints
        // them as they were before the change.
        if (MathUtils::isLess(c, s, EPS)) {
          node.setInputScaleFactor(c, static_cast<int>(j));
          pairChanged = true;
        } else if (MathUtils::isLess(s, c, EPS)) {
          p.setOutputScaleFactor(s);
          pairChanged = true;
        }
        const vector<double>& a = node.inputPerFeatureScaleFactors;
        const vector<double>& b = p.outputPerFeatureScaleFactors;
        // Per-feature factors known on one side of the edge are passed to the side that has none.
        // If both have them, they must match exactly, as neither side is then adjusted.
        if (a.empty() && !b.empty()) {
          node.updatePerFeatureScaleFactors(b, true);
          pairChanged = true;
        } else if (!a.empty() && b.empty()) {
          p.updatePerFeatureScaleFactors(a, false);
          pairChanged = true;
        } else if (!a.empty()) {
          const vector<double>& inPerFeatureScales = a;
          const vector<double>& outPerFeatureScales = b;
          always_assert(inPerFeatureScales == outPerFeatureScales);
        }
        if (pairChanged) {
          changed = true;
          if (verbosity() > 2)
            cout << "Made output scale of node " << p.index << " (" << c
                 << ") equal input scale of the following node " << i << " (" << s << ")" << endl;
        }
      }
    }
  }
}

void StepScaleHandling::makeMultipleInputsScalesEqual()
{
  if (verbosity() > 2)
    cout << "Making multiple inputs scales equal" << endl;
  vector<int> order = tc.graph.getTopologicalOrder();
  bool changed = !order.empty();
  while (changed) {
    changed = false;
    for (int a : order) {
      TcNode& node = tc.getNode(a);
      vector<double> inputsScales = node.inputScaleFactors;
      if (inputsScales.size() < 2)
        continue;
      always_assert(inputsScales.size() == 2);
      // A product can take inputs of different scales, whereas other two-input nodes need them
      // equal.
      if (node.isMultiplicativeBinaryOp() || MathUtils::isEqual(inputsScales[0], inputsScales[1], EPS))
        continue;
      // Picks the input with the larger scale, which is lowered to the other: scales {1, 4} give d
      // = 1, and input 1 is set to 1.
      int d = MathUtils::isLess(inputsScales[0], inputsScales[1], EPS) ? 1 : 0;
      bool safe = d == 0 ? safeToChange.at(a).first : safeToChange.at(a).second;
      // An input that may not change is left unequal and does not count as a change, so it cannot
      // keep the loop running.
      if (!safe)
        continue;
      if (verbosity() > 2)
        cout << "Making inputs scale factors of layer " << a << " equal" << endl;
      node.setInputScaleFactor(inputsScales[1 - d], d);
      makeNeighborsScalesEqual();
      changed = true;
    }
  }
  if (verbosity() >= 3) {
    cout << "Done making multiple inputs scales equal" << endl;
    for (int b : order) {
      printScales(b);
      cout << "Chain index at end of node " << b << ": " << tc.getNode(b).outputMetadata.chainIndex << endl;
    }
  }
}

void StepScaleHandling::printScales(int a) const
{
  const TcNode& node = tc.getNode(a);
  cout << "Layer " << a << ", inputs scale factors:";
  for (size_t i = 0; i < node.inputScaleFactors.size(); ++i)
    cout << " " << i << ": " << node.inputScaleFactors[i];
  cout << ", output scale factor: " << node.outputMetadata.scale << endl;
}

} // namespace ulvarix
