/*
 * Writes, reads and prints the plan by which one operand is fitted to the other. Fields are stored
 * in a fixed order without names, so save and load must change together.
 */
#include "ai/nn/layers/he/BinaryOpInfo.h"

#include <ostream>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace ulvarix {

std::streamoff BinaryOpInfo::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  BinIoUtils::writeDimIntVector(out, permToApplyOnOther);
  BinIoUtils::writeDimIntVector(out, dimsToDupInOther);
  BinIoUtils::writeDimIntVector(out, dimsToDupInStable);
  BinIoUtils::writeDimInt(out, opDim);
  outputMapping.save(out);
  // The result is a difference of stream positions, so it counts bytes only on a stream that can
  // report its position.
  return out.tellp() - start;
}

std::streamoff BinaryOpInfo::load(std::istream& in)
{
  std::streampos start = in.tellg();
  permToApplyOnOther = BinIoUtils::readDimIntVector(in, 100000);
  dimsToDupInOther = BinIoUtils::readDimIntVector(in, 100000);
  dimsToDupInStable = BinIoUtils::readDimIntVector(in, 100000);
  opDim = BinIoUtils::readDimInt(in);
  // This mapping is not in the stream; resetting it drops one left from earlier use, and
  // AddUnaryLayer::load derives it again after this call.
  otherLayout = TensorDimensionMapping();
  outputMapping.load(in);
  return in.tellg() - start;
}

void BinaryOpInfo::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (!title.empty())
    out << title << ": ";
  out << "permToApplyOnOther=" << vectorToString(permToApplyOnOther)
      << " dimsToDupInOther=" << vectorToString(dimsToDupInOther)
      << " dimsToDupInStable=" << vectorToString(dimsToDupInStable) << " opDim=" << opDim
      << " outputMapping=" << outputMapping.toString(verbosity) << std::endl;
}

} // namespace ulvarix
