/*
 * Lets code written against AbstractCiphertext build a circuit. The public operations funnel into
 * three private record methods, which obtain ids from the context and give it the finished nodes.
 * Copies start at the same node and part ways with their next operation. The tracked chain index
 * and device are what the recorded nodes receive, so they must be right before an operation is
 * called.
 */
#ifndef ULVARIX_HEBASE_MOCKUP_CIRCUITCIPHERTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_CIRCUITCIPHERTEXT_H_

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hebase/AbstractCiphertext.h"

namespace ulvarix {

class CircuitContext;
class CircuitPlaintext;

namespace circuit {
class Node;
class BinaryPtxtNode;
} // namespace circuit

/// Stands for the output of one node of the recording context's circuit; each operation records a
/// node and moves the ciphertext to it, tracking the chain index and device the value would have.
class CircuitCiphertext : public AbstractCiphertext
{
  friend class CircuitEncoder;

  // Gives the size for compatibility checks and for isEmpty. The operations do not update it, so
  // after a multiply it still holds the earlier values.
  std::vector<std::complex<double>> rawVals;
  // Stays at -1 until a value is assigned.
  int32_t chainIndex = -1;
  std::pair<DeviceType, int> device{DEVICE_CPU, 0};
  // The circuit node this value comes from; 0 until setNewId is called. Copies share it.
  uint64_t id = 0;
  // Held by reference, so the context must outlive its ciphertexts. The reference also means that
  // objects can be copy-constructed but not assigned.
  const CircuitContext& context;

  // In all three record methods a negative resultChainIndex means that the current index is kept.
  void recordUnary(std::shared_ptr<circuit::Node> node, int resultChainIndex);
  void recordBinary(std::shared_ptr<circuit::Node> node, const AbstractCiphertext& other, int resultChainIndex);
  void recordPlain(std::shared_ptr<circuit::BinaryPtxtNode> node, const AbstractPlaintext& other,
                   int resultChainIndex);
  // Result index of operations that use up a level, such as 4 from 5. From 0 it yields -1, which
  // the record methods take as "keep", so the index stays at 0.
  int lowered() const { return chainIndex - 1; }
  void validateSizeAndChainIndex(std::size_t otherSize, int otherChainIndex, const char* otherKind) const;

public:
  explicit CircuitCiphertext(const CircuitContext& context);
  CircuitCiphertext(const CircuitCiphertext& src) = default;
  ~CircuitCiphertext() override = default;

  uint64_t getId() const { return id; }
  const std::vector<std::complex<double>>& getRawVals() const { return rawVals; }
  // Only takes the id. The caller must log a node under it, as load does through logInputNode, or
  // later operations will refer to an input that the circuit lacks.
  void setNewId();
  /// Sets the tracked chain index without recording a node (for operations that record their own).
  void assignChainIndex(int ci) { chainIndex = ci; }
  void validateCompatibility(const CircuitCiphertext& other) const;
  void validateCompatibility(const CircuitPlaintext& other) const;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& other) override;
  void addPlainRaw(const AbstractPlaintext& other) override;
  void subPlain(const AbstractPlaintext& other) override;
  void subPlainRaw(const AbstractPlaintext& other) override;
  void multiplyPlain(const AbstractPlaintext& other) override;
  void multiplyPlainRaw(const AbstractPlaintext& other) override;
  void square() override;
  void squareRaw() override;
  void addScalar(int scalar) override;
  void addScalar(double scalar) override;
  using AbstractCiphertext::addScalar;
  void multiplyScalar(int scalar) override;
  void multiplyScalar(double scalar) override;
  using AbstractCiphertext::multiplyScalar;
  void multiplyImaginaryUnit() override;
  void nullifyImaginaryPart() override;
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  // No scale is tracked: setting one has no effect and getScale reports 1.0 throughout.
  void setScale(double scale) override {}
  double getScale() const override { return 1.0; }
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  void innerSum(int rot1, int rot2, bool reverse) override;
  using AbstractCiphertext::innerSum;
  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override { return device; }
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override { return chainIndex; }
  int slotCount() const override;
  void multiplyByChangingScale(double factor) override;
  bool isEmpty() const override { return rawVals.empty(); }
};

} // namespace ulvarix

#endif
