/*
 * Stands in for an encryption back end by recording a circuit instead of doing homomorphic
 * arithmetic. Encoders and plaintexts hold a reference to the context and reach its one circuit
 * through getCircuit, where they draw node ids, while the log methods add the nodes those ids
 * name. Values stay in clear, so the key, security and scale queries are answered with constants
 * or defaults.
 */
#ifndef ULVARIX_HEBASE_MOCKUP_CIRCUITCONTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_CIRCUITCONTEXT_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "circuit/Circuit.h"
#include "hebase/HeContext.h"

namespace ulvarix {

class CTile;
class CTileTensor;
class CircuitCiphertext;
class CircuitPlaintext;
class ComplexTensor;
class DoubleTensor;

namespace circuit {
class BinaryPtxtNode;
}

/// A context that computes nothing: every operation on its ciphertexts becomes a node of its circuit.
class CircuitContext : public HeContext
{
  // Shared by the objects tied to this context: even constructing a CircuitPlaintext changes it,
  // because an id is drawn.
  mutable circuit::Circuit circuit;
  std::vector<uint64_t> modulusChain;

public:
  CircuitContext();
  ~CircuitContext() override;

  /// The circuit being recorded; mutable because recording happens through const ciphertext operations.
  circuit::Circuit& getCircuit() const { return circuit; }

  void imitate(const HeContext& other);
  static void imitate(CTileTensor& res, const CTileTensor& other);
  void labelCtxt(const CTile& tile, const std::string& label) const;
  void labelCtxt(const CTileTensor& tensor, const std::string& label) const;
  void flush();

  // CircuitEncoder::encrypt calls this last, once the ciphertext has its values, level, device and
  // new id.
  void logInputNode(const CircuitCiphertext& c) const;
  // The caller sets the node's ids, chain index and device before passing it in.
  void logOperator(std::shared_ptr<circuit::Node> node) const;
  void logPlaintextOperator(std::shared_ptr<circuit::BinaryPtxtNode> node, const CircuitPlaintext& p) const;
  void logMultiOutputsOperator(std::shared_ptr<circuit::Node> node, const std::vector<uint64_t>& outputIds) const;
  // Runs on each encodeWithMTile call, so the same tensorId arrives again for every further tile
  // of a tensor.
  void addToTensorRepository(int32_t tensorId, const DoubleTensor& tensor, const TTShape& shape) const;
  void addToTensorRepository(int32_t tensorId, const ComplexTensor& tensor, const TTShape& shape) const;

  void saveImpl(std::ostream& out, const PublicFunctions& publicFunctions) const override;
  void loadImpl(std::istream& in) override;
  void init(const HeConfigRequirement& req) override;
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override;
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override;
  // Decryption only copies clear values, so callers that test for a key first, as
  // DebugCiphertext::assertSimilar does, can go ahead.
  bool hasSecretKey() const override { return true; }
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override { return 0; }
  void printSignature(std::ostream& out) const override;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void setModulusChain(const std::shared_ptr<std::vector<uint64_t>>& chain) override;
  // Saving and loading both leave the stream untouched, so the data around them stays aligned.
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override {}
  void loadSecretKey(std::istream& in, bool seedOnly = false) override {}
  std::string getLibraryName() const override { return "Circuit"; }
  std::string getSchemeName() const override { return "Circuit"; }
  std::string getSignature() const override;
  std::shared_ptr<HeContext> clone() const override;
  // The level is ignored: each chain index reports the same scale.
  double getAccurateScale(int chainIndex) const override { return getDefaultScale(); }
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  bool publicFunctionsSupported(const PublicFunctions& publicFunctions) const override { return true; }
};

} // namespace ulvarix

#endif
