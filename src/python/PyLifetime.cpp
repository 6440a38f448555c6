#include "python/PyLifetime.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"

namespace py = pybind11;

namespace ulvarix {

py::object findContextObject(const HeContext& he)
{
  // Resolve the dynamic class the way a returned context is converted, so a MockupContext is looked up
  // as one; then only an instance already registered under that address and class matches.
  auto [src, tinfo] = py::detail::type_caster_base<HeContext>::src_and_type(&he);
  if (tinfo == nullptr)
    return py::object();
  return py::reinterpret_steal<py::object>(
      py::detail::find_registered_python_instance(const_cast<void*>(src), tinfo));
}

void keepContextAlive(py::handle made)
{
  if (!made || made.is_none())
    return;
  const HeContext* he = nullptr;
  if (py::isinstance<CTile>(made))
    he = &made.cast<const CTile&>().getHeContext();
  else if (py::isinstance<PTile>(made))
    he = &made.cast<const PTile&>().getHeContext();
  else if (py::isinstance<Encoder>(made))
    he = &made.cast<const Encoder&>().getHeContext();
  if (he == nullptr)
    return;
  py::object context = findContextObject(*he);
  if (context)
    py::detail::keep_alive_impl(made, context);
}

} // namespace ulvarix
