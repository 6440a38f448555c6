/*
 * Serves a std::streambuf from a file descriptor through pread, with one buffer for small reads.
 * The position is held in two parts: next is the file offset just past the buffered bytes, and the
 * get area holds those not yet consumed. Reading through readAt moves next, and seeking sets it
 * and empties the buffer, so the two must change together.
 */
#include "hebase/utils/PositionedFileInBuf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ulvarix {

namespace {

// Reads smaller than this go through the buffer; larger ones straight into the caller's memory.
constexpr std::size_t BUFFER_SIZE = std::size_t{1} << 16;

} // namespace

PositionedFileInBuf::PositionedFileInBuf(const std::string& path)
{
  const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0)
    return;
  struct stat st
  {};
  // The descriptor is closed here because fd is still -1, which leaves the destructor nothing to
  // close.
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(f);
    return;
  }
  fd = f;
  size = static_cast<std::size_t>(st.st_size);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  buffer.resize(BUFFER_SIZE);
  // An empty get area makes the first read go to the file.
  setg(buffer.data(), buffer.data(), buffer.data());
}

PositionedFileInBuf::~PositionedFileInBuf()
{
  if (fd >= 0)
    ::close(fd);
}

std::size_t PositionedFileInBuf::readAt(char* s, std::size_t n)
{
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::pread(fd, s + done, n - done, static_cast<off_t>(next));
    // A signal interrupted the call before it read anything, so the same offset is tried again.
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      break;
    done += static_cast<std::size_t>(k);
    next += static_cast<std::uint64_t>(k);
  }
  return done;
}

PositionedFileInBuf::int_type PositionedFileInBuf::underflow()
{
  // Bytes still buffered must be served first; refilling now would lose them.
  if (gptr() < egptr())
    return traits_type::to_int_type(*gptr());
  if (fd < 0)
    return traits_type::eof();
  const std::size_t k = readAt(buffer.data(), buffer.size());
  setg(buffer.data(), buffer.data(), buffer.data() + k);
  return k == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

std::streamsize PositionedFileInBuf::xsgetn(char* s, std::streamsize n)
{
  std::size_t want = static_cast<std::size_t>(std::max<std::streamsize>(n, 0));
  // The buffered bytes first.
  const std::size_t k = std::min(want, static_cast<std::size_t>(egptr() - gptr()));
  if (k > 0) {
    std::memcpy(s, gptr(), k);
    gbump(static_cast<int>(k));
  }
  std::size_t done = k;
  if (done < want && fd >= 0) {
    // The buffer is drained at this point, so next is exactly the offset of the next wanted byte
    // and the direct read leaves no gap.
    if (want - done >= BUFFER_SIZE) {
      done += readAt(s + done, want - done);
    } else if (!traits_type::eq_int_type(underflow(), traits_type::eof())) {
      // The refill in underflow consumes nothing, and may have brought fewer bytes than wanted
      // near the end of the file.
      const std::size_t more = std::min(want - done, static_cast<std::size_t>(egptr() - gptr()));
      std::memcpy(s + done, gptr(), more);
      gbump(static_cast<int>(more));
      done += more;
    }
  }
  return static_cast<std::streamsize>(done);
}

std::streambuf::pos_type PositionedFileInBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                  std::ios_base::openmode which)
{
  // With next at 65536 and 65000 bytes unread, the reader stands at 536.
  const off_type here = static_cast<off_type>(next) - static_cast<off_type>(egptr() - gptr());
  const off_type from = dir == std::ios_base::beg ? 0 : dir == std::ios_base::end ? static_cast<off_type>(size) : here;
  // A mere query of the position is answered without seekpos, which would throw the buffered bytes
  // away.
  if (off == 0 && dir == std::ios_base::cur)
    return fd < 0 || (which & std::ios_base::in) == 0 ? pos_type(off_type(-1)) : pos_type(here);
  return seekpos(pos_type(from + off), which);
}

std::streambuf::pos_type PositionedFileInBuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
  const off_type p = static_cast<off_type>(pos);
  // An offset equal to size is accepted: it is the end of the file.
  if (fd < 0 || (which & std::ios_base::in) == 0 || p < 0 || static_cast<std::size_t>(p) > size)
    return pos_type(off_type(-1));
  next = static_cast<std::uint64_t>(p);
  setg(buffer.data(), buffer.data(), buffer.data());
  return pos;
}

} // namespace ulvarix
