/*
 * Passes saved objects through named buffers. A Storage subclass opens a Buffer around a stream,
 * the caller uses that stream through in() or out(), and close() hands the buffer back through
 * onBufferClose. A Buffer holds a reference to its Storage, which must therefore outlive it.
 */
#include "hebase/utils/Storage.h"

#include <iostream>

#include "hebase/utils/Assert.h"
#include "hebase/utils/Saveable.h"

namespace ulvarix {

Buffer::Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::ostream> out)
    : storage(storage), name(name), outStream(std::move(out)), mode(OPEN_OUT)
{
}

Buffer::Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::istream> in)
    : storage(storage), name(name), inStream(std::move(in)), mode(OPEN_IN)
{
}

Buffer::Buffer(Buffer&& other) noexcept
    : storage(other.storage), name(std::move(other.name)), outStream(std::move(other.outStream)),
      inStream(std::move(other.inStream)), mode(other.mode)
{
  // Without this the moved-from buffer's destructor would also call onBufferClose, with its
  // streams gone.
  other.mode = CLOSED;
}

Buffer::~Buffer()
{
  // Destructors are noexcept by default, so an exception leaving this one would end the program.
  try {
    close();
  } catch (const std::exception& e) {
    std::cerr << "Failed to close storage buffer " << name << ": " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Failed to close storage buffer " << name << std::endl;
  }
}

std::istream& Buffer::in()
{
  // Also fails after close(), since the mode is then CLOSED.
  always_assert(mode == OPEN_IN);
  return *inStream;
}

std::ostream& Buffer::out()
{
  always_assert(mode == OPEN_OUT);
  return *outStream;
}

void Buffer::close()
{
  if (mode == CLOSED)
    return;
  // The storage sees the buffer still open; it counts as closed even when the storage throws,
  // so onBufferClose is called once.
  try {
    storage.onBufferClose(*this);
  } catch (...) {
    mode = CLOSED;
    throw;
  }
  mode = CLOSED;
}

void Storage::save(Saveable& object, const std::string& name)
{
  Buffer buffer = openForWrite(name);
  object.save(buffer.out());
  // Closed here, not by the destructor, so a failure to store the bytes reaches the caller.
  buffer.close();
}

void Storage::read(const std::string& name, const std::string& what, const std::function<void(std::istream&)>& read)
{
  Buffer buffer = openForRead(name);
  const std::string path = getBufferPath(name);
  // Used to name the place in error messages: a file path where there is one, else the buffer
  // name.
  const std::string source = path.empty() ? "The storage buffer " + name : "The file " + path;
  Saveable::readWhole(buffer.in(), source, what, read, path);
  buffer.close();
}

std::string Storage::getBufferPath(const std::string&) const { return ""; }

std::shared_ptr<Saveable> Storage::load(const HeContext& context, const std::string& name)
{
  std::shared_ptr<Saveable> res;
  // The callback runs inside read, before it returns, so capturing res by reference is enough to
  // carry the object out.
  read(name, "object", [&](std::istream& in) { res = Saveable::load(context, in); });
  return res;
}

} // namespace ulvarix
