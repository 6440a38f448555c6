/*
 * Declares the paired plaintext that lets code written for AbstractPlaintext work on two contexts
 * at once. DebugEncoder reaches the halves through getFirst and getSecond.
 */
#ifndef ULVARIX_HEBASE_MOCKUP_DEBUGPLAINTEXT_H_
#define ULVARIX_HEBASE_MOCKUP_DEBUGPLAINTEXT_H_

#include "hebase/AbstractPlaintext.h"

#include <memory>

namespace ulvarix {

class DebugContext;

// A plaintext of the debug back end: one plaintext of each of the two contexts.
class DebugPlaintext : public AbstractPlaintext
{
public:
  // Both pointers must be set, as the methods dereference them unchecked; p1 has to belong to the
  // first context of he and p2 to the second.
  DebugPlaintext(const DebugContext& he, std::shared_ptr<AbstractPlaintext> p1, std::shared_ptr<AbstractPlaintext> p2);
  DebugPlaintext(const DebugPlaintext& src);
  ~DebugPlaintext() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  using AbstractPlaintext::setChainIndex;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  bool isEmpty() const override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;

  // Returns the shared pointer itself, so changes made through it act on this plaintext's own
  // half.
  const std::shared_ptr<AbstractPlaintext>& getFirst() const { return p1; }
  const std::shared_ptr<AbstractPlaintext>& getSecond() const { return p2; }

private:
  // Not owned: the debug context must outlive the plaintext, which asks it for the slot count.
  const DebugContext& debugHe;
  std::shared_ptr<AbstractPlaintext> p1;
  std::shared_ptr<AbstractPlaintext> p2;
};

} // namespace ulvarix

#endif
