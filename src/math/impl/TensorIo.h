#ifndef SRC_MATH_IMPL_TENSORIO_H_
#define SRC_MATH_IMPL_TENSORIO_H_

#include <complex>
#include <cstdint>
#include <ios>
#include <istream>
#include <limits>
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
  // The elements follow: a shape the rest of the input cannot hold is refused before anything is allocated.
  int64_t count = shape.empty() ? 0 : 1;
  for (int d : shape) {
    if (d <= 0) {
      count = 0; // an empty or invalid shape; reshape judges it
      break;
    }
    if (count > std::numeric_limits<int64_t>::max() / d)
      throw std::runtime_error("Cannot load tensor: too many elements");
    count *= d;
  }
  BinIoUtils::checkCountFitsInput(is, count, sizeof(T));
  try {
    impl.reshape(shape, true);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("Cannot load tensor: ") + e.what());
  }
  T* d = impl.data();
  for (size_t i = 0, n = impl.size(); i < n; ++i)
    readElement(is, d[i]);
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
    os.precision(getPrintOptions().precision);
    os << impl << std::endl;
    os.flags(flags);
  }
}

} // namespace tensorio
} // namespace ulvarix

#endif
