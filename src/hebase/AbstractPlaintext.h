/*
 * Defines the interface for an encoded vector: copying, saving and loading, device placement,
 * scale and chain index. Optional operations have defaults here, some neutral and some throwing,
 * and the rest must come from the back end.
 */
#ifndef ULVARIX_HEBASE_ABSTRACTPLAINTEXT_H
#define ULVARIX_HEBASE_ABSTRACTPLAINTEXT_H

#include "hebase/DeviceType.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <iosfwd>
#include <memory>

namespace ulvarix {

class HeContext;

// The plaintext every back end implements: one encoded vector with a scale and a chain index.
class AbstractPlaintext : public Printable
{
public:
  explicit AbstractPlaintext(const HeContext& he) : he(he) {}
  // Copies the context reference too, so a copy belongs to the same context as its source.
  AbstractPlaintext(const AbstractPlaintext& src) = default;
  ~AbstractPlaintext() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;

  // Forwards to doClone, where the back end creates its own concrete type.
  std::shared_ptr<AbstractPlaintext> clone() const { return doClone(); }
  virtual std::shared_ptr<AbstractPlaintext> doClone() const = 0;
  virtual std::streamoff save(std::ostream& stream) const = 0;
  virtual std::streamoff load(std::istream& stream) = 0;
  // Does nothing by default, which matches getCurrentDevice reporting CPU 0.
  virtual void toDevice(DeviceType type, int deviceId) {}
  virtual std::pair<DeviceType, int> getCurrentDevice() const { return {DEVICE_CPU, 0}; }
  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;
  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;
  virtual int slotCount() const = 0;
  virtual bool isAllZeroes() const;
  /// Whether nothing was encoded into it yet (a plaintext made empty, to be loaded or encoded into).
  virtual bool isEmpty() const { return false; }
  // -1 means that no estimate is available, so check for it before summing.
  virtual int64_t getEstimatedMemoryUsageBytes() const { return -1; }
  virtual void multiplyPlain(const AbstractPlaintext& other);
  virtual void rotate(int n);

  // Goes down by one, for example from 5 to 4; there is no lower limit here, so at 0 it passes -1
  // to setChainIndex.
  void reduceChainIndex() { setChainIndex(getChainIndex() - 1); }
  void setChainIndex(const AbstractPlaintext& other) { setChainIndex(other.getChainIndex()); }

  const HeContext& getHeContext() const { return he; }

protected:
  // Held by reference, so the context must outlive the plaintext.
  const HeContext& he;

  // A reference cannot be rebound to another context, so copies are made by construction or clone
  // instead.
  AbstractPlaintext& operator=(const AbstractPlaintext&) = delete;
};

} // namespace ulvarix

#endif
