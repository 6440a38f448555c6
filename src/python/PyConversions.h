#ifndef SRC_PYTHON_PYCONVERSIONS_H_
#define SRC_PYTHON_PYCONVERSIONS_H_

// The conversions between numpy arrays and the library's vectors, shared by every binding source so
// that all bindings agree on element order (row-major), dtype and ownership (always a copy).

#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <vector>

namespace ulvarix {

// Array parameters: without conversion only a C-contiguous array of the exact dtype matches; with
// conversion, anything numpy can force-cast becomes a new C-contiguous array of that dtype.
using DoubleArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using IntArray = pybind11::array_t<int32_t, pybind11::array::c_style | pybind11::array::forcecast>;
using ComplexArray = pybind11::array_t<std::complex<double>, pybind11::array::c_style | pybind11::array::forcecast>;

/// All elements in row-major order, shape dropped (one value for a 0-dimensional array).
std::vector<double> numpyToDoubleVector(const DoubleArray& array);
std::vector<int32_t> numpyToIntVector(const IntArray& array);
std::vector<std::complex<double>> numpyToComplexVector(const ComplexArray& array);

/// A new one-dimensional array that owns a copy of the values.
template <typename T>
pybind11::array_t<T> vectorToNumpy(const std::vector<T>& values)
{
  return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(values.size()), values.data());
}

} // namespace ulvarix

#endif /* SRC_PYTHON_PYCONVERSIONS_H_ */
