#include "python/PyConversions.h"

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

} // namespace

std::vector<double> numpyToDoubleVector(const DoubleArray& array) { return contiguousToVector(array); }

std::vector<int32_t> numpyToIntVector(const IntArray& array) { return contiguousToVector(array); }

std::vector<std::complex<double>> numpyToComplexVector(const ComplexArray& array)
{
  return contiguousToVector(array);
}

} // namespace ulvarix
