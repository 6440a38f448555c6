/*
 * Declares a dense tensor of doubles that wraps one storage object and offers shape changes,
 * slices, arithmetic, image operations and comparison on it. Element access and shape queries
 * forward to that object, while bulk loops work on the pointer from data() in column-major order.
 * Void methods such as elementAdd and reduceDim replace the tensor's own contents, whereas const
 * ones such as getMatrixMultiply write their result to an out parameter.
 */
#ifndef SRC_MATH_DOUBLETENSOR_H_
#define SRC_MATH_DOUBLETENSOR_H_

#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "math/TensorImpl.h"

namespace ulvarix {

// Named only in reference parameters here, so forward declarations are enough.
class TensorIterator;
class Padding2d;

/// A dense clear-text tensor of doubles. Values are stored column-major (dim 0
/// fastest, the "storage order"); flat value lists exchanged with callers are
/// row-major (last dim fastest) unless a storageOrder flag says otherwise.
class DoubleTensor
{
  // The single data member: shape and values both live here, so the defaulted copies and moves
  // below carry the whole tensor.
  TensorImpl<double> impl;

public:
  /// Shape [0]: order 1, no elements.
  DoubleTensor();
  explicit DoubleTensor(const std::vector<int>& shape);
  // Not explicit, so a braced list converts to a tensor of that shape: {2, 3} means two rows and
  // three columns, not two values.
  DoubleTensor(std::initializer_list<int> shape);

  DoubleTensor(const DoubleTensor&) = default;
  DoubleTensor(DoubleTensor&&) noexcept = default;
  DoubleTensor& operator=(const DoubleTensor&) = default;
  DoubleTensor& operator=(DoubleTensor&&) noexcept = default;

  // ---- Core: shape, access, filling, persistence ----
  int order() const { return impl.getOrder(); }
  int getDimSize(int dim) const { return impl.getDimSize(dim); }
  // Narrowed to int, which the arithmetic loops also use as index type, so element counts have to
  // fit in an int.
  int size() const { return static_cast<int>(impl.size()); }
  std::vector<int> getShape() const { return impl.getShape(); }
  std::string getShapeAsString() const;
  const TensorImpl<double>& getImpl() const { return impl; }

  template <typename... Is>
  double& at(int i, Is... is)
  {
    return impl.at(i, is...);
  }
  template <typename... Is>
  const double& at(int i, Is... is) const
  {
    return impl.at(i, is...);
  }

  /// The storage run, size() values in column-major order.
  double* data() { return impl.data(); }
  const double* data() const { return impl.data(); }

  void init(const std::vector<double>& vals, bool storageOrder);
  void init(const std::vector<int>& shape, const std::vector<double>& vals, bool storageOrder);
  void init(const std::vector<int>& shape, double value);
  /// Fills an existing order-2 tensor from rows.
  void init(const std::vector<std::vector<double>>& matrix);
  void initRandom();
  /// Deterministic fill: the same shape and arguments give the same values everywhere.
  void initRandom(double min, double max, double sparseRate);

  // Returns a copy; passing it to init with the same flag and shape restores the tensor.
  std::vector<double> getFlattened(bool storageOrder) const;

  // With storageOrder the run in memory is kept, otherwise the row-major reading order; from order
  // 2 on the two can give different tensors.
  void reshape(const std::vector<int>& shape, bool allowSizeChange, bool storageOrder);
  void reshape(std::initializer_list<int> shape, bool allowSizeChange, bool storageOrder);
  void reshapeLastOrder(const std::vector<int>& shape, bool allowSizeChange);

  void assertSameShape(const DoubleTensor& other, const std::string& title, int ignoreDim) const;
  void assertShapeEquals(const std::vector<int>& shape) const;

  std::streamoff save(std::ostream& os) const;
  std::streamoff load(std::istream& is);

  // ---- Slices and layout operations ----
  static int computeDim(int dim, int order);

  void reshapeByIterators(TensorIterator& it, TensorIterator& src);
  void reorderDims(const std::vector<int>& order);
  void transpose(int dim1, int dim2);
  void addDim(int dim, int size);
  void resizeDim(int dim, int size);
  void removeDim(int dim);
  void duplicateOverDim(int dim);
  void changeOrder(int numDims);
  void flatten(int axis, bool storageOrder);

  DoubleTensor getSlice(int dim, int startIndex, int sliceDepth) const;
  DoubleTensor getMultiDimSlice(const std::vector<int>& starts, const std::vector<int>& ends,
                                const std::vector<int>& axes) const;
  std::vector<std::shared_ptr<DoubleTensor>> getSlices(int dim, int sliceDepth) const;
  static std::shared_ptr<DoubleTensor>
  joinSlices(const std::vector<std::shared_ptr<const DoubleTensor>>& slices, int dim);

  void putSlice(int dim, int startIndex, const DoubleTensor& slice);
  void fillSlice(int dim, int index, double value);
  void removeSlice(int dim, int startIndex, int sliceDepth);
  void rotateAlongDim(int dim);

  // ---- Arithmetic, reductions, matrix products ----
  void elementAdd(const DoubleTensor& other);
  void elementSub(const DoubleTensor& other);
  void elementMultiply(const DoubleTensor& other);
  void elementInverse();
  void addScalar(double x);
  void subtractScalar(double x);
  void multiplyScalar(double x);
  // vals carries one factor per index of dim, so its length must equal that dim's size.
  void multiplyScalarsDimWise(int dim, const std::vector<double>& vals);
  // Takes a tensor of shape [n, 1, b] and a vector of shape [n, 1], which is added to each of the
  // b columns.
  void addVector(const DoubleTensor& vector);
  // coefs run from the constant term upwards: {1, 0, 2} at x = 3 gives 1 + 2 * 9 = 19. An empty
  // list gives 0.
  void elementPolyEval(const std::vector<double>& coefs);
  void sign();
  // Truncates toward zero, -2.7 to -2, and limits values to the range of a 32-bit int; NaN becomes
  // 0.
  void castToInt();
  void castToBool();

  double sumOfElements() const;
  // dim stays in the shape with size 1. f is a plain function pointer, so a capturing lambda
  // cannot be passed.
  void reduceDim(int dim, double (*f)(const std::vector<double>&));
  void argMinOverDim(int dim);
  void sumOverDim(int dim);
  // Returns a position in storage order; the last of equal maxima wins, and an empty tensor gives
  // -1.
  int argmax() const;
  // An empty tensor gives 0, and NaN is passed over since it compares false.
  double maxAbs() const;
  /// Refuses (std::invalid_argument) a tensor holding NaN or infinity, naming the first such value and its
  /// index; `what` names the tensor in the message.
  void validateFinite(const std::string& what) const;

  // out may be this tensor or other. An order-2 operand paired with an order-3 one is used for
  // each batch.
  void getMatrixMultiply(const DoubleTensor& other, DoubleTensor& out) const;
  void getMatrixMultiplyBatch(const DoubleTensor& other, DoubleTensor& out) const;
  void matrixMultiply(const DoubleTensor& other);
  // Computes other * this, where matrixMultiply computes this * other.
  void matrixMultiplyLeft(const DoubleTensor& other);

  // ---- Convolution, pooling, batch normalisation (images are [rows, cols, channels, batch]) ----
  void calcConvolution(DoubleTensor& out, const DoubleTensor& filters,
                       const std::optional<DoubleTensor>& biases, int strideRows, int strideCols,
                       const Padding2d& padding, bool sumOverChannels) const;
  double calcConvolutionForPixel(const DoubleTensor& filters, int rowStart, int colStart,
                                 int batchIndex, int filterIndex, int padLeft, int padUp,
                                 bool sumOverChannels) const;
  void calcPooling(DoubleTensor& out, bool average, int kernelRows, int kernelCols, int strideRows,
                   int strideCols, const Padding2d& padding) const;
  void calcSumPooling(DoubleTensor& out, int kernelRows, int kernelCols, int strideRows,
                      int strideCols, const Padding2d& padding) const;
  void calcAveragePooling(DoubleTensor& out, int kernelRows, int kernelCols, int strideRows,
                          int strideCols, const Padding2d& padding) const;
  double calcPoolingForPixel(bool average, int kernelRows, int kernelCols, int rowStart,
                             int colStart, int channel, int batchIndex) const;
  void batchNorm(int dim, const std::vector<double>& means, const std::vector<double>& vars,
                 const std::vector<double>& scales, const std::vector<double>& biases,
                 double epsilon);

  // ---- Printing and comparison ----
  void debugPrint(const std::string& title, int verbosity, std::ostream& os) const;
  void printDoubleTable(std::ostream& os, bool printShape) const;
  void nicePrint(std::ostream& os, bool printShape) const;
  static std::vector<int> getDimsFor2dArrayPrint(const std::vector<int>& shape);
  static std::vector<int> getNonTrivialDims(const std::vector<int>& shape);
  std::vector<int> getNonTrivialDims() const;

  double assertEquals(const DoubleTensor& other, const std::string& title, double eps,
                      bool relative) const;
  double testMse(const DoubleTensor& other, const std::string& title, double maxAllowed) const;
  void calculateError(const DoubleTensor& other, double& mse, double& maxAbsError,
                      int& maxAbsErrorIndex, double& maxRelError, int& maxRelErrorIndex) const;
};

std::ostream& operator<<(std::ostream& os, const DoubleTensor& t);

} // namespace ulvarix

#endif /* SRC_MATH_DOUBLETENSOR_H_ */
