/*
 * Defines the interface for a vector of complex slot values that can be set, moved between devices
 * and printed, all tied to one context.
 */
#ifndef ULVARIX_HEBASE_ABSTRACTMESSAGE_H
#define ULVARIX_HEBASE_ABSTRACTMESSAGE_H

#include "hebase/DeviceType.h"
#include "hebase/utils/Printable.h"

#include <complex>
#include <vector>

namespace ulvarix {

class HeContext;

// The slot values before they are encoded into a plaintext.
class AbstractMessage : public Printable
{
public:
  explicit AbstractMessage(const HeContext& he) : he(he) {}
  ~AbstractMessage() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  virtual void set(const std::vector<std::complex<double>>& vals) = 0;
  virtual int slotCount() const = 0;
  virtual void toDevice(DeviceType type, int deviceId) = 0;
  // A message kind that can leave the CPU must override this, or it keeps reporting CPU 0.
  virtual std::pair<DeviceType, int> getCurrentDevice() const { return {DEVICE_CPU, 0}; }

  const HeContext& getHeContext() const { return he; }

protected:
  // Held by reference, so the context must outlive the message.
  const HeContext& he;
};

} // namespace ulvarix

#endif
