#ifndef ULVARIX_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H_

#include "hebase/AbstractCiphertext.h"

#include <memory>
#include <string>

namespace ulvarix {

class DebugContext;

// A ciphertext of the debug back end: one ciphertext of each of the two contexts. Every operation runs on
// both halves, is logged, and is followed by a slot-by-slot comparison of their decryptions; the first slot
// that differs by more than the context's threshold stops the computation with a report and the log.
class DebugCiphertext : public AbstractCiphertext
{
public:
  DebugCiphertext(const DebugContext& he, std::shared_ptr<AbstractCiphertext> c1,
                  std::shared_ptr<AbstractCiphertext> c2);
  // Copies both halves; the copy starts with an empty log.
  DebugCiphertext(const DebugCiphertext& src);
  ~DebugCiphertext() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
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
  using AbstractCiphertext::addScalar;
  void addScalar(int scalar) override;
  void addScalar(double scalar) override;
  using AbstractCiphertext::multiplyScalar;
  void multiplyScalar(int scalar) override;
  void multiplyScalar(double scalar) override;
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double scale) override;
  double getScale() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  using AbstractCiphertext::setChainIndex;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  // Only the first half; copyFirstToSecond brings the second back in line.
  void remod(int chainIndex) override;
  int slotCount() const override;
  void multiplyByChangingScale(double factor) override;
  bool isEmpty() const override;
  bool isTransparent() const override;

  void verifyAndLog(const std::string& name);
  void addToLog(const std::string& name);
  // Compares the two halves' decryptions slot by slot; throws at the first slot over the threshold.
  void assertSimilar(const std::string& title) const;
  double getMeanAbsoluteError() const;
  void copyFirstToSecond();
  void copySecondToFirst();

  const std::string& getOperationLog() const { return operationLog; }
  const std::shared_ptr<AbstractCiphertext>& getFirst() const { return c1; }
  const std::shared_ptr<AbstractCiphertext>& getSecond() const { return c2; }

private:
  const DebugContext& debugHe;
  std::shared_ptr<AbstractCiphertext> c1;
  std::shared_ptr<AbstractCiphertext> c2;
  std::string operationLog;
};

} // namespace ulvarix

#endif
