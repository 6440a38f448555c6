// Binding of DoubleTensor, the dense tensor of doubles, to and from numpy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "math/DoubleTensor.h"
#include "python/PyBindings.h"
#include "python/PyConversions.h"

namespace py = pybind11;

namespace ulvarix {

// The constructor and to_numpy reuse the conversion functions that other bindings call directly,
// so a change to either conversion also affects those callers. add_scalar changes the tensor in
// place and returns None; RealScalar is unwrapped through its value field.
void bindDoubleTensor(py::module_& m)
{
  // The constructor is a factory function whose returned tensor becomes the Python object's value.
  // Since the values are copied, no keep_alive ties the tensor to the array, and later writes to
  // the array do not reach it.
  py::class_<DoubleTensor>(m, "DoubleTensor", R"(
A thin wrapper over a dense tensor of doubles, using the first-order convention.
)")
      .def(py::init(&numpyToDoubleTensor), R"(
Constructs the tensor from an array: the same shape and a copy of its values.

:param arr: the values.
:type arr: numpy.ndarray[numpy.float64]
)")
      .def("to_numpy", &doubleTensorToNumpy, "\nConverts a DoubleTensor to a numpy array.")
      .def(
          "add_scalar", [](DoubleTensor& self, RealScalar val) { self.addScalar(val.value); }, py::arg("val"), R"(
Adds the given scalar to all elements.

:param val: the scalar to add.
:type val: float
)")
      .def("assert_equals", &DoubleTensor::assertEquals, py::arg("other"), py::arg("title"), py::arg("eps") = 1e-5,
           py::arg("relative") = false, R"(
Verifies that this tensor equals other and returns the mean squared error (MSE).

:param other: the tensor to compare with.
:type other: DoubleTensor
:param title: printed when the assertion fails.
:type title: str
:param eps: the largest difference allowed in each slot.
:type eps: float
:param relative: compares by the relative difference between values.
:type relative: bool
:rtype: float
:raises RuntimeError: when an element differs by more than eps.
)");
}

} // namespace ulvarix
