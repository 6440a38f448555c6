// Bindings of persistence: bytes and files for every saveable class, and attaching to a Storage.
#include <pybind11/pybind11.h>

#include <sstream>

#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableBasic.h"
#include "hebase/utils/Storage.h"
#include "python/PyBindings.h"
#include "python/PyViews.h"

namespace py = pybind11;

namespace ulvarix {

void bindSaveableBasic(py::module_& m)
{
  py::class_<SaveableBasic, Printable, std::shared_ptr<SaveableBasic>>(m, "SaveableBasic")
      .def(
          "save_to_buffer",
          [](const SaveableBasic& obj) {
            std::ostringstream out(std::ios::out | std::ios::binary);
            obj.save(out);
            return py::bytes(out.str());
          },
          R"(
Saves this object into a buffer.

:return: a memory buffer containing the saved object.
:rtype: bytes
)")
      .def(
          "load_from_buffer",
          [](SaveableBasic& obj, const py::bytes& buf) {
            // The library's readers throw when the input runs short, so truncated bytes raise.
            std::istringstream in(static_cast<std::string>(buf), std::ios::in | std::ios::binary);
            // Loading replaces a tensor's tiles and a shape's dims: the views into them are kept valid.
            ViewGuard guard(obj);
            obj.load(in);
          },
          py::arg("buf"),
          R"(
Loads this object from a buffer.

:param buf: the memory buffer to load from.
:type buf: bytes
)");
}

void bindSaveable(py::module_& m)
{
  py::class_<Saveable, SaveableBasic, std::shared_ptr<Saveable>>(m, "Saveable")
      .def("get_class_name", &Saveable::getClassNameImpl, R"(
Returns the class name of the object.

:rtype: str
)")
      .def(
          "save_to_file", [](const Saveable& obj, const std::string& fileName) { return obj.saveToFile(fileName); },
          py::arg("file_name"), R"(
Saves this object into a file in binary form.

:param file_name: the file to write; an existing file is overwritten.
:type file_name: str
:return: the number of bytes written.
:rtype: int
)")
      .def(
          "load_from_file",
          [](Saveable& obj, const std::string& fileName) {
            ViewGuard guard(obj);
            return obj.loadFromFile(fileName);
          },
          py::arg("file_name"), R"(
Loads this object from a file. The file must have been saved by save_to_file().

:param file_name: the file to read.
:type file_name: str
:return: the number of bytes read.
:rtype: int
)")
      // A missing storage is refused by the conversion, before the library could use it.
      .def("attach_input_storage", &Saveable::attachInputStorage, py::arg("storage").none(false), R"(
Attaches an input storage and immediately looks for a header inside it and verifies it.

:param storage: the storage to read from.
:type storage: Storage
)")
      .def("attach_output_storage", &Saveable::attachOutputStorage, py::arg("storage").none(false), R"(
Attaches an output storage and immediately writes the object's header into it.

:param storage: the storage to write into.
:type storage: Storage
)")
      .def("flush_to_storage", &Saveable::flushToStorage, R"(
Finalises the storing of an object attached to an output storage. Must be called once, when the
caller has finished with the object.
)");
}

} // namespace ulvarix
