#ifndef SRC_HEBASE_UTILS_CHECKEDSECTION_H_
#define SRC_HEBASE_UTILS_CHECKEDSECTION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace ulvarix {

/// CRC-32 (the polynomial of zip and PNG) of a byte sequence, fed piece by piece. It detects every change of up
/// to 32 consecutive bits, so every damaged byte; it is no protection against a deliberate change, since whoever
/// changes the data can recompute it.
class Crc32
{
  uint32_t state = 0xffffffffu;

public:
  void update(const char* data, std::size_t size);
  void update(const std::string& data) { update(data.data(), data.size()); }
  uint32_t value() const { return ~state; }
};

/// A checked section: [uint64 length n][n bytes of content][uint32 CRC-32 of seed, content and length], the seed
/// being bytes written before it (a saved object's header). The length comes first so that a reader can verify
/// the checksum before it parses anything: a damaged object is refused without touching the object it was to be
/// read into.
class CheckedSection
{
public:
  /// Writes a section whose content write produces. On a stream that can tell and seek its position the content
  /// goes straight to it and the length is written back over a placeholder; elsewhere it is gathered in memory.
  static void write(std::ostream& out, const std::string& seed, const std::function<void(std::ostream&)>& write);

  /// Reads a section: verifies its checksum first (std::runtime_error naming what on a mismatch), then has read
  /// parse the content from a reader that ends where the content ends, and which it must consume exactly. A
  /// stream that can seek is read twice, once for the checksum and once by read; another is gathered in memory,
  /// as far as it really holds bytes. owner names the object the content is read into (see requireReadWhole).
  static void read(std::istream& in, const std::string& seed, const std::function<void(std::istream&)>& read,
                   const std::string& what, const void* owner = nullptr);
  /// The same for a reader that has read the section's length itself, to tell one saved form from another.
  static void read(std::istream& in, uint64_t length, const std::string& seed,
                   const std::function<void(std::istream&)>& read, const std::string& what,
                   const void* owner = nullptr);

  /// Reads a section in one pass: read parses the content while its checksum is computed, and the checksum is
  /// verified at the end (std::runtime_error naming what on a mismatch, also when read failed first). For
  /// contents of gigabytes (a context's keys), which the two passes of read would go through twice; read must
  /// validate everything it reads and build into temporaries that it swaps in only on success, and its caller
  /// must undo that when this throws. A stream that cannot seek is read as read does.
  static void readVerifyingAlong(std::istream& in, const std::string& seed,
                                 const std::function<void(std::istream&)>& read, const std::string& what);

  /// When in reads the content of a section read for owner, fails as read would if that content was not read
  /// to its end. The owner's loader calls it after reading everything and before it replaces what the object
  /// held, so that content cut short or followed by extra bytes leaves the object as it was.
  static void requireReadWhole(std::istream& in, const void* owner);

  /// Verifies the section that starts at in's position, and goes back there: for a reader that looks into the
  /// content before it reads the section (the stream must seek).
  static void verify(std::istream& in, const std::string& seed, const std::string& what);

  /// True when out writes into the content of a section: an object saved there is covered by that section's
  /// checksum and is written without a section of its own.
  static bool covers(const std::ostream& out);

  /// True while in is read inside the content of a section (by read): what is read there was saved in the form
  /// that writes sections, so it holds the fields that form added.
  static bool encloses(std::istream& in);
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_CHECKEDSECTION_H_ */
