#ifndef SRC_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H_
#define SRC_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H_

#include <string>
#include <vector>

namespace ulvarix {

class TcNode;
class TensorCircuit;

/// Finds the runs of element-wise operations that follow the polynomial activations of a transformer
/// and tags their boundaries, where the activation layers change their packing.
class TransformerCircuitSemantics
{
public:
  /// On the activations that open a large run: their input comes in the regular layout.
  static constexpr const char* TAG_LARGE_ACTIVATION_ROOT = "tagLargeActivationRoot";
  /// On the nodes that leave a large run: their input comes in the split layout.
  static constexpr const char* TAG_LARGE_ACTIVATION_END = "tagLargeActivationEnd";

  struct Group
  {
    std::vector<int> roots;
    std::vector<int> members;
    std::vector<int> sinks;
    int id = -1;
    bool isolatedSinks = true;
  };

private:
  std::vector<int> nodeGroups;
  std::vector<int> rootInputGroups;
  TensorCircuit* tc;
  int verbosity;

public:
  TransformerCircuitSemantics(TensorCircuit& tc, int verbosity) : tc(&tc), verbosity(verbosity) {}

  void run();
  bool isElementwise(int index, const TcNode& node) const;
  void computeSinks(Group& group) const;
  void markTags(const std::vector<Group>& groups);
  void printGroup(const Group& group) const;
  static int extractNumberFromLayerName(const std::string& name);

  const std::vector<int>& getNodeGroups() const { return nodeGroups; }
};

} // namespace ulvarix

#endif /* SRC_AI_NN_TRANSFORMERCIRCUITSEMANTICS_H_ */
