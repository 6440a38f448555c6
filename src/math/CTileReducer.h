#ifndef ULVARIX_MATH_CTILEREDUCER_H_
#define ULVARIX_MATH_CTILEREDUCER_H_

#include <map>

#include "hebase/CTile.h"

namespace ulvarix {

/// Binary tile operation a reducer folds with, e.g. &CTile::add.
using CTileOperation = void (CTile::*)(const CTile&);

/// Folds pushed tiles into a result in push order: the first push copies,
/// every later one applies the operation.
class SimpleCTileReducer
{
public:
  SimpleCTileReducer(CTile& result, CTileOperation op) : result(result), op(op) {}

  void push(const CTile& tile);
  int getCount() const { return count; }

private:
  CTile& result;
  CTileOperation op;
  int count = 0;
};

/// Folds pushed tiles so that operands meet at equal chain indexes where
/// possible: tiles sharing a chain index are combined as soon as they meet,
/// the rest by increasing chain index on flush. For products this keeps the
/// depth of a product of many tiles logarithmic.
class CIBasedReducer
{
public:
  CIBasedReducer(CTile& result, CTileOperation op) : result(result), op(op) {}

  void push(const CTile& tile);
  void flush();

private:
  void store(CTile tile);

  CTile& result;
  CTileOperation op;
  std::map<int, CTile> byChainIndex;
};

} // namespace ulvarix

#endif
