// Clear-text convolution, pooling and batch normalisation of DoubleTensor.
// Images are [rows, columns, channels, batch], filters [rows, columns, channels, filters].
#include "math/DoubleTensor.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "math/Padding2d.h"
#include "math/impl/DenseKernels.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/MathUtils.h"

#pragma GCC diagnostic ignored "-Wsign-compare"

using namespace std;

namespace ulvarix {

namespace {

// Floor division for a positive divisor.
int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The range [first, last) of output indexes k with 0 <= stride * k + shift < size.
void validRange(int shift, int stride, int size, int outSize, int& first, int& last)
{
  // The lower bound is ceil(-shift / stride), clamped to 0. With shift -1, stride 2, size 5 and
  // outSize 3, first is floorDiv(2, 2) = 1, because k = 0 would read index -1.
  first = max(0, floorDiv(-shift + stride - 1, stride));
  // With the same numbers last is min(3, floorDiv(5, 2) + 1) = 3, so k = 1 and k = 2 read indexes
  // 1 and 3. The dividend turns negative when shift is past the end: shift 5, size 5, stride 2
  // gives floorDiv(-1, 2) = -1 and last = 0, where plain division would give 0 and let k = 0 read
  // index 5.
  last = min(outSize, floorDiv(size - 1 - shift, stride) + 1);
  // The two bounds can cross when no k fits; raising last to first keeps the length last - first
  // from going negative.
  if (last < first)
    last = first;
}

} // namespace

// Spreads one filter weight at a time over a whole output column instead of finishing one output
// cell at a time. Padding is never stored: positions outside the image are skipped, which has the
// effect of zeros there. With sumOverChannels, output channel f is filter f applied across the
// image channels; without it, image channel f is paired with channel f of the single filter and
// channels stay separate.
void DoubleTensor::calcConvolution(DoubleTensor& out, const DoubleTensor& filters,
                                   const optional<DoubleTensor>& biases, int strideRows,
                                   int strideCols, const Padding2d& padding,
                                   bool sumOverChannels) const
{
  if (&out == this || &out == &filters || (biases.has_value() && &out == &*biases)) {
    // The output is reshaped before the inputs are read: compute aside.
    DoubleTensor res;
    calcConvolution(res, filters, biases, strideRows, strideCols, padding, sumOverChannels);
    out = std::move(res);
    return;
  }
  always_assert(order() == 4);
  always_assert(filters.order() == 4);
  always_assert_msg(filters.getDimSize(2) == getDimSize(2),
                    "Expecting number of channels equal in filters and image");
  const int rows = getDimSize(0), cols = getDimSize(1), channels = getDimSize(2),
            batch = getDimSize(3);
  const int fRows = filters.getDimSize(0), fCols = filters.getDimSize(1),
            numFilters = filters.getDimSize(3);
  const int outRows = MathUtils::getConvolutionOutputSize(rows, fRows, strideRows, padding.up, padding.down);
  const int outCols = MathUtils::getConvolutionOutputSize(cols, fCols, strideCols, padding.left, padding.right);
  if (!sumOverChannels && numFilters != 1)
    throw invalid_argument("When sumOverChannels=false only one filter is allowed. Supplied " +
                           to_string(numFilters));
  const int outF = sumOverChannels ? numFilters : channels;
  out.impl.reshape({outRows, outCols, outF, batch}, true);
  // The loops below add into the output, so it must start at zero. A cell whose window lies wholly
  // in the padding keeps this zero until the bias is added.
  out.impl.setVal(0);

  // Distances between neighbours in column-major storage. For a 4x5 image with 3 channels they are
  // 4, 20 and 60, so element (1, 2, 1, 0) sits at 1 + 2 * 4 + 20 = 29.
  const size_t imgCol = rows, imgCh = imgCol * cols, imgBatch = imgCh * channels;
  const size_t fCol = fRows, fCh = fCol * fCols, fFilter = fCh * channels;
  const size_t outCol = outRows, outFs = outCol * outCols, outBatch = outFs * outF;
  const double* img = data();
  const double* filt = filters.data();
  double* res = out.data();

  // Each output column (fixed l, f, b) accumulates over filter rows, then
  // columns, then channels, as one fused multiply-add per step; the output
  // rows are independent accumulators and run innermost.
  for (int b = 0; b < batch; ++b)
    for (int f = 0; f < outF; ++f)
      for (int l = 0; l < outCols; ++l) {
        double* acc = res + b * outBatch + f * outFs + l * outCol;
        for (int r = 0; r < fRows; ++r) {
          int kFirst, kLast;
          // The usable output rows depend only on the filter row r, so they are found once here
          // and reused for each filter column and channel. This is what lets the innermost kernel
          // run without bounds checks.
          validRange(r - padding.up, strideRows, rows, outRows, kFirst, kLast);
          if (kFirst >= kLast)
            continue;
          for (int c = 0; c < fCols; ++c) {
            int x = strideCols * l + c - padding.left;
            if (x < 0 || x >= cols)
              continue;
            int chFirst = sumOverChannels ? 0 : f;
            int chLast = sumOverChannels ? channels : f + 1;
            for (int ch = chFirst; ch < chLast; ++ch) {
              int filterIndex = sumOverChannels ? f : 0;
              double w = filt[r + c * fCol + ch * fCh + filterIndex * fFilter];
              // Image row read by output row kFirst. validRange makes it at least 0, and each
              // following output row reads strideRows further down.
              int y0 = strideRows * kFirst + r - padding.up;
              const double* src = img + b * imgBatch + ch * imgCh + x * imgCol + y0;
              // The accumulators are contiguous in both branches; the source cells are contiguous
              // only when the row stride is 1.
              if (strideRows == 1)
                dense::fmaAxpy(acc + kFirst, src, w, kLast - kFirst);
              else
                dense::fmaAxpyStrided(acc + kFirst, 1, src, strideRows, w, kLast - kFirst);
            }
          }
        }
      }

  if (biases.has_value()) {
    for (int b = 0; b < batch; ++b)
      for (int f = 0; f < outF; ++f) {
        // One bias serves a whole output channel in each batch entry. It goes in after the sums
        // are complete, so it takes part only in the last rounding step.
        double bias = biases->at(f);
        double* p = res + b * outBatch + f * outFs;
        for (size_t i = 0; i < outFs; ++i)
          p[i] = p[i] + bias;
      }
  }
}

// Computes a single output cell, without bias, visiting filter rows, columns and channels in the
// same order as calcConvolution. rowStart and colStart are positions before padding, such as
// strideRows * k, because the padding is subtracted here.
double DoubleTensor::calcConvolutionForPixel(const DoubleTensor& filters, int rowStart,
                                             int colStart, int batchIndex, int filterIndex,
                                             int padLeft, int padUp, bool sumOverChannels) const
{
  const int rows = getDimSize(0), cols = getDimSize(1), channels = getDimSize(2);
  double sum = 0;
  for (int r = 0; r < filters.getDimSize(0); ++r) {
    int y = rowStart + r - padUp;
    if (y < 0 || y >= rows)
      continue;
    for (int c = 0; c < filters.getDimSize(1); ++c) {
      int x = colStart + c - padLeft;
      if (x < 0 || x >= cols)
        continue;
      if (sumOverChannels) {
        for (int ch = 0; ch < channels; ++ch)
          sum = fma(at(y, x, ch, batchIndex), filters.at(r, c, ch, filterIndex), sum);
      } else {
        // In this mode filterIndex selects the channel in both the image and the filter, and the
        // filter's last index is fixed at 0.
        sum = fma(at(y, x, filterIndex, batchIndex), filters.at(r, c, filterIndex, 0), sum);
      }
    }
  }
  return sum;
}

void DoubleTensor::calcPooling(DoubleTensor& out, bool average, int kernelRows, int kernelCols,
                               int strideRows, int strideCols, const Padding2d& padding) const
{
  if (&out == this) {
    DoubleTensor res;
    calcPooling(res, average, kernelRows, kernelCols, strideRows, strideCols, padding);
    out = std::move(res);
    return;
  }
  always_assert(order() == 4);
  const int rows = getDimSize(0), cols = getDimSize(1), channels = getDimSize(2),
            batch = getDimSize(3);
  const int outRows = MathUtils::getConvolutionOutputSize(rows, kernelRows, strideRows, padding.up, padding.down);
  const int outCols = MathUtils::getConvolutionOutputSize(cols, kernelCols, strideCols, padding.left, padding.right);
  out.impl.reshape({outRows, outCols, channels, batch}, true);
  // A kernel without cells gets the values calcPoolingForPixel would reach with a count of 0: NaN
  // for the average and 0 for the sum.
  if (kernelRows < 1 || kernelCols < 1) {
    out.impl.setVal(average ? numeric_limits<double>::quiet_NaN() : 0.0);
    return;
  }
  double* res = out.data();
  size_t pos = 0;
  // The nesting order matches storage, with rows fastest and batch slowest, so pos can simply
  // count up. Reordering the loops would put results in the wrong cells.
  for (int b = 0; b < batch; ++b)
    for (int ch = 0; ch < channels; ++ch)
      for (int l = 0; l < outCols; ++l)
        for (int k = 0; k < outRows; ++k)
          res[pos++] = calcPoolingForPixel(average, kernelRows, kernelCols,
                                           strideRows * k - padding.up,
                                           strideCols * l - padding.left, ch, b);
}

void DoubleTensor::calcSumPooling(DoubleTensor& out, int kernelRows, int kernelCols,
                                  int strideRows, int strideCols, const Padding2d& padding) const
{
  calcPooling(out, false, kernelRows, kernelCols, strideRows, strideCols, padding);
}

void DoubleTensor::calcAveragePooling(DoubleTensor& out, int kernelRows, int kernelCols,
                                      int strideRows, int strideCols,
                                      const Padding2d& padding) const
{
  calcPooling(out, true, kernelRows, kernelCols, strideRows, strideCols, padding);
}

// Unlike calcConvolutionForPixel, this expects starts with the padding already subtracted, so
// rowStart and colStart may be negative.
double DoubleTensor::calcPoolingForPixel(bool average, int kernelRows, int kernelCols,
                                         int rowStart, int colStart, int channel,
                                         int batchIndex) const
{
  const int rows = getDimSize(0), cols = getDimSize(1);
  const double* col0 = data() + (static_cast<size_t>(batchIndex) * getDimSize(2) + channel) *
                                    static_cast<size_t>(rows) * cols;
  double sum = 0;
  int count = 0;
  for (int r = 0; r < kernelRows; ++r) {
    int y = rowStart + r;
    if (y < 0 || y >= rows)
      continue;
    for (int c = 0; c < kernelCols; ++c) {
      int x = colStart + c;
      if (x < 0 || x >= cols)
        continue;
      sum += col0[y + static_cast<size_t>(x) * rows];
      ++count;
    }
  }
  // Only cells inside the image are counted, so padding does not dilute the average: a 2x2 window
  // overlapping the image in one corner cell returns that cell. A window that misses the image
  // entirely divides 0.0 by 0 and yields NaN.
  return average ? sum / count : sum;
}

// Normalises in place, with one mean, variance, scale and bias for each index of dim. epsilon is
// added under the square root, which keeps the divisor above zero for a zero variance when epsilon
// is positive.
void DoubleTensor::batchNorm(int dim, const vector<double>& means, const vector<double>& vars,
                             const vector<double>& scales, const vector<double>& biases,
                             double epsilon)
{
  always_assert(order() > dim);
  size_t numFeatures = getDimSize(dim);
  always_assert(means.size() == numFeatures);
  always_assert(vars.size() == numFeatures);
  always_assert(scales.size() == numFeatures);
  always_assert(biases.size() == numFeatures);
  vector<int> shape = getShape();
  size_t stride = 1;
  for (int i = 0; i < dim; ++i)
    stride *= shape[i];
  double* d = data();
  // Each step covers one full pass over dim. For shape [2, 3, 4] and dim 1, stride is 2 and a pass
  // is 6 elements, so feature 2 of the second pass occupies positions 10 and 11. An empty tensor
  // skips the loop.
  for (size_t start = 0; start < size(); start += stride * numFeatures)
    for (size_t f = 0; f < numFeatures; ++f) {
      double* p = d + start + f * stride;
      for (size_t k = 0; k < stride; ++k)
        p[k] = biases[f] + (scales[f] * (p[k] - means[f])) / sqrt(vars[f] + epsilon);
    }
}

} // namespace ulvarix
