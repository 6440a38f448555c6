// Binding of Padding2d, the four margins of a two-dimensional padding.
#include <pybind11/pybind11.h>

#include "hebase/utils/Printable.h"
#include "math/Padding2d.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

// Exposes a small record of four margins that Python can read and write one by one or set
// together. The two maximum helpers are computed here from the current fields at each call, so
// they follow later changes.
void bindPadding2d(py::module_& m)
{
  // Printable has to be registered first, as it is the base class. Both maximum lambdas return the
  // second margin unless it is smaller: left 3 and right 5 give 5, left 5 and right 3 give 5, and
  // equal margins give that shared value.
  py::class_<Padding2d, Printable, std::shared_ptr<Padding2d>>(m, "Padding2d", R"(
A structure that holds padding for a 2-D array, used to specify convolution and mean-pooling padding.
)")
      .def(py::init<>(), "\nA padding with the default behaviour: all four margins 0.")
      .def(py::init<int, int, int, int>(), py::arg("left"), py::arg("right"), py::arg("up"), py::arg("down"),
           "\nA padding with the four given margins.")
      .def_readwrite("left", &Padding2d::left, "\nLeft padding.")
      .def_readwrite("right", &Padding2d::right, "\nRight padding.")
      .def_readwrite("up", &Padding2d::up, "\nUp padding.")
      .def_readwrite("down", &Padding2d::down, "\nDown padding.")
      .def("all_zero", &Padding2d::allZero, "\nTrue when all four margins are 0.")
      .def("set", &Padding2d::set, py::arg("left"), py::arg("right"), py::arg("up"), py::arg("down"),
           "\nSets the four margins.")
      .def(
          "get_max_left_right", [](const Padding2d& p) { return p.right < p.left ? p.left : p.right; },
          "\nThe larger of the left and right margins.")
      .def(
          "get_max_up_down", [](const Padding2d& p) { return p.down < p.up ? p.up : p.down; },
          "\nThe larger of the up and down margins.");
}

} // namespace ulvarix
