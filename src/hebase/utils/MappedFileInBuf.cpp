#include "hebase/utils/MappedFileInBuf.h"

#include "ckks/word/Parallel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace ulvarix {

namespace {

// Reads at least this large are copied in parallel slices.
constexpr std::size_t PARALLEL_READ = std::size_t{1} << 20;
// Pages behind the reader are given back in steps of this many bytes.
constexpr std::size_t RELEASE_STEP = std::size_t{16} << 20;

} // namespace

MappedFileInBuf::MappedFileInBuf(const std::string& path)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat st
  {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      base = static_cast<char*>(p);
      size = static_cast<std::size_t>(st.st_size);
      ::madvise(base, size, MADV_SEQUENTIAL);
      setg(base, base, base + size);
    }
  }
  // The mapping keeps the file's pages; the descriptor is no longer needed.
  ::close(fd);
}

MappedFileInBuf::~MappedFileInBuf()
{
  if (base != nullptr)
    ::munmap(base, size);
}

std::streamsize MappedFileInBuf::xsgetn(char* s, std::streamsize n)
{
  const std::size_t k = std::min(static_cast<std::size_t>(std::max<std::streamsize>(n, 0)),
                                 static_cast<std::size_t>(egptr() - gptr()));
  if (k >= PARALLEL_READ)
    ckks::Parallel::copyBytes(s, gptr(), k);
  else if (k > 0)
    std::memcpy(s, gptr(), k);
  setg(eback(), gptr() + k, egptr());
  releaseBehind();
  return static_cast<std::streamsize>(k);
}

void MappedFileInBuf::releaseBehind()
{
  const std::size_t at = static_cast<std::size_t>(gptr() - base);
  if (at < released + 2 * RELEASE_STEP)
    return;
  // Keep one step behind the reader, for the short seeks back that parsers make.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t until = (at - RELEASE_STEP) / page * page;
  if (until > released) {
    ::madvise(base + released, until - released, MADV_DONTNEED);
    released = until;
  }
}

std::streambuf::pos_type MappedFileInBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                  std::ios_base::openmode which)
{
  const off_type from = dir == std::ios_base::beg   ? 0
                        : dir == std::ios_base::end ? static_cast<off_type>(size)
                                                    : static_cast<off_type>(gptr() - base);
  return seekpos(pos_type(from + off), which);
}

std::streambuf::pos_type MappedFileInBuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
  const off_type p = static_cast<off_type>(pos);
  if (base == nullptr || (which & std::ios_base::in) == 0 || p < 0 || static_cast<std::size_t>(p) > size)
    return pos_type(off_type(-1));
  setg(base, base + p, base + size);
  // Pages before the new position that were given back are mapped again when read: start counting anew.
  released = std::min(released, static_cast<std::size_t>(p) / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) *
                                    static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  return pos;
}

} // namespace ulvarix
