#include "hebase/utils/CheckedSection.h"

#include <algorithm>
#include <array>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include "ckks/word/Blake2.h"
#include "ckks/word/Parallel.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/WipedStreamBuffers.h"

namespace ulvarix {

namespace {

// Eight tables, so that eight bytes are folded in per step: saved models run to gigabytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

CrcTables makeTables()
{
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (int k = 1; k < 8; ++k)
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}

const CrcTables& tables()
{
  static const CrcTables t = makeTables();
  return t;
}

// Passes every byte written to a target buffer and keeps their checksum. It holds no buffer of its own, so the
// target's position is always that of the bytes written, and a tell reads it; other seeks are refused.
class ChecksumOutBuf : public std::streambuf
{
  std::streambuf* target;

public:
  Crc32 crc;

  explicit ChecksumOutBuf(std::streambuf* target) : target(target) {}

protected:
  int_type overflow(int_type c) override
  {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    if (traits_type::eq_int_type(target->sputc(ch), traits_type::eof()))
      return traits_type::eof();
    crc.update(&ch, 1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    std::streamsize written = target->sputn(s, n);
    if (written > 0)
      crc.update(s, static_cast<std::size_t>(written));
    return written;
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if (off != 0 || dir != std::ios_base::cur)
      return pos_type(off_type(-1));
    return target->pubseekoff(0, std::ios_base::cur, which);
  }

  int sync() override { return target->pubsync(); }
};

std::string lengthBytes(uint64_t n)
{
  std::ostringstream out;
  BinIoUtils::writeUint64(out, n);
  return out.str();
}

[[noreturn]] void reportDamage(const std::string& what)
{
  throw std::runtime_error("The saved " + what +
                           " is damaged: its checksum does not match its content, so it was changed after it was "
                           "saved. Use an undamaged copy, or save it again from the original.");
}

void verifyChecksum(Crc32& crc, uint64_t n, std::istream& in, const std::string& what)
{
  crc.update(lengthBytes(n));
  if (BinIoUtils::readUint32(in) != crc.value())
    reportDamage(what);
}

// Reads up to n bytes and returns how many were read. A stream with failure exceptions (a file opened by the
// library) throws from read itself, with a message that names nothing: the caller reports the short read.
std::streamsize readUpTo(std::istream& in, char* bytes, std::streamsize n)
{
  try {
    in.read(bytes, n);
  } catch (const std::ios_base::failure&) {
  }
  return in.gcount();
}

// Reads n bytes in pieces, so that a forged length makes nothing larger than what the stream really holds.
template <typename F>
void readPieces(std::istream& in, uint64_t n, const std::string& what, F use)
{
  // Large enough for the checksum to run on all threads, small beside any object that large.
  const uint64_t piece = 8 << 20;
  std::vector<char> buf(static_cast<std::size_t>(std::min(n, piece)));
  // Sections carry secret keys too: no copy of one is left behind in freed memory.
  struct Wiper
  {
    std::vector<char>& buf;
    ~Wiper()
    {
      if (!buf.empty())
        ckks::secureWipe(buf.data(), buf.size());
    }
  } wiper{buf};
  for (uint64_t left = n; left > 0;) {
    std::streamsize k = static_cast<std::streamsize>(std::min(left, piece));
    if (readUpTo(in, buf.data(), k) != k)
      throw std::runtime_error("Input stream ended or failed while reading the saved " + what + ": it states " +
                               std::to_string(n) + " bytes of content, and fewer follow.");
    use(buf.data(), static_cast<std::size_t>(k));
    left -= static_cast<uint64_t>(k);
  }
}

// Marks a stream as read inside a section for as long as it lives (sections may nest).
int enclosingIndex()
{
  static const int index = std::ios_base::xalloc();
  return index;
}

class EnclosedRead
{
  std::istream& in;

public:
  explicit EnclosedRead(std::istream& in) : in(in) { ++in.iword(enclosingIndex()); }
  ~EnclosedRead() { --in.iword(enclosingIndex()); }
  EnclosedRead(const EnclosedRead&) = delete;
  EnclosedRead& operator=(const EnclosedRead&) = delete;
};

[[noreturn]] void reportInconsistent(uint64_t n, const std::string& what)
{
  throw std::runtime_error("The saved " + what + " is inconsistent: its content is not the " + std::to_string(n) +
                           " bytes it states.");
}

// Reads the n bytes of a section's content from a target buffer, starting at its position, and nothing beyond:
// a parser that would read further meets the end of its input instead of the checksum or another object's
// bytes. Positions count from the content's first byte; seeking only moves the read position, so that a reader
// asking how much input remains costs no read of the target. The bytes it buffers are wiped, as sections carry
// secret keys too.
class SectionInBuf : public std::streambuf
{
  std::streambuf* target;
  std::streamoff origin;
  uint64_t next = 0;     // the position just past the buffered bytes
  uint64_t targetAt = 0; // where the target stands
  std::array<char, 4096> buffer{};
  // When set, the checksum of the content, fed with the bytes in order as they are fetched.
  Crc32* crc = nullptr;
  uint64_t hashed = 0;
  bool skipped = false;

  // Feeds the checksum with the bytes fetched at position at that it has not seen; a forward seek that
  // skipped bytes leaves it incomplete (the caller then verifies the section apart).
  void hashFetched(const char* bytes, uint64_t at, std::size_t k)
  {
    if (crc == nullptr || skipped)
      return;
    if (at > hashed) {
      skipped = true;
      return;
    }
    const uint64_t end = at + k;
    if (end <= hashed)
      return;
    crc->update(bytes + (hashed - at), static_cast<std::size_t>(end - hashed));
    hashed = end;
  }

  // Brings the target to next, when a seek left it elsewhere.
  bool alignTarget()
  {
    if (targetAt == next)
      return true;
    if (target->pubseekpos(origin + static_cast<std::streamoff>(next), std::ios_base::in) == pos_type(off_type(-1)))
      return false;
    targetAt = next;
    return true;
  }

public:
  const uint64_t size;
  const std::string what;
  const void* const owner;

  SectionInBuf(std::streambuf* target, uint64_t size, std::string what, const void* owner, Crc32* crc = nullptr)
      : target(target), origin(target->pubseekoff(0, std::ios_base::cur, std::ios_base::in)), crc(crc), size(size),
        what(std::move(what)), owner(owner)
  {
    setg(buffer.data(), buffer.data(), buffer.data());
  }

  // True when the checksum has been fed the whole content, in order.
  bool hashedWhole() const { return crc != nullptr && !skipped && hashed == size; }
  ~SectionInBuf() override { ckks::secureWipe(buffer.data(), buffer.size()); }

  uint64_t position() const { return next - static_cast<uint64_t>(egptr() - gptr()); }

protected:
  int_type underflow() override
  {
    if (gptr() < egptr())
      return traits_type::to_int_type(*gptr());
    const uint64_t want = std::min<uint64_t>(buffer.size(), size - next);
    if (want == 0 || !alignTarget())
      return traits_type::eof();
    const std::streamsize k = target->sgetn(buffer.data(), static_cast<std::streamsize>(want));
    if (k <= 0)
      return traits_type::eof();
    hashFetched(buffer.data(), next, static_cast<std::size_t>(k));
    next += static_cast<uint64_t>(k);
    targetAt = next;
    setg(buffer.data(), buffer.data(), buffer.data() + k);
    return traits_type::to_int_type(*gptr());
  }

  std::streamsize xsgetn(char* s, std::streamsize n) override
  {
    // What is buffered first, then straight from the target: large reads make no extra copy.
    std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
    std::copy(gptr(), gptr() + done, s);
    gbump(static_cast<int>(done));
    if (done < n && next < size && alignTarget()) {
      const std::streamsize k =
          target->sgetn(s + done, static_cast<std::streamsize>(std::min<uint64_t>(n - done, size - next)));
      if (k > 0) {
        hashFetched(s + done, next, static_cast<std::size_t>(k));
        next += static_cast<uint64_t>(k);
        targetAt = next;
        done += k;
        setg(buffer.data(), buffer.data(), buffer.data());
      }
    }
    return done;
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    const off_type base = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::end ? static_cast<off_type>(size)
                                                      : static_cast<off_type>(position());
    return seekpos(pos_type(base + off), which);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    const off_type p = static_cast<off_type>(pos);
    if ((which & std::ios_base::in) == 0 || p < 0 || static_cast<uint64_t>(p) > size)
      return pos_type(off_type(-1));
    const uint64_t windowStart = next - static_cast<uint64_t>(egptr() - eback());
    if (static_cast<uint64_t>(p) >= windowStart && static_cast<uint64_t>(p) <= next) {
      setg(eback(), eback() + (static_cast<uint64_t>(p) - windowStart), egptr());
    } else {
      next = static_cast<uint64_t>(p);
      setg(buffer.data(), buffer.data(), buffer.data());
    }
    return pos;
  }
};

// Parses a section's verified content from source, which holds it at its position, through a reader that cannot
// pass its end; the parse must consume it exactly.
// With crc set, the checksum is fed as the content is read; returns whether it saw the whole content in order.
bool parseContent(std::istream& source, uint64_t n, const std::string& what, const void* owner,
                  const std::function<void(std::istream&)>& read, Crc32* crc = nullptr)
{
  SectionInBuf view(source.rdbuf(), n, what, owner, crc);
  std::istream body(&view);
  body.exceptions(source.exceptions());
  {
    EnclosedRead enclosed(body);
    read(body);
  }
  if (view.position() != n)
    reportInconsistent(n, what);
  return view.hashedWhole();
}

// Verifies the section whose content starts at start and is n bytes long, and leaves in after it.
void verifyAt(std::istream& in, std::streamoff start, uint64_t n, const std::string& seed, const std::string& what)
{
  in.clear();
  in.seekg(start);
  Crc32 crc;
  crc.update(seed);
  readPieces(in, n, what, [&](const char* p, std::size_t k) { crc.update(p, k); });
  verifyChecksum(crc, n, in, what);
}

} // namespace

namespace {

// Advances the CRC register c over size bytes.
uint32_t crcRegister(uint32_t c, const unsigned char* p, std::size_t size)
{
  const CrcTables& t = tables();
  for (; size >= 8; size -= 8, p += 8) {
    // Bytes are taken one by one, so the result does not depend on the host's byte order.
    uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
        t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; size > 0; --size, ++p)
    c = (c >> 8) ^ t[0][(c ^ *p) & 0xff];
  return c;
}

// The product of two polynomials modulo the CRC polynomial, in the checksum's bit-reflected form (bit 31
// holds the coefficient of x^0).
uint32_t multiplyModPolynomial(uint32_t a, uint32_t b)
{
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m)
      product ^= b;
    b = (b & 1) ? (b >> 1) ^ 0xedb88320u : b >> 1;
  }
  return product;
}

// x^(8 n) modulo the CRC polynomial: what appending n bytes does to a checksum.
uint32_t shiftByBytes(uint64_t n)
{
  uint32_t result = 1u << 31;  // x^0
  uint32_t square = 1u << 23;  // x^8
  for (; n != 0; n >>= 1) {
    if (n & 1)
      result = multiplyModPolynomial(result, square);
    square = multiplyModPolynomial(square, square);
  }
  return result;
}

} // namespace

void Crc32::update(const char* data, std::size_t size)
{
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  // Large pieces (saved contexts run to gigabytes) are cut into slices checked on all threads, whose
  // checksums are then joined: crc(A B) = crc(A) x^(8 |B|) + crc(B) modulo the polynomial.
  constexpr std::size_t minSlice = std::size_t{1} << 20;
  const std::size_t threads = static_cast<std::size_t>(ckks::Parallel::getThreadCount());
  const std::size_t slices = std::min(threads, size / minSlice);
  if (slices < 2 || ckks::Parallel::insideParallel()) {
    state = crcRegister(state, p, size);
    return;
  }
  const std::size_t sliceSize = (size + slices - 1) / slices;
  std::vector<uint32_t> sliceCrcs(slices);
  ckks::Parallel::parallelFor(0, slices, [&](std::size_t i) {
    const std::size_t begin = i * sliceSize;
    const std::size_t end = std::min(size, begin + sliceSize);
    sliceCrcs[i] = ~crcRegister(0xffffffffu, p + begin, end - begin);
  });
  uint32_t value = ~state;
  for (std::size_t i = 0; i < slices; ++i) {
    const std::size_t begin = i * sliceSize;
    const std::size_t length = std::min(size, begin + sliceSize) - begin;
    value = multiplyModPolynomial(value, shiftByBytes(length)) ^ sliceCrcs[i];
  }
  state = ~value;
}

void CheckedSection::verify(std::istream& in, const std::string& seed, const std::string& what)
{
  const std::streamoff at = in.tellg();
  if (at < 0)
    throw std::runtime_error("Cannot verify the saved " + what + " on a stream that cannot seek");
  const uint64_t n = BinIoUtils::readUint64(in);
  Crc32 crc;
  crc.update(seed);
  readPieces(in, n, what, [&](const char* p, std::size_t k) { crc.update(p, k); });
  verifyChecksum(crc, n, in, what);
  in.seekg(at);
}

bool CheckedSection::covers(const std::ostream& out) { return dynamic_cast<ChecksumOutBuf*>(out.rdbuf()) != nullptr; }

bool CheckedSection::encloses(std::istream& in) { return in.iword(enclosingIndex()) > 0; }

void CheckedSection::write(std::ostream& out, const std::string& seed,
                           const std::function<void(std::ostream&)>& write)
{
  // The checksum runs over seed, content and then the length, so that the content can stream before its
  // length is known.
  const std::streamoff lengthAt = out.tellp();
  if (lengthAt < 0) {
    WipedOutBuf gathered;
    ChecksumOutBuf buf(&gathered);
    buf.crc.update(seed);
    std::ostream content(&buf);
    write(content);
    if (!content)
      out.setstate(content.rdstate());
    const std::size_t size = gathered.bytes().size();
    buf.crc.update(lengthBytes(size));
    BinIoUtils::writeUint64(out, size);
    out.write(gathered.bytes().data(), static_cast<std::streamsize>(size));
    BinIoUtils::writeUint32(out, buf.crc.value());
    return;
  }
  BinIoUtils::writeUint64(out, 0);
  const std::streamoff start = out.tellp();
  ChecksumOutBuf buf(out.rdbuf());
  buf.crc.update(seed);
  {
    std::ostream content(&buf);
    content.exceptions(out.exceptions());
    write(content);
    if (!content)
      out.setstate(content.rdstate());
  }
  const std::streamoff end = out.tellp();
  const uint64_t n = end >= start ? static_cast<uint64_t>(end - start) : 0;
  buf.crc.update(lengthBytes(n));
  out.seekp(lengthAt);
  BinIoUtils::writeUint64(out, n);
  out.seekp(end);
  BinIoUtils::writeUint32(out, buf.crc.value());
}

void CheckedSection::read(std::istream& in, const std::string& seed, const std::function<void(std::istream&)>& read,
                          const std::string& what, const void* owner)
{
  const uint64_t n = BinIoUtils::readUint64(in);
  CheckedSection::read(in, n, seed, read, what, owner);
}

void CheckedSection::read(std::istream& in, uint64_t n, const std::string& seed,
                          const std::function<void(std::istream&)>& read, const std::string& what,
                          const void* owner)
{
  const std::streamoff start = in.tellg();
  Crc32 crc;
  crc.update(seed);
  if (start < 0) {
    WipedBytes content;
    readPieces(in, n, what, [&](const char* p, std::size_t k) {
      content.append(p, k);
      crc.update(p, k);
    });
    verifyChecksum(crc, n, in, what);
    MemoryInBuf bytes(content.data(), content.size());
    std::istream source(&bytes);
    source.exceptions(in.exceptions());
    parseContent(source, n, what, owner, read);
    return;
  }
  readPieces(in, n, what, [&](const char* p, std::size_t k) { crc.update(p, k); });
  verifyChecksum(crc, n, in, what);
  // Verified: now the content is parsed where it lies.
  in.seekg(start);
  parseContent(in, n, what, owner, read);
  in.seekg(static_cast<std::streamoff>(start + static_cast<std::streamoff>(n) + 4));
}

void CheckedSection::readVerifyingAlong(std::istream& in, const std::string& seed,
                                        const std::function<void(std::istream&)>& read, const std::string& what)
{
  const uint64_t n = BinIoUtils::readUint64(in);
  const std::streamoff start = in.tellg();
  if (start < 0) {
    CheckedSection::read(in, n, seed, read, what);
    return;
  }
  Crc32 crc;
  crc.update(seed);
  bool hashedWhole = false;
  try {
    hashedWhole = parseContent(in, n, what, nullptr, read, &crc);
  } catch (...) {
    // A damaged section is reported as damaged, whatever its parser met first.
    verifyAt(in, start, n, seed, what);
    throw;
  }
  if (!hashedWhole) {
    verifyAt(in, start, n, seed, what);
    return;
  }
  in.seekg(static_cast<std::streamoff>(start + static_cast<std::streamoff>(n)));
  verifyChecksum(crc, n, in, what);
}

void CheckedSection::requireReadWhole(std::istream& in, const void* owner)
{
  const auto* view = dynamic_cast<const SectionInBuf*>(in.rdbuf());
  if (view != nullptr && owner != nullptr && view->owner == owner && view->position() != view->size)
    reportInconsistent(view->size, view->what);
}

} // namespace ulvarix
