/*
 * Holds a dense tensor in one of three stores chosen by its order: scalar, vec or the ublas
 * tensor. The other members work through a cached view (run, count, dims, strides) that refresh()
 * derives from the live store. Whatever replaces or resizes the store must therefore set order
 * first and then call refresh(), or element access goes through stale pointers. Constructors,
 * assignments and reshape all end that way.
 */
#include "math/TensorImpl.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/numeric/ublas/tensor.hpp>

#include "math/TensorUtils.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

// first_order makes ublas store dim 0 fastest, which is the layout the strides and the flat
// indices of all orders rely on.
template <typename T>
struct TensorImpl<T>::Ublas
{
  boost::numeric::ublas::tensor<T, boost::numeric::ublas::first_order> t;
};

namespace {

// Negative dims and element counts beyond int are refused before any allocation.
void checkDims(const vector<int>& shape)
{
  // The product is checked after each factor, so it never exceeds int times int and can't overflow
  // long long. For {65536, 32768} it reaches 2147483648, one past the largest int, and is refused.
  long long n = 1;
  for (int d : shape) {
    if (d < 0)
      throw invalid_argument("Illegal tensor shape " + TensorUtils::shapeToString(shape, -1) +
                             ": negative dimension size");
    n *= d;
    if (n > numeric_limits<int>::max())
      throw invalid_argument("Illegal tensor shape " + TensorUtils::shapeToString(shape, -1) +
                             ": too many elements");
  }
}

} // namespace

template <typename T>
TensorImpl<T>::TensorImpl(const vector<int>& shape) : order(static_cast<int>(shape.size()))
{
  checkDims(shape);
  if (order == 1)
    vec.assign(shape[0], T());
  else if (order >= 2) {
    TensorUtils::Extents extents = TensorUtils::toExtents(shape);
    tensor.reset(new Ublas{boost::numeric::ublas::tensor<T, boost::numeric::ublas::first_order>(
        extents, T())});
  }
  refresh();
}

template <typename T>
TensorImpl<T>::TensorImpl(const TensorImpl& other)
    : tensor(other.tensor ? new Ublas(*other.tensor) : nullptr), vec(other.vec),
      scalar(other.scalar), order(other.order)
{
  // The view can't be copied from other: its run points into other's storage, for order 0 at
  // other's own scalar member.
  refresh();
}

template <typename T>
TensorImpl<T>::TensorImpl(TensorImpl&& other) noexcept
    : tensor(std::move(other.tensor)), vec(std::move(other.vec)), scalar(other.scalar),
      order(other.order)
{
  refresh();
  // The source lost its ublas tensor, which refresh() would dereference for order 2 and above.
  // Making it an empty vector of order 1 keeps it valid, with size 0.
  other.order = 1;
  other.vec.clear();
  other.refresh();
}

template <typename T>
TensorImpl<T>& TensorImpl<T>::operator=(const TensorImpl& other)
{
  // On self-assignment the reset would free the tensor that is being copied.
  if (this != &other) {
    tensor.reset(other.tensor ? new Ublas(*other.tensor) : nullptr);
    vec = other.vec;
    scalar = other.scalar;
    order = other.order;
    refresh();
  }
  return *this;
}

template <typename T>
TensorImpl<T>& TensorImpl<T>::operator=(TensorImpl&& other) noexcept
{
  if (this != &other) {
    tensor = std::move(other.tensor);
    vec = std::move(other.vec);
    scalar = other.scalar;
    order = other.order;
    refresh();
    other.order = 1;
    other.vec.clear();
    other.refresh();
  }
  return *this;
}

template <typename T>
TensorImpl<T>::~TensorImpl() = default;

template <typename T>
void TensorImpl<T>::refresh()
{
  // dims and strides are filled for order 2 and above only; getShape and getDimSize answer from
  // vec for order 1.
  dims.clear();
  strides.clear();
  if (order == 0) {
    run = &scalar;
    count = 1;
  } else if (order == 1) {
    run = vec.data();
    count = vec.size();
  } else {
    run = tensor->t.data();
    count = tensor->t.size();
    const auto& ext = tensor->t.extents();
    // Each stride is the product of the sizes before it: extents {2, 3, 4} give strides 1, 2, 6,
    // so index (1, 2, 3) lies at 1 + 4 + 18 = 23.
    size_t stride = 1;
    for (size_t i = 0; i < ext.size(); ++i) {
      dims.push_back(static_cast<int>(ext[i]));
      strides.push_back(stride);
      stride *= ext[i];
    }
  }
}

template <typename T>
void TensorImpl<T>::reshape(const vector<int>& shape, bool allowSizeChange)
{
  checkDims(shape);
  if (!allowSizeChange) {
    // An empty shape counts as one element, so only a tensor holding a single value can become
    // order 0 without allowSizeChange.
    long long n = 1;
    for (int d : shape)
      n *= d;
    if (n != static_cast<long long>(size()))
      throw runtime_error("Trying to reshape a tensor of shape " +
                          TensorUtils::shapeToString(getShape(), -1) + " with " +
                          to_string(size()) + " elements to a new shape " +
                          TensorUtils::shapeToString(shape, -1) + " with " + to_string(n) +
                          " elements");
  }
  int newOrder = static_cast<int>(shape.size());
  if (newOrder == 0) {
    if (order != 0) {
      // The value has to be read before the storage run points into is released; an empty tensor
      // yields T().
      scalar = size() > 0 ? run[0] : T();
      vec.clear();
      vec.shrink_to_fit();
      tensor.reset();
    }
  } else if (newOrder == 1) {
    size_t n = static_cast<size_t>(shape[0]);
    if (order == 1) {
      vec.resize(n, T());
    } else {
      vector<T> v(n, T());
      // Copies while the old store is still alive. Shrinking drops the tail in column-major order,
      // and growing leaves the rest at T().
      copy_n(run, min(size(), n), v.begin());
      vec.swap(v);
      tensor.reset();
    }
  } else {
    TensorUtils::Extents extents = TensorUtils::toExtents(shape);
    if (order >= 2) {
      tensor->t.reshape(extents, T());
    } else {
      unique_ptr<Ublas> nt(new Ublas{
          boost::numeric::ublas::tensor<T, boost::numeric::ublas::first_order>(extents, T())});
      copy_n(run, min(size(), nt->t.size()), nt->t.data());
      tensor = std::move(nt);
      vec.clear();
      vec.shrink_to_fit();
    }
  }
  // refresh() picks the store by order, so this has to come first.
  order = newOrder;
  refresh();
}

template <typename T>
vector<int> TensorImpl<T>::getShape() const
{
  if (order == 0)
    return {};
  if (order == 1)
    return {static_cast<int>(vec.size())};
  return dims;
}

template <typename T>
int TensorImpl<T>::getDimSize(int dim) const
{
  // Order 0 has no dims to ask about. For order 2 and above a bad dim throws from dims.at.
  always_assert(order > 0);
  if (order == 1) {
    always_assert(dim == 0);
    return static_cast<int>(vec.size());
  }
  return dims.at(dim);
}

template <typename T>
void TensorImpl<T>::setVal(const T& value)
{
  fill(run, run + size(), value);
}

// A single value is reachable as at(0) alone: a nonzero index or a further index fails the
// assertion.
template <typename T>
void TensorImpl<T>::checkScalarAccess(int i, size_t extra) const
{
  if (!(i == 0))
    always_assert_fail("i == 0", __FILE__, __LINE__, "at");
  if (!(extra == 0))
    always_assert_fail("sizeof...(is) == 0", __FILE__, __LINE__, "at");
}

template <typename T>
void TensorImpl<T>::checkVectorAccess(size_t extra) const
{
  if (!(extra == 0))
    always_assert_fail("sizeof...(is) == 0", __FILE__, __LINE__, "at");
}

template <typename T>
void TensorImpl<T>::checkIndexCount(size_t count) const
{
  // One flat index or one index per dim; anything else would read past the strides.
  if (!(count == strides.size()))
    always_assert_fail("count == strides.size()", __FILE__, __LINE__, "at");
}

template <typename T>
void TensorImpl<T>::print(ostream& out) const
{
  if (order == 0)
    out << scalar;
  else if (order == 1)
    printVector<T>(out, vec, false);
  else
    ::operator<<(out, tensor->t);
}

// The member definitions are visible in this source file only, so another element type needs an
// instantiation here, matched by an extern declaration in the header.
template class TensorImpl<double>;
template class TensorImpl<complex<double>>;

} // namespace ulvarix
