#ifndef SRC_MATH_IMPL_TILELOADING_H_
#define SRC_MATH_IMPL_TILELOADING_H_

#include <cstddef>
#include <istream>
#include <vector>

namespace ulvarix {

class HeContext;

/// The tiles of a loaded tile tensor read from the input, each made only once the input reached it: a forged
/// count runs out of input after the tiles the input holds, instead of making every tile it names first.
template <typename T>
std::vector<T> loadTiles(const HeContext& he, std::istream& in, size_t count)
{
  std::vector<T> res;
  for (size_t i = 0; i < count; ++i) {
    res.emplace_back(he);
    res.back().load(in);
  }
  return res;
}

} // namespace ulvarix

#endif /* SRC_MATH_IMPL_TILELOADING_H_ */
