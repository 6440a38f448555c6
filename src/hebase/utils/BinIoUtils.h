#ifndef SRC_HEBASE_UTILS_BINIOUTILS_H_
#define SRC_HEBASE_UTILS_BINIOUTILS_H_

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace ulvarix {

/// Writes n bytes of a value laid out little-endian, whatever the host order.
void writeEndiannessSafe(std::ostream& out, const char* bytes, int n);
/// Reads n little-endian bytes into a value; throws std::runtime_error when the stream runs short.
void readEndiannessSafe(std::istream& in, char* bytes, int n);

/// The binary encoding of every format the library writes itself: little-endian numbers, no padding.
/// Readers that allocate take limits from the caller, so corrupt input cannot make them allocate without bound.
/// Every reader throws when the stream cannot supply the bytes it needs.
class BinIoUtils
{
public:
  /// Internal maximum for string lengths (10 GiB).
  static constexpr int64_t MAX_STRING_LENGTH = 10LL * 1024 * 1024 * 1024;

  static std::ostream& writeInt16(std::ostream& out, int16_t val);
  static std::ostream& writeInt32(std::ostream& out, int32_t val);
  static std::ostream& writeUint32(std::ostream& out, uint32_t val);
  static std::ostream& writeInt64(std::ostream& out, int64_t val);
  static std::ostream& writeUint64(std::ostream& out, uint64_t val);
  static std::ostream& writeSizeT(std::ostream& out, uint64_t val);
  /// A generator's result type (seeds), stored as uint32.
  static std::ostream& writeResultType(std::ostream& out, uint32_t val);
  static std::ostream& writeDimInt(std::ostream& out, int32_t val);
  static std::ostream& writeOptionalDimInt(std::ostream& out, const std::optional<int32_t>& val);
  static std::ostream& writeBool(std::ostream& out, bool val);
  static std::ostream& writeDouble(std::ostream& out, double val);
  /// Stored as a double: the extra precision is not kept.
  static std::ostream& writeLongDouble(std::ostream& out, long double val);
  static std::ostream& writeComplex(std::ostream& out, const std::complex<double>& val);
  static std::ostream& writeString(std::ostream& out, const std::string& val);
  static std::ostream& writeDoubleVector(std::ostream& out, const std::vector<double>& vals);
  static std::ostream& writeComplexVector(std::ostream& out, const std::vector<std::complex<double>>& vals);
  static std::ostream& writeInt32Vector(std::ostream& out, const std::vector<int32_t>& vals);
  static std::ostream& writeDimIntVector(std::ostream& out, const std::vector<int32_t>& vals);
  static std::ostream& writeUint64Vector(std::ostream& out, const std::vector<uint64_t>& vals);
  static std::ostream& writeStringVector(std::ostream& out, const std::vector<std::string>& vals);

  static int16_t readInt16(std::istream& in);
  static int32_t readInt32(std::istream& in);
  static uint32_t readUint32(std::istream& in);
  static int64_t readInt64(std::istream& in);
  static uint64_t readUint64(std::istream& in);
  static uint64_t readSizeT(std::istream& in);
  static uint32_t readResultType(std::istream& in);
  static int32_t readDimInt(std::istream& in);
  static std::optional<int32_t> readOptionalDimInt(std::istream& in);
  static bool readBool(std::istream& in);
  static double readDouble(std::istream& in);
  static long double readLongDouble(std::istream& in);
  static std::complex<double> readComplex(std::istream& in);

  /// The value must lie in [min, max].
  static int32_t readInt32Checked(std::istream& in, int32_t min, int32_t max);
  /// The value must lie in [min, max]; field names what was read in the message of a refusal.
  static int32_t readInt32Checked(std::istream& in, int32_t min, int32_t max, const std::string& field);
  /// Reads an enum saved as a 32-bit integer: an unknown value is refused before it becomes an enum.
  template <typename E>
  static E readEnum(std::istream& in, E min, E max, const std::string& field)
  {
    return static_cast<E>(readInt32Checked(in, min, max, field));
  }
  /// The value must not exceed max.
  static uint64_t readSizeTChecked(std::istream& in, uint64_t max);

  /// Refuses a count read from the input when the rest of a seekable stream cannot hold count elements of
  /// at least bytesPerElement bytes each, before anything is allocated for them.
  static void checkCountFitsInput(std::istream& in, int64_t count, int64_t bytesPerElement);

  /// maxLength bounds the stored length field (characters plus one); -1 means the internal maximum.
  static std::string readString(std::istream& in, int64_t maxLength);

  static std::vector<double> readDoubleVector(std::istream& in, int32_t maxSize);
  static std::vector<std::complex<double>> readComplexVector(std::istream& in, int32_t maxSize);
  static std::vector<int32_t> readInt32Vector(std::istream& in, int32_t maxSize);
  static std::vector<int32_t> readDimIntVector(std::istream& in, int32_t maxSize);
  static std::vector<uint64_t> readUint64Vector(std::istream& in, int32_t maxSize);
  static std::vector<std::string> readStringVector(std::istream& in, int64_t maxElements, int64_t maxElementLength);

  /// The bytes between the read position and the end of the stream; -1 when the stream cannot tell.
  static int64_t remainingBytes(std::istream& in);

  /// Whether the saved form goes on with this tag, read past it; an earlier form that ends before it (or goes on
  /// with something else) is left at the same position.
  static bool readOptionalTag(std::istream& in, uint64_t expected);

private:
  /// Counts and string lengths are int32: refuses anything larger before writing a byte.
  static int32_t checkedCount(size_t count, const char* what);
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_BINIOUTILS_H_ */
