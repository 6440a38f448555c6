#ifndef SRC_PYTHON_PYVIEWS_H_
#define SRC_PYTHON_PYVIEWS_H_

// Python objects that refer into storage of another library object: the tiles of a tile tensor
// (get_tile_at, get_tile_by_flat_index) and the dims of a shape (TTShape.get_dim, also of a tensor's own
// shape). An operation that rebuilds that storage (loading, adding a dim, summing over a dim, encrypting
// into a tensor) would leave such a view pointing at freed memory. A ViewGuard around the operation keeps
// every live view valid: afterwards a view refers to the element at the same position, or, when the
// position is gone, owns a copy of the element as it was before the operation.
//
// Loading reaches these objects also through the base classes' members (SaveableBasic.load_from_buffer,
// Saveable.load_from_file, or super() in a Python subclass), so those loaders guard whatever object they load.

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>
#include <vector>

namespace ulvarix {

class SaveableBasic;
class TileTensor;
class TTShape;

class ViewGuard
{
public:
  explicit ViewGuard(TileTensor& tensor);
  explicit ViewGuard(TTShape& shape);
  /// Guards obj when it is a tile tensor or a shape; other classes hand out no views into their storage.
  explicit ViewGuard(SaveableBasic& obj);
  ~ViewGuard();
  ViewGuard(const ViewGuard&) = delete;
  ViewGuard& operator=(const ViewGuard&) = delete;

  struct View
  {
    pybind11::object object;
    int index;
    const void* address;
    // The element as it was, made only for elements that have a live view.
    std::shared_ptr<void> copy;
    bool isDim;
    const pybind11::detail::type_info* tinfo;
  };

private:
  void watch(TileTensor& t);
  void watch(TTShape& s);

  TileTensor* tensor = nullptr;
  TTShape* shape = nullptr;
  std::vector<View> views;
};

/// Wraps a member function of a tile tensor or shape so that the call runs under a ViewGuard of self.
template <typename C, typename R, typename... Args>
auto guarded(R (C::*f)(Args...))
{
  return [f](C& self, Args... args) -> R {
    ViewGuard guard(self);
    return (self.*f)(std::forward<Args>(args)...);
  };
}

} // namespace ulvarix

#endif /* SRC_PYTHON_PYVIEWS_H_ */
