#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

namespace ckks {
namespace serial {

// Thrown inside the loaders for any malformed input; translated to the object's own message.
struct InvalidData {};

// Words are stored little-endian: on such a host they move as they lie in memory.
constexpr bool littleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline std::uint64_t loadLittle(const std::uint8_t* p) {
  std::uint64_t v;
  if constexpr (littleEndianHost) {
    std::memcpy(&v, p, 8);
  } else {
    v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | p[b];
  }
  return v;
}

inline void storeLittle(std::uint8_t* p, std::uint64_t v) {
  if constexpr (littleEndianHost)
    std::memcpy(p, &v, 8);
  else
    for (int b = 0; b < 8; ++b) p[b] = static_cast<std::uint8_t>(v >> (8 * b));
}

// Appends little-endian fields to a byte vector.
class ByteWriter {
public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f64(double v) {
    std::uint64_t w;
    std::memcpy(&w, &v, 8);
    u64(w);
  }
  void words(const std::uint64_t* w, std::size_t n) {
    std::size_t at = out_.size();
    out_.resize(at + 8 * n);
    for (std::size_t i = 0; i < n; ++i) storeLittle(&out_[at + 8 * i], w[i]);
  }

private:
  std::vector<std::uint8_t>& out_;
};

// Reads little-endian fields from a byte range; running past the end throws InvalidData.
class ByteReader {
public:
  ByteReader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  std::uint8_t u8() {
    need(1);
    return *p_++;
  }
  std::uint64_t u64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p_[i];
    p_ += 8;
    return v;
  }
  double f64() {
    std::uint64_t w = u64();
    double v;
    std::memcpy(&v, &w, 8);
    return v;
  }
  void words(std::uint64_t* w, std::size_t n) {
    need(8 * n);
    for (std::size_t i = 0; i < n; ++i) w[i] = loadLittle(p_ + 8 * i);
    p_ += 8 * n;
  }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  void expectEnd() const {
    if (p_ != end_) throw InvalidData{};
  }

private:
  void need(std::size_t n) const {
    if (static_cast<std::size_t>(end_ - p_) < n) throw InvalidData{};
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Counts the bytes a body would take, writing nothing: a streamed object states its size before its body.
class SizeCounter {
public:
  void u8(std::uint8_t) { size_ += 1; }
  void u64(std::uint64_t) { size_ += 8; }
  void f64(double) { size_ += 8; }
  void words(const std::uint64_t*, std::size_t n) { size_ += 8 * n; }
  std::size_t size() const { return size_; }

private:
  std::size_t size_ = 0;
};

// Writes little-endian fields straight to a stream: small fields are gathered, word arrays go out from
// where they lie (no copy of a key's words on a little-endian host). flush() before the stream is used
// otherwise.
class StreamWriter {
public:
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  void u8(std::uint8_t v) { fields_.push_back(v); }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    storeLittle(b, v);
    fields_.insert(fields_.end(), b, b + 8);
  }
  void f64(double v) {
    std::uint64_t w;
    std::memcpy(&w, &v, 8);
    u64(w);
  }
  void words(const std::uint64_t* w, std::size_t n) {
    flush();
    if constexpr (littleEndianHost) {
      put(reinterpret_cast<const char*>(w), 8 * n);
    } else {
      constexpr std::size_t slice = 1 << 16;
      for (std::size_t i = 0; i < n; i += slice) {
        ByteWriter bw(fields_);
        bw.words(w + i, std::min(slice, n - i));
        flush();
      }
    }
  }
  void flush() {
    put(reinterpret_cast<const char*>(fields_.data()), fields_.size());
    fields_.clear();
  }
  std::size_t written() const { return written_; }

private:
  void put(const char* p, std::size_t n) {
    if (n == 0) return;
    out_.write(p, static_cast<std::streamsize>(n));
    written_ += n;
  }
  std::ostream& out_;
  std::vector<std::uint8_t> fields_;
  std::size_t written_ = 0;
};

// Reads little-endian fields straight from a stream, within a body of a declared size: reading past that
// size or past the stream's end throws InvalidData. Word arrays are read into their destination directly.
class StreamReader {
public:
  StreamReader(std::istream& in, std::size_t size) : in_(in), left_(size) {}
  std::uint8_t u8() {
    std::uint8_t v;
    take(reinterpret_cast<char*>(&v), 1);
    return v;
  }
  std::uint64_t u64() {
    std::uint8_t b[8];
    take(reinterpret_cast<char*>(b), 8);
    return loadLittle(b);
  }
  double f64() {
    std::uint64_t w = u64();
    double v;
    std::memcpy(&v, &w, 8);
    return v;
  }
  void words(std::uint64_t* w, std::size_t n) {
    take(reinterpret_cast<char*>(w), 8 * n);
    if constexpr (!littleEndianHost)
      for (std::size_t i = 0; i < n; ++i) w[i] = loadLittle(reinterpret_cast<const std::uint8_t*>(w + i));
  }
  // What the declared body still holds (the stream may hold less: reads then fail).
  std::size_t remaining() const { return left_; }
  void expectEnd() const {
    if (left_ != 0) throw InvalidData{};
  }

private:
  void take(char* p, std::size_t n) {
    if (n > left_) throw InvalidData{};
    try {
      in_.read(p, static_cast<std::streamsize>(n));
    } catch (const std::ios_base::failure&) {
      throw InvalidData{};
    }
    if (static_cast<std::size_t>(in_.gcount()) != n) throw InvalidData{};
    left_ -= n;
  }
  std::istream& in_;
  std::size_t left_;
};

} // namespace serial
} // namespace ckks
