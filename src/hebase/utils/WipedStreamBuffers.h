#ifndef SRC_HEBASE_UTILS_WIPEDSTREAMBUFFERS_H_
#define SRC_HEBASE_UTILS_WIPEDSTREAMBUFFERS_H_

#include <cstddef>
#include <streambuf>
#include <vector>

namespace ulvarix {

/// Bytes held in memory that may be secret (a saved secret key): every buffer that held them is wiped before it
/// is freed, the copies left behind by growth included.
class WipedBytes
{
  std::vector<char> bytes;
  std::size_t used = 0;

public:
  WipedBytes() = default;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes();

  /// Writes n bytes at position at (at most size()), overwriting or appending.
  void write(std::size_t at, const char* p, std::size_t n);
  void append(const char* p, std::size_t n) { write(used, p, n); }
  char* data() { return bytes.data(); }
  const char* data() const { return bytes.data(); }
  std::size_t size() const { return used; }
};

/// An output stream buffer into wiped bytes. It seeks like a string stream, so that a writer can go back over a
/// placeholder it wrote.
class WipedOutBuf : public std::streambuf
{
  WipedBytes written;
  std::size_t pos = 0;

public:
  const WipedBytes& bytes() const { return written; }

protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type target, std::ios_base::openmode which) override;
};

/// An input stream buffer that reads bytes held elsewhere, without copying them; positions count from the first
/// byte. The bytes must outlive it.
class MemoryInBuf : public std::streambuf
{
public:
  MemoryInBuf(const char* data, std::size_t size);

protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_WIPEDSTREAMBUFFERS_H_ */
