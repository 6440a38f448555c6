#ifndef ULVARIX_HEBASE_IMPL_VECTORMESSAGE_H
#define ULVARIX_HEBASE_IMPL_VECTORMESSAGE_H

#include "hebase/AbstractMessage.h"

namespace ulvarix {

// Slot values held in ordinary memory.
class VectorMessage : public AbstractMessage
{
public:
  explicit VectorMessage(const HeContext& he) : AbstractMessage(he) {}
  ~VectorMessage() override = default;

  // At most the context's slot count; a shorter vector is kept at its own length.
  void set(const std::vector<std::complex<double>>& vals) override;
  int slotCount() const override { return static_cast<int>(values.size()); }
  void toDevice(DeviceType type, int deviceId) override {}

  const std::vector<std::complex<double>>& getValues() const { return values; }

private:
  std::vector<std::complex<double>> values;
};

} // namespace ulvarix

#endif
