#ifndef SRC_MATH_TENSORIMPL_H_
#define SRC_MATH_TENSORIMPL_H_

#include <complex>
#include <cstddef>
#include <memory>
#include <ostream>
#include <vector>

namespace ulvarix {

/// Storage of a dense tensor of any order: a single value for order 0, a
/// vector for order 1 and a column-major (first-order) ublas tensor for order
/// 2 and above. In every case the values lie in one contiguous column-major
/// run (dim 0 fastest), reachable through data().
///
/// The ublas tensor is kept behind a pointer so that this header stays light;
/// the template is instantiated for double and std::complex<double>.
template <typename T>
class TensorImpl
{
  struct Ublas;

  std::unique_ptr<Ublas> tensor;
  std::vector<T> vec;
  T scalar = T();
  int order = 0;

  // Cached view of the live storage, refreshed after every change.
  T* run = nullptr;
  std::size_t count = 1;
  std::vector<int> dims;
  std::vector<std::size_t> strides;

  void refresh();
  void checkScalarAccess(int i, std::size_t extra) const;
  void checkVectorAccess(std::size_t extra) const;
  void checkIndexCount(std::size_t count) const;

  template <typename... Is>
  std::size_t flatIndex(int i, Is... is) const
  {
    std::size_t idx = static_cast<std::size_t>(i);
    if constexpr (sizeof...(is) > 0) {
      std::size_t k = 1;
      ((idx += static_cast<std::size_t>(is) * strides[k++]), ...);
    }
    return idx;
  }

public:
  explicit TensorImpl(const std::vector<int>& shape);
  TensorImpl(const TensorImpl& other);
  TensorImpl(TensorImpl&& other) noexcept;
  TensorImpl& operator=(const TensorImpl& other);
  TensorImpl& operator=(TensorImpl&& other) noexcept;
  ~TensorImpl();

  /// New shape over the same storage run; a size change needs allowSizeChange
  /// (the tail is dropped or padded with T()).
  void reshape(const std::vector<int>& shape, bool allowSizeChange);

  std::size_t size() const { return count; }
  std::vector<int> getShape() const;
  int getOrder() const { return order; }
  int getDimSize(int dim) const;
  void setVal(const T& value);

  /// The storage run, size() elements in column-major order.
  T* data() { return run; }
  const T* data() const { return run; }

  /// Element by flat storage index, or by one index per dim.
  template <typename... Is>
  T& at(int i, Is... is)
  {
    if (order == 0) {
      checkScalarAccess(i, sizeof...(is));
      return scalar;
    }
    if (order == 1) {
      checkVectorAccess(sizeof...(is));
      return vec.at(i);
    }
    if (sizeof...(is) != 0 && sizeof...(is) + 1 != strides.size())
      checkIndexCount(sizeof...(is) + 1);
    return run[flatIndex(i, is...)];
  }

  template <typename... Is>
  const T& at(int i, Is... is) const
  {
    return const_cast<TensorImpl*>(this)->at(i, is...);
  }

  void print(std::ostream& out) const;
};

template <typename T>
std::ostream& operator<<(std::ostream& out, const TensorImpl<T>& t)
{
  t.print(out);
  return out;
}

extern template class TensorImpl<double>;
extern template class TensorImpl<std::complex<double>>;

} // namespace ulvarix

#endif /* SRC_MATH_TENSORIMPL_H_ */
