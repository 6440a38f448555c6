#ifndef SRC_MATH_COMPLEXTENSOR_H_
#define SRC_MATH_COMPLEXTENSOR_H_

#include <complex>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <vector>

#include "math/TensorImpl.h"

namespace ulvarix {

class DoubleTensor;

/// A dense clear-text tensor of complex values, stored column-major like DoubleTensor.
class ComplexTensor
{
  TensorImpl<std::complex<double>> impl;

public:
  /// Shape [0], no values.
  ComplexTensor();
  explicit ComplexTensor(const std::vector<int>& shape);
  ComplexTensor(std::initializer_list<int> shape);

  std::vector<int> getShape() const { return impl.getShape(); }
  int order() const { return impl.getOrder(); }
  int size() const { return static_cast<int>(impl.size()); }
  int getDimSize(int dim) const { return impl.getDimSize(dim); }
  const TensorImpl<std::complex<double>>& getImpl() const { return impl; }
  std::complex<double>* data() { return impl.data(); }
  const std::complex<double>* data() const { return impl.data(); }

  template <typename... Is>
  std::complex<double>& at(int i, Is... is)
  {
    return impl.at(i, is...);
  }
  template <typename... Is>
  const std::complex<double>& at(int i, Is... is) const
  {
    return impl.at(i, is...);
  }

  void init(const std::vector<std::complex<double>>& vals, bool storageOrder);
  void init(const std::vector<int>& shape, const std::vector<std::complex<double>>& vals,
            bool storageOrder);
  void reshape(const std::vector<int>& shape, bool allowSizeChange, bool storageOrder);
  void reshape(std::initializer_list<int> shape, bool allowSizeChange, bool storageOrder);
  void reshapeLastOrder(const std::vector<int>& shape, bool allowSizeChange);
  std::vector<std::complex<double>> getFlattened(bool storageOrder) const;

  /// Packs two real values per complex value along `dim`: in every run of
  /// 2 * blockSize entries, entry j of the first half is the real part and
  /// entry j of the second half the imaginary part.
  static ComplexTensor createPacked(const DoubleTensor& src, int dim, int blockSize);
  /// The inverse of createPacked for an original size of `origSize`.
  DoubleTensor unpack(int packedDim, int blockSize, int origSize) const;

  std::streamoff save(std::ostream& os) const;
  std::streamoff load(std::istream& is);

  void debugPrint(const std::string& title, int verbosity, std::ostream& os) const;
};

std::ostream& operator<<(std::ostream& os, const ComplexTensor& t);

} // namespace ulvarix

#endif /* SRC_MATH_COMPLEXTENSOR_H_ */
