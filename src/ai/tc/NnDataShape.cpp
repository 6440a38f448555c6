/*
 * Holds the dimension sizes of a tensor together with two flags that decide how they are read. One
 * flag tells whether dimension 0 is a real size or the placeholder 0 for an open batch, and so
 * whether size checks and element counts include it. The other, with the number of dimensions,
 * selects where height, width and channels sit. The constructor checks the sizes, and save and
 * load move the three fields in one fixed order.
 */
#include "ai/tc/NnDataShape.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

using namespace std;

namespace ulvarix {

namespace {

string batchDimMessage(int size)
{
  return "NN data shape batch dim must be of size 0 (representing no size), " + to_string(size) + " given";
}

// The three pickers return -1 when the order has no such dimension. Order 4 reads as batch,
// height, width, channels (1, 2, 3) when channels are last, and as batch, channels, height, width
// otherwise, which puts height at 2.
int heightOf(int order, bool channelsLast)
{
  if (order == 4 && !channelsLast)
    return 2;
  return (order >= 2 && order <= 4) ? 1 : -1;
}

int widthOf(int order, bool channelsLast)
{
  if (order == 3)
    return 2;
  if (order == 4)
    return channelsLast ? 2 : 3;
  return -1;
}

int channelsOf(int order, bool channelsLast)
{
  if (order == 4)
    return channelsLast ? 3 : 1;
  return -1;
}

} // namespace

NnDataShape::NnDataShape(const vector<int>& dimSizes, bool channelsLast, bool modelSpecifiedFixedBatchSize)
    : dimSizes(dimSizes), channelsLast(channelsLast), modelSpecifiedFixedBatchSize(modelSpecifiedFixedBatchSize)
{
  // This check comes first because the next one reads entry 0.
  if (dimSizes.size() < 2)
    throw runtime_error("NN data shape must be at least 2D");
  if (!modelSpecifiedFixedBatchSize && dimSizes.at(0) != 0)
    throw runtime_error(batchDimMessage(dimSizes.at(0)));
  for (size_t dim = modelSpecifiedFixedBatchSize ? 0 : 1; dim < dimSizes.size(); ++dim)
    always_assert(dimSizes.at(dim) > 0);
}

NnDataShape NnDataShape::copyWithNewDimSizes(const vector<int>& sizes) const
{
  return NnDataShape(sizes, channelsLast, modelSpecifiedFixedBatchSize);
}

int NnDataShape::getNumElements() const
{
  int res = 1;
  // An open batch is skipped, as its 0 would make the product 0: sizes 0, 3, 4 give 12, while a
  // fixed batch 2, 3, 4 gives 24.
  for (size_t i = modelSpecifiedFixedBatchSize ? 0 : 1; i < dimSizes.size(); ++i)
    res *= dimSizes[i];
  return res;
}

vector<int> NnDataShape::getDimSizesWithBatchSize(int batchSize) const
{
  // Only an open batch can be filled in; a size fixed by the model must not be overwritten.
  always_assert(!modelSpecifiedFixedBatchSize);
  vector<int> res = dimSizes;
  res.at(0) = batchSize;
  return res;
}

vector<int> NnDataShape::getDimSizesWithNonDegenerateBatchSize() const
{
  if (modelSpecifiedFixedBatchSize)
    return dimSizes;
  return getDimSizesWithBatchSize(2);
}

int NnDataShape::namedDim(int (*pick)(int, bool), const char* what) const
{
  int dim = pick(getOrder(), channelsLast);
  // Turns the picker's -1 into an exception, so the result can index dimSizes directly.
  if (dim < 0)
    throw runtime_error(string("No ") + what + " dimension in shape " + toString(VERBOSITY_REGULAR));
  return dim;
}

int NnDataShape::getHeightDim() const { return namedDim(heightOf, "height"); }
int NnDataShape::getWidthDim() const { return namedDim(widthOf, "width"); }
int NnDataShape::getChannelsDim() const { return namedDim(channelsOf, "channels"); }

void NnDataShape::setDimSize(int i, int size)
{
  // A bad index, negative ones included, throws here, and the entry is written only after the
  // batch check, so a refused call leaves the shape unchanged.
  int& entry = dimSizes.at(i);
  if (i == 0 && size != 0 && !modelSpecifiedFixedBatchSize)
    throw runtime_error(batchDimMessage(size));
  entry = size;
}

bool NnDataShape::operator==(const NnDataShape& other) const
{
  return channelsLast == other.channelsLast && modelSpecifiedFixedBatchSize == other.modelSpecifiedFixedBatchSize &&
         dimSizes == other.dimSizes;
}

void NnDataShape::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "NnDataShape", title);
    out << endl;
  }
  out << "[";
  for (size_t i = 0; i < dimSizes.size(); ++i) {
    if (i > 0)
      out << ",";
    if (i == 0 && !modelSpecifiedFixedBatchSize)
      out << "batch";
    else
      out << dimSizes[i];
  }
  out << "] (channels last: " << PrintUtils::boolToString(channelsLast) << ")";
}

streamoff NnDataShape::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeDimIntVector(out, dimSizes);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, modelSpecifiedFixedBatchSize);
  return out.tellp() - start;
}

streamoff NnDataShape::load(istream& in)
{
  streampos start = in.tellg();
  dimSizes = BinIoUtils::readDimIntVector(in, 100000);
  channelsLast = BinIoUtils::readBool(in);
  modelSpecifiedFixedBatchSize = BinIoUtils::readBool(in);
  return in.tellg() - start;
}

} // namespace ulvarix
