#include "python/PythonBackedStorage.h"

#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace py = pybind11;

namespace ulvarix {

namespace {

// The bindings never release the interpreter lock, so a thread without it may be one the lock holder
// waits for: taking the lock there could hang, and calling Python without it could crash.
bool holdsInterpreterLock() { return Py_IsInitialized() && PyGILState_Check(); }

void requireInterpreterLock()
{
  if (!holdsInterpreterLock())
    throw std::runtime_error("PythonBackedStorage can only be used by calls made from Python, on the calling "
                             "thread: this thread does not hold the Python interpreter lock.");
}

} // namespace

py::object PythonBackedStorage::handlerMethod(const py::object& handler, const char* name)
{
  // A missing attribute raises the interpreter's AttributeError unchanged.
  py::object method = handler.attr(name);
  if (!PyCallable_Check(method.ptr()))
    throw std::invalid_argument(std::string("Handler object doesn't have method ") + name);
  return method;
}

PythonBackedStorage::PythonBackedStorage(const py::object& h)
    : handler(h), getBufferForRead(handlerMethod(h, "get_buffer_for_read")),
      onBufferWriteOpen(handlerMethod(h, "on_buffer_write_open")),
      onBufferWriteClose(handlerMethod(h, "on_buffer_write_close"))
{
}

PythonBackedStorage::~PythonBackedStorage()
{
  // The last owner may be a library object released on another thread, or after the interpreter has shut
  // down: the references are then left unreleased, a small leak rather than a hang or a crash.
  if (!holdsInterpreterLock()) {
    handler.release();
    getBufferForRead.release();
    onBufferWriteOpen.release();
    onBufferWriteClose.release();
    return;
  }
  onBufferWriteClose = py::object();
  onBufferWriteOpen = py::object();
  getBufferForRead = py::object();
  handler = py::object();
}

Buffer PythonBackedStorage::openForRead(const std::string& name)
{
  requireInterpreterLock();
  // Anything but bytes raises TypeError "Object of type '...' is not an instance of 'bytes'".
  py::bytes data = getBufferForRead(py::str(name));
  auto in = std::make_shared<std::istringstream>(static_cast<std::string>(data), std::ios::in | std::ios::binary);
  return Buffer(*this, name, std::shared_ptr<std::istream>(std::move(in)));
}

Buffer PythonBackedStorage::openForWrite(const std::string& name)
{
  requireInterpreterLock();
  onBufferWriteOpen(py::str(name));
  auto out = std::make_shared<std::ostringstream>(std::ios::out | std::ios::binary);
  return Buffer(*this, name, std::shared_ptr<std::ostream>(std::move(out)));
}

void PythonBackedStorage::onBufferClose(Buffer& buffer)
{
  if (buffer.mode != Buffer::OPEN_OUT)
    return;
  // A buffer closed while an exception unwinds holds a partial object: the handler is not handed it,
  // so it never stores a truncated buffer as if it were complete.
  if (std::uncaught_exceptions() > 0)
    return;
  auto out = std::dynamic_pointer_cast<std::ostringstream>(buffer.outStream);
  if (!out)
    throw std::logic_error("PythonBackedStorage: buffer " + buffer.name + " was not opened by this storage");
  requireInterpreterLock();
  onBufferWriteClose(py::str(buffer.name), py::bytes(out->str()));
}

} // namespace ulvarix
