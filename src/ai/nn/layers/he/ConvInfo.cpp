#include "ai/nn/layers/he/ConvInfo.h"

#include <ostream>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace ulvarix {

std::streamoff ConvInfo::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  BinIoUtils::writeDimIntVector(out, modifiedExternalSizes);
  BinIoUtils::writeDimInt(out, rowsStride);
  BinIoUtils::writeDimInt(out, colsStride);
  BinIoUtils::writeDimInt(out, rowsInternalStride);
  BinIoUtils::writeDimInt(out, colsInternalStride);
  return out.tellp() - start;
}

std::streamoff ConvInfo::load(std::istream& in)
{
  std::streampos start = in.tellg();
  modifiedExternalSizes = BinIoUtils::readDimIntVector(in, 100000);
  rowsStride = BinIoUtils::readDimInt(in);
  colsStride = BinIoUtils::readDimInt(in);
  rowsInternalStride = BinIoUtils::readDimInt(in);
  colsInternalStride = BinIoUtils::readDimInt(in);
  return in.tellg() - start;
}

void ConvInfo::debugPrint(const std::string& title, Verbosity, std::ostream& out) const
{
  if (!title.empty())
    out << title << ": ";
  out << "modifiedExternalSizes=" << vectorToString(modifiedExternalSizes) << " strides=(" << rowsStride << ","
      << colsStride << ") internalStrides=(" << rowsInternalStride << "," << colsInternalStride << ")" << std::endl;
}

} // namespace ulvarix
