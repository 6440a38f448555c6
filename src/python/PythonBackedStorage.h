#ifndef SRC_PYTHON_PYTHONBACKEDSTORAGE_H_
#define SRC_PYTHON_PYTHONBACKEDSTORAGE_H_

#include <pybind11/pybind11.h>

#include <string>

#include "hebase/utils/Storage.h"

namespace ulvarix {

/// A Storage whose buffers a Python handler object keeps: reads ask the handler for the bytes, writes are
/// collected in memory and handed to it when the buffer closes (not when it closes because a save failed).
/// The only place the library calls into Python.
class PythonBackedStorage : public Storage
{
  pybind11::object handler;
  pybind11::object getBufferForRead;
  pybind11::object onBufferWriteOpen;
  pybind11::object onBufferWriteClose;

  static pybind11::object handlerMethod(const pybind11::object& handler, const char* name);

public:
  /// Looks the three methods up once: get_buffer_for_read, on_buffer_write_open, on_buffer_write_close.
  explicit PythonBackedStorage(const pybind11::object& handler);
  ~PythonBackedStorage() override;

  PythonBackedStorage(const PythonBackedStorage&) = delete;
  PythonBackedStorage& operator=(const PythonBackedStorage&) = delete;

  Buffer openForRead(const std::string& name) override;
  Buffer openForWrite(const std::string& name) override;
  void onBufferClose(Buffer& buffer) override;
};

} // namespace ulvarix

#endif /* SRC_PYTHON_PYTHONBACKEDSTORAGE_H_ */
