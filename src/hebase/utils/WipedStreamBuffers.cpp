/*
 * Backs standard streams with memory: one buffer writes into a growing store that wipes its
 * storage before releasing it, the other reads bytes the caller owns. Single characters and blocks
 * both pass through xsputn() to WipedBytes::write() at a position that seeking can move back, so
 * later writes overwrite in place. Seeks outside the bytes present are refused.
 */
#include "hebase/utils/WipedStreamBuffers.h"

#include <algorithm>

#include "ckks/word/Blake2.h"

namespace ulvarix {

namespace {

void wipe(std::vector<char>& bytes)
{
  if (!bytes.empty())
    ckks::secureWipe(bytes.data(), bytes.size());
}

} // namespace

WipedBytes::~WipedBytes() { wipe(bytes); }

void WipedBytes::write(std::size_t at, const char* p, std::size_t n)
{
  // at is at most used, so the subtraction cannot wrap. Growth is done by hand because the
  // vector's own would free the old bytes unwiped; 8 full bytes plus 3 grow to max(16, 11) = 16.
  if (bytes.size() - at < n) {
    std::vector<char> grown(std::max(bytes.size() * 2, at + n));
    std::copy(bytes.data(), bytes.data() + used, grown.data());
    wipe(bytes);
    bytes.swap(grown);
  }
  std::copy(p, p + n, bytes.data() + at);
  used = std::max(used, at + n);
}

WipedOutBuf::int_type WipedOutBuf::overflow(int_type c)
{
  // No put area is set, so single characters arrive here; end-of-file carries none, and any other
  // value reports success.
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize WipedOutBuf::xsputn(const char* s, std::streamsize n)
{
  written.write(pos, s, static_cast<std::size_t>(n));
  pos += static_cast<std::size_t>(n);
  return n;
}

WipedOutBuf::pos_type WipedOutBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which)
{
  if (!(which & std::ios_base::out))
    return pos_type(off_type(-1));
  off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? off_type(pos) : off_type(written.size());
  off_type target = base + off;
  // The end itself is a valid target, where writing appends.
  if (target < 0 || target > off_type(written.size()))
    return pos_type(off_type(-1));
  pos = static_cast<std::size_t>(target);
  return pos_type(target);
}

WipedOutBuf::pos_type WipedOutBuf::seekpos(pos_type target, std::ios_base::openmode which)
{
  return seekoff(off_type(target), std::ios_base::beg, which);
}

MemoryInBuf::MemoryInBuf(const char* data, std::size_t size)
{
  // Read only: the get area never writes through these pointers.
  char* p = const_cast<char*>(data);
  // All bytes are in the get area from the start, so the inherited underflow() rightly reports
  // end-of-file after the last.
  setg(p, p, p + size);
}

MemoryInBuf::pos_type MemoryInBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which)
{
  if (!(which & std::ios_base::in))
    return pos_type(off_type(-1));
  off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
  off_type target = base + off;
  if (target < 0 || target > egptr() - eback())
    return pos_type(off_type(-1));
  setg(eback(), eback() + target, egptr());
  return pos_type(target);
}

MemoryInBuf::pos_type MemoryInBuf::seekpos(pos_type pos, std::ios_base::openmode which)
{
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

} // namespace ulvarix
