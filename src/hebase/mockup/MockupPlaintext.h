#ifndef ULVARIX_HEBASE_MOCKUP_MOCKUPPLAINTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_MOCKUPPLAINTEXT_H_

#include <complex>
#include <vector>

#include "hebase/mockup/TrackingPlaintext.h"

namespace ulvarix {

class MockupContext;
class MockupEncoder;

/// A plaintext of the mockup back end: one clear complex value per slot.
class MockupPlaintext : public TrackingPlaintext
{
public:
  explicit MockupPlaintext(const MockupContext& context);
  MockupPlaintext(const MockupPlaintext& src) = default;
  ~MockupPlaintext() override = default;

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  void setChainIndex(int chainIndex) override;
  using AbstractPlaintext::setChainIndex;
  void setScale(double scale) override { this->scale = scale; }
  double getScale() const override { return scale; }
  bool isEmpty() const override { return rawVals.empty(); }

  const std::vector<std::complex<long double>>& getRawVals() const { return rawVals; }

private:
  std::vector<std::complex<long double>> rawVals;
  double scale = 1.0;
  const MockupContext& mockupContext;

  friend class MockupEncoder;
  friend class MockupCiphertext;
};

/// Saved body shared by the mockup ciphertext and plaintext after the
/// tracking part: scale, value count and the values.
namespace mockup_io {
std::streamoff saveValues(std::ostream& out, double scale, const std::vector<std::complex<long double>>& vals);
void loadValues(std::istream& in, double& scale, std::vector<std::complex<long double>>& vals);
} // namespace mockup_io

} // namespace ulvarix

#endif
