/*
 * Fills, reshapes and flattens a dense complex tensor, and converts between real tensors and a
 * form that holds two real values per complex one. Values are stored column-major, while callers
 * may pass or ask for them row-major, so init and getFlattened convert at the boundary and reshape
 * is built on these two. Packing and unpacking share one index formula, and a change to it in one
 * must be repeated in the other. Saving, loading and printing are left to shared helpers working
 * on the underlying storage.
 */
#include "math/ComplexTensor.h"

#include <istream>
#include <stdexcept>
#include <ostream>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/TensorIterator.h"
#include "math/impl/LayoutConvert.h"
#include "math/impl/TensorIo.h"

#pragma GCC diagnostic ignored "-Wsign-compare"

using namespace std;

namespace ulvarix {

ComplexTensor::ComplexTensor() : impl({0}) {}

ComplexTensor::ComplexTensor(const vector<int>& shape) : impl(shape) {}

ComplexTensor::ComplexTensor(initializer_list<int> shape) : impl(vector<int>(shape)) {}

// The number of values must match the current size. Below two dims, row-major and column-major
// order coincide, so a plain copy serves both.
void ComplexTensor::init(const vector<complex<double>>& vals, bool storageOrder)
{
  always_assert(size() == vals.size());
  complex<double>* d = data();
  if (storageOrder || order() < 2) {
    copy(vals.begin(), vals.end(), d);
    return;
  }
  layout::rowMajorToStorage(vals.data(), d, getShape());
}

void ComplexTensor::init(const vector<int>& shape, const vector<complex<double>>& vals,
                         bool storageOrder)
{
  impl.reshape(shape, true);
  init(vals, storageOrder);
}

vector<complex<double>> ComplexTensor::getFlattened(bool storageOrder) const
{
  const complex<double>* d = data();
  if (storageOrder || order() < 2)
    return vector<complex<double>>(d, d + size());
  vector<complex<double>> res(size());
  layout::storageToRowMajor(d, res.data(), getShape());
  return res;
}

// In storage order only the extents change. Otherwise the row-major reading is preserved: rows (1,
// 2, 3), (4, 5, 6) reshaped to 3 x 2 give (1, 2), (3, 4), (5, 6), whereas storage order would give
// (1, 5), (4, 3), (2, 6).
void ComplexTensor::reshape(const vector<int>& shape, bool allowSizeChange, bool storageOrder)
{
  if (storageOrder) {
    impl.reshape(shape, allowSizeChange);
    return;
  }
  vector<complex<double>> v = getFlattened(false);
  impl.reshape(shape, allowSizeChange);
  init(v, false);
}

void ComplexTensor::reshape(initializer_list<int> shape, bool allowSizeChange, bool storageOrder)
{
  reshape(vector<int>(shape), allowSizeChange, storageOrder);
}

void ComplexTensor::reshapeLastOrder(const vector<int>& shape, bool allowSizeChange)
{
  reshape(shape, allowSizeChange, false);
}

ComplexTensor ComplexTensor::createPacked(const DoubleTensor& src, int dim, int blockSize)
{
  if (blockSize <= 0)
    throw invalid_argument("Complex packing needs a positive block size");
  vector<int> srcShape = src.getShape();
  int n = srcShape.at(dim);
  int full = (n / (2 * blockSize)) * 2 * blockSize;
  // Complete runs shrink to half, and a partial run needs one entry per real part. For n = 7 and
  // blockSize 2, full is 4 and packedSize is 2 + min(3, 2) = 4.
  int packedSize = full / 2 + min(n - full, blockSize);
  vector<int> shape = srcShape;
  shape[dim] = packedSize;
  ComplexTensor res(shape);
  if (res.size() == 0)
    return res;
  // Column-major steps of the packed dim in both tensors; every other dim is shared.
  size_t stride = 1;
  for (int i = 0; i < dim; ++i)
    stride *= srcShape[i];
  const double* in = src.data();
  complex<double>* out = res.data();
  TensorIterator it(shape, true);
  do {
    int k = it.getIndices()[dim];
    // Skips the imaginary half of each earlier run: with blockSize 2, k = 0, 1, 2, 3 reads real
    // parts at 0, 1, 4, 5.
    int r = (k % blockSize) + 2 * blockSize * (k / blockSize);
    size_t base = it.getPos() - static_cast<size_t>(k) * stride; // the same tuple at index 0
    // Splits base into the part below the packed dim and the part above it, then rescales the
    // latter from packedSize to n. With stride 2, n = 7, packedSize 4 and base 9, this gives 1 + 1
    // * 2 * 7 = 15.
    size_t srcBase = base % stride + (base / stride / packedSize) * stride * n;
    double re = in[srcBase + static_cast<size_t>(r) * stride];
    // A last run that is cut short has no partner for some real parts; their imaginary part
    // becomes 0.
    double im = r + blockSize < n ? in[srcBase + static_cast<size_t>(r + blockSize) * stride] : 0;
    out[it.getPos()] = complex<double>(re, im);
  } while (it.next());
  return res;
}

// The caller has to supply origSize because the packed size does not determine it: with blockSize
// 2, sizes 6, 7 and 8 all pack to 4.
DoubleTensor ComplexTensor::unpack(int packedDim, int blockSize, int origSize) const
{
  if (blockSize <= 0)
    throw invalid_argument("Complex packing needs a positive block size");
  vector<int> shape = getShape();
  vector<int> newShape = shape;
  newShape.at(packedDim) = origSize;
  DoubleTensor res(newShape);
  if (size() == 0)
    return res;
  TensorIterator srcIt(shape, true);
  TensorIterator dstIt(newShape, true);
  const complex<double>* in = data();
  double* out = res.data();
  do {
    dstIt.setIndexes(srcIt.getIndices());
    int k = srcIt.getIndices()[packedDim];
    int dstLogicalInd = (k % blockSize) + 2 * blockSize * (k / blockSize);
    // Catches an origSize too small to hold a real part of the packed data.
    always_assert(dstLogicalInd < newShape.at(packedDim));
    dstIt.set(packedDim, dstLogicalInd);
    always_assert(dstIt.getPos() < res.size());
    out[dstIt.getPos()] = in[srcIt.getPos()].real();
    // Imaginary parts beyond origSize are the padding added by createPacked and are dropped.
    if (dstLogicalInd + blockSize < origSize) {
      dstIt.set(packedDim, dstLogicalInd + blockSize);
      always_assert(dstIt.getPos() < res.size());
      out[dstIt.getPos()] = in[srcIt.getPos()].imag();
    }
  } while (srcIt.next());
  return res;
}

streamoff ComplexTensor::save(ostream& os) const { return tensorio::save(impl, os); }

streamoff ComplexTensor::load(istream& is) { return tensorio::load(impl, is); }

void ComplexTensor::debugPrint(const string& title, int verbosity, ostream& os) const
{
  tensorio::debugPrint(impl, title, verbosity, os);
}

ostream& operator<<(ostream& os, const ComplexTensor& t)
{
  t.debugPrint("", 1, os);
  return os;
}

} // namespace ulvarix
