#ifndef SRC_HEBASE_UTILS_POSITIONEDFILEINBUF_H_
#define SRC_HEBASE_UTILS_POSITIONEDFILEINBUF_H_

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>
#include <vector>

namespace ulvarix {

/// Reads a regular file by positioned reads: large reads (the words of a context's keys) go from the page cache
/// straight into the caller's memory, small ones through a small buffer, so that the file never counts in the
/// process's memory. The file is not mapped: one that another process cuts while it is read gives a short read,
/// reported as a truncated file, where a mapping would kill the process with a bus error. Seeks go anywhere in
/// the file.
class PositionedFileInBuf : public std::streambuf
{
public:
  /// Opens path; isOpen() is false when it is not a non-empty regular file that can be opened, and the caller
  /// then reads it otherwise.
  explicit PositionedFileInBuf(const std::string& path);
  ~PositionedFileInBuf() override;
  PositionedFileInBuf(const PositionedFileInBuf&) = delete;
  PositionedFileInBuf& operator=(const PositionedFileInBuf&) = delete;

  bool isOpen() const { return fd >= 0; }

protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
  // Reads up to n bytes at the file offset next, advancing it; fewer only at the file's end (or an error).
  std::size_t readAt(char* s, std::size_t n);

  int fd = -1;
  std::size_t size = 0;
  std::uint64_t next = 0; // file offset of the byte after the buffered ones
  std::vector<char> buffer;
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_POSITIONEDFILEINBUF_H_ */
