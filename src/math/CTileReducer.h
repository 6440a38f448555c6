#ifndef SRC_MATH_CTILEREDUCER_H_
#define SRC_MATH_CTILEREDUCER_H_

#include <vector>

#include "hebase/CTile.h"

namespace ulvarix {

/// Combines a stream of tiles into one result tile with a binary tile operation. Push every tile, then
/// flush before reading the result.
class CTileReducer
{
public:
  using Function = void (*)(CTile&, const CTile&);
  using Method = void (CTile::*)(const CTile&);

protected:
  CTile& result;
  Function fn = nullptr;
  Method op = nullptr;
  int count = 0;

  /// a <- a op b.
  void runReduce(CTile& a, const CTile& b) const;

public:
  CTileReducer(CTile& result, Method op);
  CTileReducer(CTile& result, Function fn);
  virtual ~CTileReducer() = default;
  CTileReducer(const CTileReducer&) = delete;
  CTileReducer& operator=(const CTileReducer&) = delete;

  virtual void push(const CTile& tile) = 0;
  virtual void flush() = 0;

  int getCount() const { return count; }
};

/// A left fold: (((t0 op t1) op t2) op ...).
class SimpleCTileReducer : public CTileReducer
{
public:
  using CTileReducer::CTileReducer;
  void push(const CTile& tile) override;
  void flush() override {}
};

/// A balanced binary tree built incrementally, like a binary counter: n tiles give depth ceil(log2 n).
class LeveledCTileReducer : public CTileReducer
{
  /// With result, a stack: entry 0 is result, entry k > 0 is partials[k - 1].
  std::vector<CTile> partials;
  /// levels[k]: entry k combines 2^levels[k] pushed tiles.
  std::vector<int> levels;

public:
  using CTileReducer::CTileReducer;
  void push(const CTile& tile) override;
  void flush() override;

  CTile& getCTileAt(int i);
  const std::vector<int>& getLevels() const { return levels; }
  void mergeLevels(bool force);
};

} // namespace ulvarix

#endif /* SRC_MATH_CTILEREDUCER_H_ */
