#ifndef SRC_HEBASE_UTILS_MAPPEDFILEINBUF_H_
#define SRC_HEBASE_UTILS_MAPPEDFILEINBUF_H_

#include <cstddef>
#include <streambuf>
#include <string>

namespace ulvarix {

/// Reads a regular file through a read-only mapping of it: large reads (the words of a context's keys) are copied
/// from the page cache on all of the engine's threads rather than by one system call, and the pages behind the
/// reader are unmapped as it advances, so that the file never counts in the process's memory beyond a window.
/// Seeks go anywhere in the file (a page read again is mapped again from the page cache).
class MappedFileInBuf : public std::streambuf
{
public:
  /// Maps path; isOpen() is false when it cannot be mapped (not a regular file, empty, mapping refused), and the
  /// caller then reads it otherwise.
  explicit MappedFileInBuf(const std::string& path);
  ~MappedFileInBuf() override;
  MappedFileInBuf(const MappedFileInBuf&) = delete;
  MappedFileInBuf& operator=(const MappedFileInBuf&) = delete;

  bool isOpen() const { return base != nullptr; }

protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
  // Unmaps the whole pages behind the read position, once there are many of them.
  void releaseBehind();

  char* base = nullptr;
  std::size_t size = 0;
  std::size_t released = 0; // pages before this offset were given back since the last seek back
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_MAPPEDFILEINBUF_H_ */
