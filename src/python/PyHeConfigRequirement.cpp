// Binding of HeConfigRequirement, what a caller asks of a context before initialising it.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "hebase/HeConfigRequirement.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

namespace {

// Exposes a context requirement to Python so that a bad number is refused when it is assigned, not
// later when a context is built. Number properties are read through small getters and written
// through setters that call a checker of HeConfigRequirement first and store the value afterwards,
// so a refused value leaves the earlier one in place. The switches are plain attributes,
// public_functions is read as a view into the requirement, and the multi-party configuration is
// copied both ways.
template <int HeConfigRequirement::*field>
auto countGetter()
{
  // The member pointer is a template argument, so the lambda captures nothing and each
  // instantiation reads one fixed member. It returns the int by value: Python gets a number, not a
  // link to the field.
  return [](const HeConfigRequirement& req) { return req.*field; };
}

// A count set from Python is checked as the constructor checks it: a negative one no context has is refused here,
// not when a context is built from it.
template <int HeConfigRequirement::*field>
auto countSetter(const char* name, bool unsetAllowed)
{
  // The setter captures name as a bare pointer and keeps it for as long as the property exists.
  // Callers must therefore pass text that lives that long, as the string literals below do; the
  // c_str() of a temporary string would dangle.
  return [name, unsetAllowed](HeConfigRequirement& req, int value) {
    // The check has to stand before the assignment, since it refuses by throwing. Both precisions
    // pass true for unsetAllowed, so -1 is stored and later takes the default, while -2 raises and
    // the old precision stays.
    HeConfigRequirement::requireCount(name, value, unsetAllowed);
    req.*field = value;
  };
}

} // namespace

// Printable must be registered before this runs, because pybind11 refuses a class whose base it
// does not know, and the module would fail to import.
void bindHeConfigRequirement(py::module_& m)
{
  // Python sees Printable only: the requirement prints, but is saved only as part of a context.
  py::class_<HeConfigRequirement, Printable, std::shared_ptr<HeConfigRequirement>>(m, "HeConfigRequirement", R"(
The requirements a context must meet: slots, multiplication depth, precision, security level,
bootstrapping and the functions its public keys support.
)")
      .def(py::init<int, int, int, int, int>(), py::arg("num_slots"), py::arg("multiplication_depth"),
           py::arg("fractional_part_precision"), py::arg("integer_part_precision"), py::arg("security_level") = 128,
           R"(
:param num_slots: the number of slots of each ciphertext.
:type num_slots: int
:param multiplication_depth: the number of multiplications a ciphertext must survive.
:type multiplication_depth: int
:param fractional_part_precision: bits of precision after the binary point.
:type fractional_part_precision: int
:param integer_part_precision: bits of precision before the binary point.
:type integer_part_precision: int
:param security_level: bits of security, at least 128.
:type security_level: int
:raises ValueError: for a security level below 128, a slot count that is not a power of two from 1 to 65536, a
    depth outside 0 to 1024, or a precision below -1.
)")
      .def_static("insecure", &HeConfigRequirement::insecure, py::arg("num_slots"), py::arg("multiplication_depth"),
                  py::arg("fractional_part_precision") = -1, py::arg("integer_part_precision") = -1, R"(
A requirement with security level 0, for tests and experiments only. A precision of -1 takes the default;
a slot count that is not a power of two from 1 to 65536, a depth outside 0 to 1024 or a negative precision raise
ValueError naming them.

:rtype: HeConfigRequirement
)")
      .def_property(
          "num_slots", countGetter<&HeConfigRequirement::numSlots>(),
          [](HeConfigRequirement& req, int value) {
            // Slot counts have a checker of their own, as a lower limit is not enough for them:
            // 4096 passes, while 5000 lies within the range but is no power of two and raises.
            HeConfigRequirement::requireSlotCount(value, false);
            req.numSlots = value;
          },
          "\nThe number of slots of each ciphertext: a power of two from 1 to 65536, else ValueError.")
      .def_property(
          "multiplication_depth", countGetter<&HeConfigRequirement::multiplicationDepth>(),
          [](HeConfigRequirement& req, int value) {
            // Both ends are allowed: 0 asks for no multiplications and 1024 is the largest depth,
            // so 1025 raises and the old depth stays.
            HeConfigRequirement::requireMultiplicationDepth(value, false);
            req.multiplicationDepth = value;
          },
          "\nThe number of multiplications a ciphertext must survive: 0 to 1024, else ValueError.")
      .def_property("fractional_part_precision", countGetter<&HeConfigRequirement::fractionalPartPrecision>(),
                    countSetter<&HeConfigRequirement::fractionalPartPrecision>("fractional_part_precision", true),
                    "\nBits of precision after the binary point (the bits of the scale); -1 takes the default, "
                    "below it ValueError.")
      .def_property("integer_part_precision", countGetter<&HeConfigRequirement::integerPartPrecision>(),
                    countSetter<&HeConfigRequirement::integerPartPrecision>("integer_part_precision", true),
                    "\nBits of precision before the binary point; -1 takes the default, below it ValueError.")
      .def_property(
          "security_level", [](const HeConfigRequirement& req) { return req.securityLevel; },
          [](HeConfigRequirement& req, int level) {
            // The property is wider than the constructor: it also takes 0, which turns an existing
            // requirement into an insecure one. 127 raises in both places, and 128 is accepted in
            // both.
            HeConfigRequirement::requireSecurityLevel(level, true);
            req.securityLevel = level;
          },
          R"(
Bits of security: at least 128, or 0 for an insecure requirement.

:raises ValueError: when set to any other value.
)")
      .def_readwrite("bootstrappable", &HeConfigRequirement::bootstrappable,
                     "\nWhether ciphertexts can be bootstrapped.")
      .def_readwrite("automatic_bootstrapping", &HeConfigRequirement::automaticBootstrapping,
                     "\nWhether a ciphertext is bootstrapped automatically when it reaches the bootstrapping chain "
                     "index;\nneeds bootstrappable. Bootstrapping holds values of |x| < 2^integer_part_precision "
                     "with an\nabsolute error within HeContext.get_bootstrap_error_bound(), about 2^-20 or less for "
                     "values spread\nover their slots (see CTile.bootstrap).")
      // Reading gives a view into the requirement that keeps it alive; assigning copies.
      .def_readwrite("public_functions", &HeConfigRequirement::publicFunctions,
                     "\nThe functions the public keys must support.")
      .def(
          "set_multi_party_config",
          [](HeConfigRequirement& req, const MultiPartyConfig& config) { req.multiPartyConfig = config; },
          py::arg("mp_config"), R"(
Sets a copy of the given multi-party configuration, replacing any earlier one.

:param mp_config: the participant's configuration.
:type mp_config: MultiPartyConfig
)")
      .def(
          "get_multi_party_config",
          [](const HeConfigRequirement& req) {
            // Reading an empty optional through * is undefined behaviour, so the empty case is
            // turned into an exception, which Python sees as RuntimeError.
            if (!req.multiPartyConfig.has_value())
              throw std::runtime_error("This HeConfigRequirement does not have multi-party configuration.");
            // The lambda returns by value, so Python gets its own copy. Changes to it do not reach
            // the requirement until it is passed to set_multi_party_config again.
            return *req.multiPartyConfig;
          },
          R"(
Returns a copy of the multi-party configuration.

:rtype: MultiPartyConfig
:raises RuntimeError: when the requirement has none.
)");
}

} // namespace ulvarix
