/*
 * Feeds tiles through one binary operation, given as a function or a CTile method. The simple
 * reducer folds straight into the caller's result, while the leveled one keeps a stack of partial
 * results whose bottom entry is that same result, so flush must collapse the stack before it is
 * read.
 */
#include "math/CTileReducer.h"

#include <stdexcept>
#include <string>

#include "hebase/utils/Assert.h"

using namespace std;

namespace ulvarix {

CTileReducer::CTileReducer(CTile& result, Method op) : result(result), op(op) {}

CTileReducer::CTileReducer(CTile& result, Function fn) : result(result), fn(fn) {}

void CTileReducer::runReduce(CTile& a, const CTile& b) const
{
  if (fn != nullptr)
    fn(a, b);
  else
    (a.*op)(b);
}

void SimpleCTileReducer::push(const CTile& tile)
{
  if (count == 0)
    result = tile;
  else
    runReduce(result, tile);
  ++count;
}

CTile& LeveledCTileReducer::getCTileAt(int i)
{
  if (i < 0 || i > static_cast<int>(partials.size()))
    throw out_of_range("No reducer stack entry " + to_string(i));
  return i == 0 ? result : partials[i - 1];
}

void LeveledCTileReducer::push(const CTile& tile)
{
  if (count == 0) {
    always_assert(levels.size() == 0);
    result = tile;
    levels.push_back(0);
  } else if (levels.back() != 0) {
    // The top entry is already a combination, so the tile waits on its own for a partner of equal
    // level.
    partials.push_back(tile);
    levels.push_back(0);
  } else {
    runReduce(getCTileAt(static_cast<int>(levels.size()) - 1), tile);
    levels.back() = 1;
    mergeLevels(false);
  }
  ++count;
}

// Levels after pushes one to five: [0], [1], [1,0], [1,1] merged to [2], then [2,0]. With force,
// unequal neighbours merge too, giving [3].
void LeveledCTileReducer::mergeLevels(bool force)
{
  while (levels.size() >= 2 && (force || levels[levels.size() - 1] == levels[levels.size() - 2])) {
    int top = static_cast<int>(levels.size()) - 1;
    runReduce(getCTileAt(top - 1), getCTileAt(top));
    partials.pop_back();
    levels.pop_back();
    ++levels.back();
  }
}

void LeveledCTileReducer::flush() { mergeLevels(true); }

} // namespace ulvarix
