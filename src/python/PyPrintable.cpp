// Bindings of the printing model: Verbosity, Printable, and the process-wide PrintOptions.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/Printable.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

std::string printableRepr(const Printable& p)
{
  // A repr shows no decrypted value: Python puts it into exception texts (a missing dictionary key, a list's
  // index) and logs. Asked for by another bound call (pybind11 listing a wrong call's arguments, an error text
  // quoting one), it shows the layout only.
  DecryptedValuesHidden hidden;
  return p.toString(nestedBoundCallDepth() > 1 ? VERBOSITY_LOW : VERBOSITY_REGULAR);
}

void bindVerbosity(py::module_& m)
{
  py::enum_<Verbosity>(m, "Verbosity", "Verbosity levels.")
      .value("VERBOSITY_NONE", VERBOSITY_NONE)
      .value("VERBOSITY_LOW", VERBOSITY_LOW)
      .value("VERBOSITY_REGULAR", VERBOSITY_REGULAR)
      .value("VERBOSITY_DETAILED", VERBOSITY_DETAILED)
      .value("VERBOSITY_EXTRA_DETAILED", VERBOSITY_EXTRA_DETAILED)
      .export_values();
}

void bindPrintable(py::module_& m)
{
  py::class_<Printable, std::shared_ptr<Printable>>(m, "Printable")
      .def(
          "to_string", [](const Printable& p, Verbosity verbosity) { return p.toString(verbosity); },
          py::arg("verbosity") = VERBOSITY_REGULAR,
          R"(
Converts the object to a string.

:param verbosity: the verbosity level, default VERBOSITY_REGULAR.
:type verbosity: Verbosity
:return: the object's description.
:rtype: str
)")
      .def("__repr__", [](const Printable& p) { return printableRepr(p); })
      // str (print) shows what to_string shows: for a ciphertext, where the key is, its first values.
      .def("__str__", [](const Printable& p) {
        return p.toString(nestedBoundCallDepth() > 1 ? VERBOSITY_LOW : VERBOSITY_REGULAR);
      });
}

namespace {

// A numeric setting bound with its range: a value outside it is refused with ValueError naming the range, and the
// setting keeps its value.
template <int32_t PrintOptions::*field>
void defBounded(py::class_<PrintOptions>& cls, const char* name, int32_t low, int32_t high, const char* doc)
{
  cls.def_property(
      name, [](const PrintOptions& po) { return po.*field; },
      [name, low, high](PrintOptions& po, int32_t value) {
        if (value < low || value > high)
          throw py::value_error(std::string(name) + " must be from " + std::to_string(low) + " to " +
                                std::to_string(high) + ", not " + std::to_string(value));
        po.*field = value;
      },
      doc);
}

} // namespace

void bindPrintOptions(py::module_& m)
{
  py::class_<PrintOptions> cls(m, "PrintOptions", R"(
Options that affect how the library's objects print themselves for debug purposes.

This is a singleton obtained by get_print_options(); changing its members affects all later
debug prints. For example, when a CTile is printed and the secret key is available, part of the
encrypted vector is printed: num_printed_elements elements from its beginning (default 4) and
num_printed_last_elements from its end (default 1). A numeric setting outside its range raises
ValueError and keeps its value.
)");
  defBounded<&PrintOptions::numPrintedElements>(
      cls, "num_printed_elements", 0, PrintOptions::maxPrintedElements,
      "\nWhen printing an array, how many elements are printed (0 to 1048576).");
  defBounded<&PrintOptions::numPrintedLastElements>(
      cls, "num_printed_last_elements", 0, PrintOptions::maxPrintedElements,
      "\nWhen printing an array, how many additional elements are printed at the end (0 to 1048576).");
  defBounded<&PrintOptions::precision>(cls, "precision", 0, PrintOptions::maxPrecision,
                                      "\nPrecision used when printing floating-point numbers (0 to 100).");
  defBounded<&PrintOptions::tableCellWidth>(cls, "table_cell_width", 0, PrintOptions::maxTableCellWidth,
                                           "\nWidth of an element when printing tables of numbers (0 to 1000).");
  cls.def_readwrite("print_complex_numbers", &PrintOptions::printComplexNumbers,
                    "\nWhen false, the imaginary part is discarded even when complex numbers are printed;\n"
                    "useful with schemes such as CKKS when the imaginary part is not used.")
      .def_readwrite("use_scientific_notation", &PrintOptions::useScientificNotation,
                     "\nWhen false, numbers are printed in conventional decimal form (\"1.234\").")
      .def_property(
          "factor", [](const PrintOptions& po) { return po.factor; },
          [](PrintOptions& po, double factor) {
            if (!std::isfinite(factor))
              throw py::value_error("factor must be a finite number, not " + shortNumber(factor));
            po.factor = factor;
          },
          "\nWhen not one, some ciphertext prints also show the values multiplied by this factor,\n"
          "next to the unmultiplied ones; a finite number.")
      .def_readwrite("print_encrypted_content", &PrintOptions::printEncryptedContent,
                     "\nWhen true, some ciphertext prints also print the ciphertext itself, such as the CRT\n"
                     "residues of its polynomials.")
      .def_readwrite("tt_demo_tiles", &PrintOptions::ttDemoTiles,
                     "\nWhen true, tile-tensor prints add a demonstration of the tiles; this works only for\n"
                     "2 non-trivial tile dimensions.");

  // By reference: the Python object is a view of the settings the library prints with.
  m.def(
      "get_print_options", []() -> PrintOptions& { return getPrintOptions(); }, py::return_value_policy::reference,
      R"(
Returns the singleton PrintOptions object that controls the print settings; it can be used to
inspect and change them.

:return: the process-wide print settings.
:rtype: PrintOptions
)");
}

} // namespace ulvarix
