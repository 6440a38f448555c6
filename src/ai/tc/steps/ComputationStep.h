#ifndef SRC_AI_TC_STEPS_COMPUTATIONSTEP_H_
#define SRC_AI_TC_STEPS_COMPUTATIONSTEP_H_

namespace ulvarix {

class TensorCircuit;

/// One step of preparing a tensor circuit; constructed, applied once and discarded.
class ComputationStep
{
public:
  virtual ~ComputationStep() = default;
  virtual void apply(TensorCircuit& tc);
  virtual void apply(const TensorCircuit& tc);
};

/// Removes the plain weights (and other clear-text secrets of the nodes) from a circuit.
class StepClearConfidentialInfo : public ComputationStep
{
public:
  using ComputationStep::apply;
  void apply(TensorCircuit& tc) override;
};

} // namespace ulvarix

#endif /* SRC_AI_TC_STEPS_COMPUTATIONSTEP_H_ */
