// Binding of FieldType and Field, the encrypted operands and results of the table's queries.
#include <pybind11/pybind11.h>

#include <sstream>
#include <string>

#include "db/Field.h"
#include "hebase/HeContext.h"
#include "python/PyBindings.h"

namespace py = pybind11;

namespace ulvarix {

// Registers the query field and its type enumeration with Python, and moves fields between Python
// and bytes or files. The buffer methods run the field's own save and load over in-memory streams,
// while the file methods are bound directly and hand their byte counts back to Python. Loading
// fills a field that exists already, so Python first constructs an empty one on a context and then
// loads into it.
void bindField(py::module_& m)
{
  py::enum_<FieldType>(m, "FieldType", "Type of a field in an encrypted database (the table).")
      .value("HYBRID_BITWISE", HYBRID_BITWISE)
      .value("NUM", NUM)
      .value("INDICATORS", INDICATORS)
      .value("MASK", MASK);

  py::class_<Field, std::shared_ptr<Field>>(m, "Field", R"(
Input and result of the table's encrypted SQL-like queries: for example made by
Table.create_compare_value and passed to a query such as Table.count_query.
)")
      .def(
          "save_to_buffer",
          [](const Field& f) {
            // Binary mode keeps the saved bytes free of newline translation on platforms that have
            // it; load_from_buffer opens its stream the same way.
            std::ostringstream out(std::ios::out | std::ios::binary);
            f.save(out);
            // The wrapping in py::bytes matters: a plain std::string would be decoded as UTF-8 on
            // its way to Python, which raises for bytes that are not valid text.
            return py::bytes(out.str());
          },
          R"(
Saves the field into a memory buffer.

:rtype: bytes
)")
      .def(
          "load_from_buffer",
          [](Field& f, const py::bytes& buf) {
            // The library's readers throw when the input runs short, so truncated bytes raise.
            std::istringstream in(static_cast<std::string>(buf), std::ios::in | std::ios::binary);
            f.load(in);
          },
          py::arg("buf"), R"(
Loads the field from a memory buffer written by save_to_buffer.

:param buf: the saved field.
:type buf: bytes
)")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"(
An empty field bound to the context: no tiles, no mask.

:param he: the context.
:type he: HeContext
)")
      .def("save_to_file", &Field::saveToFile, py::arg("file_name"), R"(
Writes the field in binary form to a file.

:param file_name: the file to write.
:type file_name: str
:return: the number of bytes written.
:rtype: int
)")
      .def("load_from_file", &Field::loadFromFile, py::arg("file_name"), R"(
Loads the field from a file written by save_to_file.

:param file_name: the file to read.
:type file_name: str
:return: the number of bytes read.
:rtype: int
)");
}

} // namespace ulvarix
