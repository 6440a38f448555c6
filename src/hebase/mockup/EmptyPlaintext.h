/*
 * Gives the empty back end a plaintext with a fixed scale: setScale drops its argument and
 * getScale answers 1.0. Copies refer to the same context, which must outlive them.
 */
#ifndef ULVARIX_HEBASE_MOCKUP_EMPTYPLAINTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_EMPTYPLAINTEXT_H_

#include "hebase/mockup/TrackingPlaintext.h"

namespace ulvarix {

class EmptyContext;

/// A plaintext without data: only a chain index and a device.
class EmptyPlaintext : public TrackingPlaintext
{
public:
  explicit EmptyPlaintext(const EmptyContext& context);
  EmptyPlaintext(const EmptyPlaintext& src) = default;
  ~EmptyPlaintext() override = default;

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;
  void setScale(double) override {}
  double getScale() const override { return 1.0; }

private:
  const EmptyContext& emptyContext;
};

} // namespace ulvarix

#endif
