#ifndef SRC_HEBASE_UTILS_STORAGE_H_
#define SRC_HEBASE_UTILS_STORAGE_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

namespace ulvarix {

class HeContext;
class Saveable;
class Storage;

/// One open named buffer of a Storage; tells its storage when it closes.
class Buffer
{
public:
  enum Mode
  {
    CLOSED = 0,
    OPEN_IN = 1,
    OPEN_OUT = 2
  };

  Storage& storage;
  std::string name;
  std::shared_ptr<std::ostream> outStream;
  std::shared_ptr<std::istream> inStream;
  int32_t mode = CLOSED;

  Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::ostream> out);
  Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::istream> in);
  /// Ownership of the open buffer moves: only the new one closes it.
  Buffer(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer& operator=(Buffer&&) = delete;
  /// Closes a buffer left open; a failure there cannot reach the caller and is reported on standard error.
  ~Buffer();

  std::istream& in();
  std::ostream& out();
  /// Tells the storage once; later calls do nothing.
  void close();
};

/// A set of named byte buffers into which an object can be saved piecewise.
class Storage
{
public:
  virtual ~Storage() = default;

  virtual Buffer openForRead(const std::string& name) = 0;
  virtual Buffer openForWrite(const std::string& name) = 0;
  /// Called once for every buffer opened, when it closes; makes written bytes durable.
  virtual void onBufferClose(Buffer& buffer) = 0;

  /// Has read read the buffer name, which holds the saved what; a buffer that ends before read is done is
  /// reported as truncated, naming it.
  void read(const std::string& name, const std::string& what, const std::function<void(std::istream&)>& read);
  /// The file that holds the buffer name, or empty when the storage keeps no files.
  virtual std::string getBufferPath(const std::string& name) const;

  /// Saves the whole object, header included, into one buffer.
  void save(Saveable& object, const std::string& name);
  /// Loads an object of any registered class from one buffer.
  std::shared_ptr<Saveable> load(const HeContext& context, const std::string& name);
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_STORAGE_H_ */
