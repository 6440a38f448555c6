/*
 * Evaluates tree nodes homomorphically, so a leaf is selected by arithmetic instead of branching.
 * Comparison results or their complements are summed into a path score, which computeLeafOutput
 * turns into the leaf's value at 0 and into 0 at 1 to depth.
 */
#include "ai/decision_tree/DTreeNodeEvaluator.h"

#include <cmath>
#include <iostream>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/FunctionEvaluator.h"

using namespace std;

namespace ulvarix {

DTreeDefaultEvaluator::DTreeDefaultEvaluator(const HeContext& he, double maxAbsVal, int gRep, int fRep)
    : he(he), maxAbsVal(maxAbsVal), gRep(gRep), fRep(fRep)
{
}

CTile DTreeDefaultEvaluator::compare(const CTile& x, const Tile& threshold) const
{
  FunctionEvaluator fe(he, VERBOSITY_NONE);
  return fe.compare(x, threshold, gRep, fRep, maxAbsVal);
}

CTile DTreeDefaultEvaluator::negateCompRes(const CTile& compRes) const
{
  // Gives 1 - compRes on a copy: an approximate 0.98 becomes 0.02.
  CTile res = compRes;
  res.negate();
  res.addScalar(1);
  return res;
}

void DTreeDefaultEvaluator::addScore(CTile& score, const CTile& addition) const { score.add(addition); }

CTile DTreeDefaultEvaluator::computeLeafOutput(const CTile& score, const Tile& value, int depth) const
{
  // Without comparisons there is no score to read, and the range 1 to 0 would miss the recursion's
  // base case.
  if (depth == 0) {
    CTile res(he);
    Encoder(he).encryptTile(res, value);
    return res;
  }
  // c becomes (-1)^depth / depth!, which scales the product to 1 at score 0. For depth 2, c = 0.5
  // and (-1)(-2)c = 1; score 3 would also give 1, so depth must cover the largest score.
  double c = 1.0;
  for (int k = 1; k <= depth; ++k)
    c *= -1.0 / k;
  return sequenceOfMuls(score, 1, depth, value, true, c);
}

CTile DTreeDefaultEvaluator::sequenceOfMuls(const CTile& x, int from, int to, const Tile& value, bool mulByValue,
                                            double scalar) const
{
  bool scalarIsOne = std::fabs(scalar - 1) < 1e-6;
  if (from == to) {
    CTile res = x;
    res.addScalar(-from);
    if (mulByValue)
      res.multiplyTile(value);
    if (!scalarIsOne) {
      if (std::fabs(scalar + 1) < 1e-6)
        res.negate();
      else
        res.multiplyScalar(scalar);
    }
    return res;
  }
  // m counts the factors, value and scalar included; h, the largest power of two below m, is the
  // left side's share. Depth 4 gives m = 6, h = 4, split = 4: scalar and k = 1 to 3 go left.
  int m = (to - from) + (mulByValue ? 2 : 1) + (scalarIsOne ? 0 : 1);
  int h = static_cast<int>(std::pow(2.0, std::ceil(std::log2(m)) - 1));
  int split = from - (scalarIsOne ? 0 : 1) + h;
  // At depth 3, split comes out as 4, which would leave value alone on the right; 3 keeps a score
  // factor there.
  if (split > to)
    split = split - 1;
  CTile left = sequenceOfMuls(x, from, split - 1, value, false, scalar);
  CTile right = sequenceOfMuls(x, split, to, value, mulByValue, 1.0);
  left.multiply(right);
  return left;
}

void DTreeDefaultEvaluator::save(ostream& out) const
{
  // load reads the fields in this same order.
  BinIoUtils::writeDouble(out, maxAbsVal);
  BinIoUtils::writeInt32(out, gRep);
  BinIoUtils::writeInt32(out, fRep);
}

void DTreeDefaultEvaluator::load(istream& in)
{
  maxAbsVal = BinIoUtils::readDouble(in);
  gRep = BinIoUtils::readInt32(in);
  fRep = BinIoUtils::readInt32(in);
}

} // namespace ulvarix
