// Bindings of the named-buffer stores: Storage, FileStorage and PythonBackedStorage.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/Storage.h"
#include "python/PyBindings.h"
#include "python/PyLifetime.h"
#include "python/PythonBackedStorage.h"

namespace py = pybind11;

namespace ulvarix {

// Has to run before bindFileStorage and bindPythonBackedStorage, which name Storage as their base
// and inherit save and load from it. No constructor is bound, so Python uses it through those
// classes.
void bindStorage(py::module_& m)
{
  // Both arguments are positional: no keyword names.
  py::class_<Storage, std::shared_ptr<Storage>>(m, "Storage", R"(
An abstract class that allows saving saveable objects to a storage and loading them from it.
)")
      .def("save", &Storage::save, R"(
Saves a saveable object into a buffer.

:param arg0: the object to save.
:type arg0: Saveable
:param arg1: the name of the buffer in the storage.
:type arg1: str
)")
      // A loaded tile keeps its context's Python object alive, as every tile made from Python does.
      .def("load", &Storage::load, KeepsContextAlive(), R"(
Loads a saveable object from a buffer, as an object of the class it was saved from.

:param arg0: the context the object was saved under.
:type arg0: HeContext
:param arg1: the name of the buffer in the storage.
:type arg1: str
:return: the loaded object.
:rtype: Saveable
)");
}

// The default false becomes Python's False when the constructor is registered. pybind11 does not
// convert a float to int, so 1.0 raises TypeError.
void bindFileStorage(py::module_& m)
{
  // create is taken as an int so that True, False and plain integers are all accepted.
  py::class_<FileStorage, Storage, std::shared_ptr<FileStorage>>(m, "FileStorage", R"(
A file-system implementation of Storage: each buffer is a file of one directory.
)")
      .def(py::init([](const std::string& rootPath, int create) {
             // Any nonzero number counts as true, so 2 or -1 also empties an existing folder. To
             // reopen stored buffers, pass create as false.
             return std::make_shared<FileStorage>(rootPath, create != 0);
           }),
           py::arg("root_path"), py::arg("create") = false, R"(
:param root_path: the folder where the data is stored.
:type root_path: str
:param create: when true, the folder is created if it does not exist and emptied if it does;
    when false, it must exist.
:type create: int
)");
}

void bindPythonBackedStorage(py::module_& m)
{
  // The handler is taken as any Python object, and no keep_alive ties it here: its lifetime is
  // left to PythonBackedStorage. A dict is enough for a minimal handler: on_buffer_write_close
  // stores data under name, and get_buffer_for_read returns that entry. on_buffer_write_open may
  // then do nothing, because the close call brings the entire content.
  py::class_<PythonBackedStorage, Storage, std::shared_ptr<PythonBackedStorage>>(m, "PythonBackedStorage", R"(
Allows hooking Python code to handle load and save operations, to implement a custom storage engine.
)")
      .def(py::init([](const py::object& handler) { return std::make_shared<PythonBackedStorage>(handler); }),
           R"(
:param arg0: the handler object, which must provide three methods:

    - get_buffer_for_read(name: str) -> bytes: called when buffer ``name`` is opened for reading;
      returns the whole content of the buffer.
    - on_buffer_write_open(name: str): called when writing buffer ``name`` starts.
    - on_buffer_write_close(name: str, data: bytes): called when a written buffer is closed, with
      the entire content written to it.
)");
}

} // namespace ulvarix
