#ifndef SRC_MATH_PADDING2D_H_
#define SRC_MATH_PADDING2D_H_

#include <iosfwd>
#include <string>
#include <utility>

#include "hebase/utils/SaveableBasic.h"

namespace ulvarix {

/// Virtual zero rows and columns around a 2-D image, for convolution and pooling.
class Padding2d : public SaveableBasic
{
public:
  int left = 0;
  int right = 0;
  int up = 0;
  int down = 0;

  Padding2d() = default;
  Padding2d(int left, int right, int up, int down) : left(left), right(right), up(up), down(down) {}
  ~Padding2d() override = default;

  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = defaultOut()) const override;
  /// Writes right, left, up, down (this order) as int32.
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  void set(int left, int right, int up, int down);
  bool allZero() const { return left == 0 && right == 0 && up == 0 && down == 0; }

  /// dim 0 is the row axis, any other the column axis; side 0 is the start side.
  int getPadding(int dim, int side) const;

  /// The padding that lets a strided window cover the whole input (SAME padding).
  static Padding2d same(int inputRows, int inputCols, int filterRows, int filterCols,
                        int strideRows, int strideCols);
  /// The same rule for one axis: (padding before, padding after).
  static std::pair<int, int> sameForDim(int inputSize, int filterSize, int stride);

  bool operator==(const Padding2d& other) const
  {
    return left == other.left && right == other.right && up == other.up && down == other.down;
  }
  bool operator!=(const Padding2d& other) const { return !(*this == other); }
};

} // namespace ulvarix

#endif /* SRC_MATH_PADDING2D_H_ */
