#include "python/PyConversions.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "math/DoubleTensor.h"

namespace ulvarix {

namespace {

// The argument type guarantees C-contiguous data, so element k of the buffer is the k-th in row-major order.
template <typename T, int Flags>
std::vector<T> contiguousToVector(const pybind11::array_t<T, Flags>& array)
{
  const pybind11::ssize_t count = array.size();
  if (count == 0)
    return {};
  const T* data = array.data();
  return std::vector<T>(data, data + count);
}

std::vector<int> tensorShapeOf(const DoubleArray& array)
{
  std::vector<int> shape;
  shape.reserve(static_cast<size_t>(array.ndim()));
  for (pybind11::ssize_t d = 0; d < array.ndim(); ++d) {
    const pybind11::ssize_t extent = array.shape(d);
    // Narrowing silently would give a tensor of another shape than the array's.
    if (extent > std::numeric_limits<int>::max())
      throw std::invalid_argument("Array extent " + std::to_string(extent) + " of dimension " + std::to_string(d) +
                                  " is too large for a tensor");
    shape.push_back(static_cast<int>(extent));
  }
  return shape;
}

} // namespace

DoubleTensor numpyToDoubleTensor(const DoubleArray& array)
{
  DoubleTensor res(tensorShapeOf(array));
  res.init(contiguousToVector(array), false);
  return res;
}

std::shared_ptr<DoubleTensor> numpyToDoubleTensorPtr(const DoubleArray& array)
{
  auto res = std::make_shared<DoubleTensor>(tensorShapeOf(array));
  res->init(contiguousToVector(array), false);
  return res;
}

pybind11::array_t<double> doubleTensorToNumpy(const DoubleTensor& tensor)
{
  const std::vector<int> shape = tensor.getShape();
  const std::vector<double> values = tensor.getFlattened(false);
  std::vector<pybind11::ssize_t> extents(shape.begin(), shape.end());
  // Without a base object numpy copies the values into a buffer the array owns.
  pybind11::array_t<double> res(extents);
  if (!values.empty())
    std::copy(values.begin(), values.end(), res.mutable_data());
  return res;
}

std::vector<double> numpyToDoubleVector(const DoubleArray& array) { return contiguousToVector(array); }

std::vector<int32_t> numpyToIntVector(const IntArray& array) { return contiguousToVector(array); }

std::vector<std::complex<double>> numpyToComplexVector(const ComplexArray& array)
{
  return contiguousToVector(array);
}

} // namespace ulvarix
