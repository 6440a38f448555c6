// Bindings of CTileVector and of NativeFunctionEvaluator, the functions a back end supplies itself.
#include "python/PyOpaqueVectors.h"

#include <pybind11/pybind11.h>

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/NativeFunctionEvaluator.h"
#include "python/PyBindings.h"
#include "python/PyLifetime.h"
#include "python/PyVectorBinding.h"

namespace py = pybind11;

namespace ulvarix {

// Registers the list-like vector of ciphertext tiles and the evaluator that multiplies and raises
// such tiles to powers. Tiles and evaluators refer to a context they do not own, so the bindings
// tie lifetimes together: Python may drop its own name for a context while an object that needs it
// is still in use.
void bindCTileVector(py::module_& m)
{
  auto cls = bindListVector<std::vector<CTile>>(m, "CTileVector", "A vector (list) of CTile objects.");
  // Reports the context of each element in order, repeated where elements share one; an empty
  // vector gives an empty result. The pointers are borrowed.
  keepVectorElementContextsAlive(cls, [](py::handle v) {
    std::vector<const HeContext*> res;
    // The cast yields a reference to the vector inside the Python object, so no tile is copied.
    for (const CTile& c : v.cast<const std::vector<CTile>&>())
      res.push_back(&c.getHeContext());
    return res;
  });
}

void bindNativeFunctionEvaluator(py::module_& m)
{
  // keep_alive<1, 2> makes the new evaluator (1) hold its context argument (2).
  py::class_<NativeFunctionEvaluator>(m, "NativeFunctionEvaluator", R"(
Holds functions supplied directly by the underlying schemes.
)")
      .def(py::init<HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
A constructor from a context; constructs an empty object.

:param he: the context.
:type he: HeContext
)")
      .def("power_in_place", &NativeFunctionEvaluator::powerInPlace, py::arg("c"), py::arg("p"), R"(
Raises every slot of c to the power p, in place.

:param c: the ciphertext.
:type c: CTile
:param p: the power.
:type p: int
)")
      .def(
          "total_product",
          [](const NativeFunctionEvaluator& eval, const std::vector<CTile>& v, const HeContext& he) {
            // An empty product has no factor to start from, so it is refused before any result is
            // made; pybind11 turns this exception into ValueError.
            if (v.empty())
              throw std::invalid_argument("Empty multiplicands vector");
            CTile res(he);
            eval.totalProduct(res, v);
            return res;
          },
          py::arg("v"), py::arg("he"), KeepsContextAlive(), R"(
The element-wise product of all ciphertexts of v, computed in a depth-efficient manner.

:param v: the factors.
:type v: CTileVector
:param he: the context of the result.
:type he: HeContext
:rtype: CTile
)");
}

} // namespace ulvarix
