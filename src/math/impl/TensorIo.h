#ifndef SRC_MATH_IMPL_TENSORIO_H_
#define SRC_MATH_IMPL_TENSORIO_H_

#include <algorithm>
#include <complex>
#include <cstdint>
#include <ios>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TensorImpl.h"

namespace ulvarix {
namespace tensorio {

/// The most dimensions a saved tensor may name.
constexpr int MAX_SAVED_DIMS = 100000;

inline void writeElement(std::ostream& os, double v) { BinIoUtils::writeDouble(os, v); }
inline void writeElement(std::ostream& os, const std::complex<double>& v) { BinIoUtils::writeComplex(os, v); }
inline void readElement(std::istream& is, double& v) { v = BinIoUtils::readDouble(is); }
inline void readElement(std::istream& is, std::complex<double>& v) { v = BinIoUtils::readComplex(is); }

/// The shape, then the elements in storage order; returns the bytes written.
template <typename T>
std::streamoff save(const TensorImpl<T>& impl, std::ostream& os)
{
  std::streampos start = os.tellp();
  BinIoUtils::writeDimIntVector(os, impl.getShape());
  const T* d = impl.data();
  for (size_t i = 0, n = impl.size(); i < n; ++i)
    writeElement(os, d[i]);
  return os.tellp() - start;
}

/// Reads what save wrote; a shape the tensor cannot take is a data error. Returns the bytes read.
template <typename T>
std::streamoff load(TensorImpl<T>& impl, std::istream& is)
{
  std::streampos start = is.tellg();
  std::vector<int> shape = BinIoUtils::readDimIntVector(is, MAX_SAVED_DIMS);
  // Every element is stored in what follows: a shape naming more than the input holds is refused before
  // anything is allocated for it.
  const int64_t remaining = BinIoUtils::remainingBytes(is);
  if (remaining >= 0) {
    const int64_t limit = remaining / static_cast<int64_t>(sizeof(T));
    int64_t count = 1;
    for (int size : shape) {
      if (size > 0 && count > limit / size)
        throw std::runtime_error("Cannot load tensor: its shape names more elements than the input holds");
      count *= std::max(size, 0);
    }
  }
  // Read into a fresh tensor and moved in whole, so that a failed load leaves the target as it was.
  TensorImpl<T> loaded{std::vector<int>()};
  try {
    loaded.reshape(shape, true);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("Cannot load tensor: ") + e.what());
  }
  T* d = loaded.data();
  for (size_t i = 0, n = loaded.size(); i < n; ++i)
    readElement(is, d[i]);
  impl = std::move(loaded);
  return is.tellg() - start;
}

/// The title, the shape and, when verbosity is set, the elements at the print precision.
template <typename T>
void debugPrint(const TensorImpl<T>& impl, const std::string& title, int verbosity, std::ostream& os)
{
  if (!title.empty())
    os << title << ":" << std::endl;
  os << "Tensor" << vectorToString<int>(impl.getShape(), false, false) << std::endl;
  if (verbosity != 0 && impl.getOrder() != 0) {
    std::ios_base::fmtflags flags = os.flags();
    os.precision(std::clamp(getPrintOptions().precision, 0, PrintOptions::maxPrecision));
    os << impl << std::endl;
    os.flags(flags);
  }
}

} // namespace tensorio
} // namespace ulvarix

#endif
