#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <vector>

namespace ckks {
namespace serial {

// Thrown inside the loaders for any malformed input; translated to the object's own message.
struct InvalidData {};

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
    for (std::size_t i = 0; i < n; ++i)
      for (int b = 0; b < 8; ++b) out_[at + 8 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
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
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t v = 0;
      for (int b = 7; b >= 0; --b) v = (v << 8) | p_[8 * i + b];
      w[i] = v;
    }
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

} // namespace serial
} // namespace ckks
