// Enumeration fields read from Python are views of the field (they show later writes and keep their object
// alive), as pybind11 2 reads them. pybind11 3 casts every enumeration by copy through its own caster; turning
// that caster off for the enumerations whose fields are documented as views brings back the class caster,
// which honours def_readwrite's reference policy. Every binding source must see this before it casts one of
// these types, so it is included by the bindings' common headers.
#ifndef SRC_PYTHON_PYENUMFIELDS_H_
#define SRC_PYTHON_PYENUMFIELDS_H_

#include <type_traits>
#include <pybind11/pybind11.h>

#include "hebase/PublicFunctions.h"
#include "hebase/utils/Printable.h"

#if PYBIND11_VERSION_MAJOR >= 3
namespace pybind11::detail {
template <>
struct type_caster_enum_type_enabled<ulvarix::Verbosity> : std::false_type
{};
template <>
struct type_caster_enum_type_enabled<ulvarix::RotationSetType> : std::false_type
{};
template <>
struct type_caster_enum_type_enabled<ulvarix::ConjugationSupport> : std::false_type
{};
} // namespace pybind11::detail
#endif

#endif /* SRC_PYTHON_PYENUMFIELDS_H_ */
