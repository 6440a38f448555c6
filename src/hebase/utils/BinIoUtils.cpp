/*
 * Stores and loads numbers, strings and vectors as little-endian binary data. Fixed-size values
 * pass through writeValue or readValue, which leave byte order to writeEndiannessSafe and
 * readEndiannessSafe; string characters are single bytes and bypass these. Strings and vectors
 * begin with an int32 count, which the readers check against the caller's limit and, where the
 * stream can seek, against the bytes left before they allocate. Writers return the stream without
 * checking its state, while readers throw on a short read, except readOptionalTag, which rewinds.
 * Fields carry no type marks, so reads must follow the order of the writes.
 */
#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace ulvarix {

namespace {

// Decided by the preprocessor; a compiler that lacks either macro counts as little-endian.
constexpr bool hostIsLittleEndian()
{
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return false;
#else
  return true;
#endif
}

// The stored width is sizeof(T), so the parameter type of the calling writer fixes the format: an
// int16_t takes 2 bytes, a double 8. Changing such a type changes the saved data.
template <typename T>
void writeValue(std::ostream& out, T val)
{
  char bytes[sizeof(T)];
  std::memcpy(bytes, &val, sizeof(T));
  writeEndiannessSafe(out, bytes, sizeof(T));
}

template <typename T>
T readValue(std::istream& in)
{
  char bytes[sizeof(T)];
  // Throws on a short read, so val is never built from a partly filled array.
  readEndiannessSafe(in, bytes, sizeof(T));
  T val;
  std::memcpy(&val, bytes, sizeof(T));
  return val;
}

// Reads n raw bytes (no byte-order change); a short read is an error, not a silent zero.
void readRaw(std::istream& in, char* bytes, std::streamsize n)
{
  // With nothing to read the stream is not even looked at, so a failed stream passes here.
  if (n <= 0)
    return;
  in.read(bytes, n);
  if (!in || in.gcount() != n) {
    std::ostringstream msg;
    msg << "Input stream ended or failed while reading: expected " << n << " bytes, got " << in.gcount() << ".";
    throw std::runtime_error(msg.str());
  }
}

} // namespace

void writeEndiannessSafe(std::ostream& out, const char* bytes, int n)
{
  if (hostIsLittleEndian()) {
    out.write(bytes, n);
    return;
  }
  // The caller's bytes are const, so the reversal works on a copy: 01 02 03 04 goes out as 04 03
  // 02 01.
  std::string reversed(bytes, n);
  std::reverse(reversed.begin(), reversed.end());
  out.write(reversed.data(), n);
}

void readEndiannessSafe(std::istream& in, char* bytes, int n)
{
  readRaw(in, bytes, n);
  if (!hostIsLittleEndian())
    std::reverse(bytes, bytes + n);
}

int32_t BinIoUtils::checkedCount(size_t count, const char* what)
{
  // The limit itself is refused too, so the largest count is 2^31-2 and the cast below loses
  // nothing.
  if (count >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::invalid_argument(std::string("Cannot write ") + what + " of " + std::to_string(count) +
                                " elements: the binary format holds fewer than 2^31-1.");
  return static_cast<int32_t>(count);
}

std::ostream& BinIoUtils::writeInt16(std::ostream& out, int16_t val) { writeValue(out, val); return out; }
std::ostream& BinIoUtils::writeInt32(std::ostream& out, int32_t val) { writeValue(out, val); return out; }
std::ostream& BinIoUtils::writeUint32(std::ostream& out, uint32_t val) { writeValue(out, val); return out; }
std::ostream& BinIoUtils::writeInt64(std::ostream& out, int64_t val) { writeValue(out, val); return out; }
std::ostream& BinIoUtils::writeUint64(std::ostream& out, uint64_t val) { writeValue(out, val); return out; }
// Fixed at 64 bits, so the format does not depend on the width of the host's size_t.
std::ostream& BinIoUtils::writeSizeT(std::ostream& out, uint64_t val) { writeValue(out, val); return out; }
std::ostream& BinIoUtils::writeResultType(std::ostream& out, uint32_t val) { writeValue(out, val); return out; }
std::ostream& BinIoUtils::writeDimInt(std::ostream& out, int32_t val) { writeValue(out, val); return out; }

std::ostream& BinIoUtils::writeOptionalDimInt(std::ostream& out, const std::optional<int32_t>& val)
{
  // The presence byte comes first: an empty optional takes 1 byte, a filled one 5.
  writeBool(out, val.has_value());
  if (val.has_value())
    writeDimInt(out, *val);
  return out;
}

std::ostream& BinIoUtils::writeBool(std::ostream& out, bool val)
{
  // The explicit uint8_t gives one byte whatever sizeof(bool) is.
  writeValue<uint8_t>(out, val ? 1 : 0);
  return out;
}

std::ostream& BinIoUtils::writeDouble(std::ostream& out, double val) { writeValue(out, val); return out; }

std::ostream& BinIoUtils::writeLongDouble(std::ostream& out, long double val)
{
  // The size and layout of long double differ between platforms, so only the double value goes
  // into the format.
  return writeDouble(out, static_cast<double>(val));
}

std::ostream& BinIoUtils::writeComplex(std::ostream& out, const std::complex<double>& val)
{
  writeDouble(out, val.real());
  return writeDouble(out, val.imag());
}

std::ostream& BinIoUtils::writeString(std::ostream& out, const std::string& val)
{
  // The length counts the terminating zero: "abc" is stored as 4, the three characters and a zero,
  // 8 bytes in all. An empty string has length 1.
  const int32_t len = checkedCount(val.size() + 1, "a string");
  writeInt32(out, len);
  out.write(val.data(), static_cast<std::streamsize>(val.size()));
  out.put('\0');
  return out;
}

std::ostream& BinIoUtils::writeDoubleVector(std::ostream& out, const std::vector<double>& vals)
{
  // checkedCount runs before writeInt32, so an oversized vector throws with nothing written. An
  // empty vector is just a zero count.
  writeInt32(out, checkedCount(vals.size(), "a vector"));
  for (double v : vals)
    writeDouble(out, v);
  return out;
}

std::ostream& BinIoUtils::writeComplexVector(std::ostream& out, const std::vector<std::complex<double>>& vals)
{
  writeInt32(out, checkedCount(vals.size(), "a vector"));
  for (const auto& v : vals)
    writeComplex(out, v);
  return out;
}

std::ostream& BinIoUtils::writeInt32Vector(std::ostream& out, const std::vector<int32_t>& vals)
{
  writeInt32(out, checkedCount(vals.size(), "a vector"));
  for (int32_t v : vals)
    writeInt32(out, v);
  return out;
}

std::ostream& BinIoUtils::writeDimIntVector(std::ostream& out, const std::vector<int32_t>& vals)
{
  writeInt32(out, checkedCount(vals.size(), "a vector"));
  for (int32_t v : vals)
    writeDimInt(out, v);
  return out;
}

std::ostream& BinIoUtils::writeUint64Vector(std::ostream& out, const std::vector<uint64_t>& vals)
{
  writeInt32(out, checkedCount(vals.size(), "a vector"));
  for (uint64_t v : vals)
    writeUint64(out, v);
  return out;
}

std::ostream& BinIoUtils::writeStringVector(std::ostream& out, const std::vector<std::string>& vals)
{
  writeInt32(out, checkedCount(vals.size(), "a vector"));
  // Each element brings its own length field and terminator, hence at least 5 bytes, which
  // readStringVector relies on.
  for (const auto& v : vals)
    writeString(out, v);
  return out;
}

int16_t BinIoUtils::readInt16(std::istream& in) { return readValue<int16_t>(in); }
int32_t BinIoUtils::readInt32(std::istream& in) { return readValue<int32_t>(in); }
uint32_t BinIoUtils::readUint32(std::istream& in) { return readValue<uint32_t>(in); }
int64_t BinIoUtils::readInt64(std::istream& in) { return readValue<int64_t>(in); }
uint64_t BinIoUtils::readUint64(std::istream& in) { return readValue<uint64_t>(in); }
uint64_t BinIoUtils::readSizeT(std::istream& in) { return readValue<uint64_t>(in); }
uint32_t BinIoUtils::readResultType(std::istream& in) { return readValue<uint32_t>(in); }
int32_t BinIoUtils::readDimInt(std::istream& in) { return readValue<int32_t>(in); }

std::optional<int32_t> BinIoUtils::readOptionalDimInt(std::istream& in)
{
  // Any nonzero byte counts as present, as in readBool.
  if (readValue<uint8_t>(in) == 0)
    return std::nullopt;
  return readDimInt(in);
}

bool BinIoUtils::readBool(std::istream& in) { return readValue<uint8_t>(in) != 0; }
double BinIoUtils::readDouble(std::istream& in) { return readValue<double>(in); }
long double BinIoUtils::readLongDouble(std::istream& in) { return readDouble(in); }

std::complex<double> BinIoUtils::readComplex(std::istream& in)
{
  // Two statements keep the reads in the order writeComplex stores the parts, real before
  // imaginary.
  const double re = readDouble(in);
  const double im = readDouble(in);
  return {re, im};
}

int32_t BinIoUtils::readInt32Checked(std::istream& in, int32_t min, int32_t max)
{
  const int32_t v = readInt32(in);
  // Both bounds are allowed values. The four bytes are already consumed when this throws.
  if (v < min || v > max) {
    std::ostringstream msg;
    msg << "BinIoUtils::readInt32Checked() failed: The loaded value (" << v
        << ") doesn't fall in the specified valid range ([" << min << ", " << max << "]).";
    throw std::runtime_error(msg.str());
  }
  return v;
}

int32_t BinIoUtils::readInt32Checked(std::istream& in, int32_t min, int32_t max, const std::string& field)
{
  const int32_t v = readInt32(in);
  if (v < min || v > max)
    throw std::runtime_error("Invalid " + field + " in the saved data: " + std::to_string(v) +
                             ", expected a value in [" + std::to_string(min) + ", " + std::to_string(max) + "]");
  return v;
}

uint64_t BinIoUtils::readSizeTChecked(std::istream& in, uint64_t max)
{
  const uint64_t v = readSizeT(in);
  if (v > max) {
    std::ostringstream msg;
    msg << "BinIoUtils::readSizeTChecked() failed: the loaded value (" << v
        << ") is larger than the specified maximum (" << max << ").";
    throw std::runtime_error(msg.str());
  }
  return v;
}

void BinIoUtils::checkCountFitsInput(std::istream& in, int64_t count, int64_t bytesPerElement)
{
  if (count < 0)
    throw std::runtime_error("Input stream is corrupt: negative count " + std::to_string(count));
  // A zero count needs no bytes, and a non-positive element size must not reach the division
  // below.
  if (count == 0 || bytesPerElement <= 0)
    return;
  // A stream that cannot seek (a pipe) is read element by element and fails where its data ends.
  const int64_t remaining = remainingBytes(in);
  // Dividing avoids the overflow that count * bytesPerElement could cause. With 100 bytes left and
  // 16 per element, 100 / 16 = 6, so a count of 7 is refused.
  if (remaining >= 0 && count > remaining / bytesPerElement) {
    std::ostringstream msg;
    msg << "Input stream is corrupt or truncated: it announces " << count << " elements of at least " << bytesPerElement
        << " bytes, but only " << remaining << " bytes remain.";
    throw std::runtime_error(msg.str());
  }
}

std::string BinIoUtils::readString(std::istream& in, int64_t maxLength)
{
  if (maxLength == -1)
    maxLength = MAX_STRING_LENGTH;
  // As unsigned numbers, negative limits other than -1 become huge, so this one comparison refuses
  // them as well.
  if (static_cast<uint64_t>(maxLength) > static_cast<uint64_t>(MAX_STRING_LENGTH))
    throw std::runtime_error("Internal error. Maximum length too large");
  const int32_t len = readInt32(in);
  // The limit includes the terminator: with maxLength 4, "abc" passes and "abcd", stored with
  // length 5, does not.
  if (len > maxLength) {
    std::ostringstream msg;
    msg << "Input stream is corrupt." << std::endl
        << "Attempting to load from stream a string of size " << len
        << " where the expected maximum at current position is " << maxLength;
    throw std::runtime_error(msg.str());
  }
  if (len < 0)
    throw std::length_error("Input stream is corrupt: negative string length " + std::to_string(len));
  // writeString stores at least the terminator, so it never produces a zero length; refusing it
  // also keeps buf.back() below valid.
  if (len == 0)
    throw std::runtime_error("illegal string");
  checkCountFitsInput(in, len, 1);
  std::string buf(static_cast<size_t>(len), '\0');
  readRaw(in, buf.data(), len);
  // Only the last byte is tested, so zeros inside the string survive a round trip.
  if (buf.back() != '\0')
    throw std::runtime_error("illegal string");
  buf.pop_back();
  return buf;
}

namespace {

// Shared by the vector readers of fixed-size elements. The count is checked against maxSize and
// then against the remaining input before the vector is allocated. sizeof(T) must not exceed an
// element's stored size, or valid data would be refused; for the types used here they agree, such
// as 16 bytes for a complex value.
template <typename T, typename ReadOne>
std::vector<T> readVector(std::istream& in, int32_t maxSize, ReadOne readOne)
{
  const int32_t count = BinIoUtils::readInt32Checked(in, 0, maxSize);
  BinIoUtils::checkCountFitsInput(in, count, sizeof(T));
  std::vector<T> vals(static_cast<size_t>(count));
  for (auto& v : vals)
    v = readOne(in);
  return vals;
}

} // namespace

std::vector<double> BinIoUtils::readDoubleVector(std::istream& in, int32_t maxSize)
{
  return readVector<double>(in, maxSize, readDouble);
}

std::vector<std::complex<double>> BinIoUtils::readComplexVector(std::istream& in, int32_t maxSize)
{
  return readVector<std::complex<double>>(in, maxSize, readComplex);
}

std::vector<int32_t> BinIoUtils::readInt32Vector(std::istream& in, int32_t maxSize)
{
  return readVector<int32_t>(in, maxSize, readInt32);
}

std::vector<int32_t> BinIoUtils::readDimIntVector(std::istream& in, int32_t maxSize)
{
  return readVector<int32_t>(in, maxSize, readDimInt);
}

std::vector<uint64_t> BinIoUtils::readUint64Vector(std::istream& in, int32_t maxSize)
{
  return readVector<uint64_t>(in, maxSize, readUint64);
}

std::vector<std::string> BinIoUtils::readStringVector(std::istream& in, int64_t maxElements,
                                                      int64_t maxElementLength)
{
  if (maxElements <= 0 || maxElementLength <= 0)
    throw std::runtime_error("Internal error. Maximum number of elements and element length must be positive");
  const int64_t limit = int64_t(1) << 31;
  // With both factors below 2^31 their product stays below 2^62, so the int64_t multiplication in
  // the next check cannot overflow.
  if (maxElements >= limit || maxElementLength >= limit)
    throw std::runtime_error("Internal error. Maximum number of elements and/or element length too large");
  // Bounds the total over all elements: 1000000 elements of 10000 bytes come to 10^10 and pass,
  // while 20000 bytes each would exceed the 10 GiB maximum.
  if (maxElements * maxElementLength > MAX_STRING_LENGTH)
    throw std::runtime_error("Internal error. Maximum amount of data too large");
  const int32_t count = readInt32(in);
  if (count < 0 || count > maxElements)
    throw std::runtime_error("Internal error. Number of elements exceeds maximum allowed");
  // Each element holds at least its length and its terminating zero.
  checkCountFitsInput(in, count, 5);
  std::vector<std::string> vals;
  vals.reserve(static_cast<size_t>(count));
  // readString applies maxElementLength and the remaining-input check to each element anew.
  for (int32_t i = 0; i < count; ++i)
    vals.push_back(readString(in, maxElementLength));
  return vals;
}

bool BinIoUtils::readOptionalTag(std::istream& in, uint64_t expected)
{
  // The tag as writeUint64 writes it: little-endian.
  char wanted[sizeof(uint64_t)];
  // Comparing raw bytes in stored order means the input never has to be converted.
  std::memcpy(wanted, &expected, sizeof(wanted));
  if (!hostIsLittleEndian())
    std::reverse(wanted, wanted + sizeof(wanted));
  // Taken before the read, since this is where a missing tag must leave the stream.
  const std::streampos start = in.tellg();
  char bytes[sizeof(uint64_t)];
  in.read(bytes, sizeof(bytes));
  // The stream state is tested first, because after a short read part of bytes is unset.
  if (in && std::memcmp(bytes, wanted, sizeof(bytes)) == 0)
    return true;
  // Reading past the end sets failbit, and seekg does not move a stream that has failed, so the
  // state must be cleared before the rewind.
  in.clear();
  in.seekg(start);
  return false;
}

int64_t BinIoUtils::remainingBytes(std::istream& in)
{
  // Through the buffer, so that the stream's state is never touched.
  std::streambuf* buf = in.rdbuf();
  // The -1 means unknown, not empty: checkCountFitsInput then skips its size test.
  if (buf == nullptr || !in.good())
    return -1;
  const std::streampos here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(-1))
    return -1;
  const std::streampos end = buf->pubseekoff(0, std::ios::end, std::ios::in);
  // The position is restored before end is examined, so a failed lookup of the end does not leave
  // the reader displaced.
  buf->pubseekpos(here, std::ios::in);
  if (end == std::streampos(-1))
    return -1;
  return static_cast<int64_t>(end - here);
}

} // namespace ulvarix
