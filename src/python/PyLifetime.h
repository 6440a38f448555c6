#ifndef SRC_PYTHON_PYLIFETIME_H_
#define SRC_PYTHON_PYLIFETIME_H_

// Lifetime links between Python objects and the context they were made on.
//
// Library tiles and encoders refer to their HeContext without owning it. From Python, deleting the
// context object while a tile still uses it must not leave the tile pointing at freed memory, so every
// binding that makes such an object ties it to the Python object of its context: the context lives at
// least as long as the tile or encoder.

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

namespace ulvarix {

class HeContext;

/// The live Python object that represents he, found by its most derived registered class; an empty
/// object when there is none (a context made inside the library and never handed to Python).
pybind11::object findContextObject(const HeContext& he);

/// When made is a CTile, PTile, Encoder, tile tensor, encrypted batch or data, protocol message, model,
/// model encoder or table Field, keeps the Python object of its context alive for as long as
/// made lives. Anything else (None, another class, a context with no Python object) is left alone.
void keepContextAlive(pybind11::handle made);

/// Makes the Python object holder keep the Python object of each context alive (each once).
void keepContextsAlive(pybind11::handle holder, const std::vector<const HeContext*>& contexts);

/// For a list-like vector class whose elements are made on contexts: after every member that stores
/// elements, the vector keeps their contexts alive; an element popped out keeps its own context alive,
/// and a vector read by a slice keeps those of its elements.
void keepVectorElementContextsAlive(pybind11::handle cls,
                                    std::function<std::vector<const HeContext*>(pybind11::handle)> contextsOf);

/// Call attribute of the bindings that make tiles or encoders: after the call, keepContextAlive runs
/// on the result, or on self for a constructor.
struct KeepsContextAlive
{
};

/// Call attribute: the result keeps argument Patient (1 for self) alive, as py::keep_alive<0, Patient>, whose
/// hook pybind11 3 also runs when the arguments did not convert, on its try-the-next-overload mark.
template <size_t Patient>
struct ResultKeepsAlive
{
};

} // namespace ulvarix

namespace pybind11 {
namespace detail {

template <>
struct process_attribute<ulvarix::KeepsContextAlive> : process_attribute_default<ulvarix::KeepsContextAlive>
{
  static void postcall(function_call& call, handle ret)
  {
    // pybind11 3 runs this hook after arguments that did not convert too, with its try-the-next-overload mark.
    if (ret.ptr() == PYBIND11_TRY_NEXT_OVERLOAD)
      return;
    // Constructors return None; the object they built is the call's self.
    ulvarix::keepContextAlive(call.init_self ? call.init_self : ret);
  }
};

template <size_t Patient>
struct process_attribute<ulvarix::ResultKeepsAlive<Patient>> : process_attribute_default<ulvarix::ResultKeepsAlive<Patient>>
{
  static void postcall(function_call& call, handle ret)
  {
    if (ret.ptr() != PYBIND11_TRY_NEXT_OVERLOAD)
      keep_alive_impl(0, Patient, call, ret);
  }
};

} // namespace detail
} // namespace pybind11

#endif /* SRC_PYTHON_PYLIFETIME_H_ */
