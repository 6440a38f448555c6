/*
 * Declares the value type that CircuitEncoder fills and reads directly as a friend. It pairs clear
 * slot values with the id that stands for them in the circuit, plus the level and device that
 * recording needs.
 */
#ifndef ULVARIX_HEBASE_MOCKUP_CIRCUITPLAINTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_CIRCUITPLAINTEXT_H_

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "hebase/AbstractPlaintext.h"

namespace ulvarix {

class CircuitContext;

/// The plaintext of the recording context: keeps its clear values and a node id.
class CircuitPlaintext : public AbstractPlaintext
{
  friend class CircuitEncoder;
  friend class CircuitContext;

  std::vector<std::complex<double>> rawVals;
  // Stays -1 until encoding, decryption or loading sets a level.
  int32_t chainIndex = -1;
  std::pair<DeviceType, int> device{DEVICE_CPU, 0};
  // Copying keeps this id, so a copy stands for the same circuit value.
  uint64_t id = 0;
  bool encodedWithMTile = false;
  // A reference, so the context must outlive the plaintext, and plaintexts can be copy-constructed
  // but not assigned.
  const CircuitContext& context;

public:
  explicit CircuitPlaintext(const CircuitContext& context);
  CircuitPlaintext(const CircuitPlaintext& src) = default;
  ~CircuitPlaintext() override = default;

  uint64_t getId() const { return id; }
  bool isEncodedWithMTile() const { return encodedWithMTile; }
  const std::vector<std::complex<double>>& getRawVals() const { return rawVals; }

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  // Only notes the device; the values do not move.
  void toDevice(DeviceType type, int deviceId) override { device = {type, deviceId}; }
  std::pair<DeviceType, int> getCurrentDevice() const override { return device; }
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  // Scales have no effect on clear values, so setting one is ignored and getScale stays at 1.
  void setScale(double scale) override {}
  double getScale() const override { return 1.0; }
  int slotCount() const override;
};

} // namespace ulvarix

#endif
