#ifndef SRC_AI_DECISION_TREE_DTREENODEEVALUATOR_H_
#define SRC_AI_DECISION_TREE_DTREENODEEVALUATOR_H_

#include <iosfwd>

#include "hebase/CTile.h"

namespace ulvarix {

class HeContext;
class Tile;

/// The encrypted steps of a tree: node comparisons, path scores of the leaves, and the leaf
/// polynomial that is 1 at score 0 and 0 at every other possible score.
class DTreeNodeEvaluator
{
public:
  virtual ~DTreeNodeEvaluator() = default;

  virtual CTile compare(const CTile& x, const Tile& threshold) const = 0;
  virtual CTile negateCompRes(const CTile& compRes) const = 0;
  virtual void addScore(CTile& score, const CTile& addition) const = 0;
  virtual CTile computeLeafOutput(const CTile& score, const Tile& value, int depth) const = 0;
  virtual void save(std::ostream& out) const = 0;
  virtual void load(std::istream& in) = 0;
};

/// Comparisons by the approximated sign; the leaf polynomial as a balanced product tree, so its
/// depth grows with the logarithm of the tree depth.
class DTreeDefaultEvaluator : public DTreeNodeEvaluator
{
  const HeContext& he;
  double maxAbsVal;
  int gRep;
  int fRep;

public:
  DTreeDefaultEvaluator(const HeContext& he, double maxAbsVal, int gRep, int fRep);
  ~DTreeDefaultEvaluator() override = default;

  CTile compare(const CTile& x, const Tile& threshold) const override;
  CTile negateCompRes(const CTile& compRes) const override;
  void addScore(CTile& score, const CTile& addition) const override;
  CTile computeLeafOutput(const CTile& score, const Tile& value, int depth) const override;
  void save(std::ostream& out) const override;
  void load(std::istream& in) override;

  /// The product of (x - k) for k in [from, to], times value when mulByValue, times scalar.
  CTile sequenceOfMuls(const CTile& x, int from, int to, const Tile& value, bool mulByValue, double scalar) const;

  double getMaxAbsVal() const { return maxAbsVal; }
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }
};

} // namespace ulvarix

#endif /* SRC_AI_DECISION_TREE_DTREENODEEVALUATOR_H_ */
