/*
 * Saves and loads the network configuration as a fixed sequence of fields without names or tags,
 * so both methods must keep the same order and types. Each optional field is preceded by a flag
 * telling whether a value follows.
 */
#include "ai/nn/NeuralNetConfig.h"

#include <istream>
#include <ostream>

#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {

// Shared by all configurations in the process and not part of the saved data.
int NeuralNetConfig::verbosity = 0;

int64_t NeuralNetConfig::save(std::ostream& out) const
{
  // The byte count is the difference of two stream positions, so the stream must support position
  // queries.
  std::streampos start = out.tellp();
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, clearForPhysicalPadding);
  BinIoUtils::writeDouble(out, overflowMargin);
  BinIoUtils::writeBool(out, normalizePolyActivation.has_value());
  if (normalizePolyActivation.has_value())
    BinIoUtils::writeBool(out, *normalizePolyActivation);
  BinIoUtils::writeBool(out, polyActivationEvalType.has_value());
  if (polyActivationEvalType.has_value())
    BinIoUtils::writeInt32(out, static_cast<int32_t>(*polyActivationEvalType));
  BinIoUtils::writeBool(out, enableConvInternalStride);
  BinIoUtils::writeBool(out, extraLowMemory);
  BinIoUtils::writeBool(out, useDiagonalizedMatMat);
  return static_cast<int64_t>(out.tellp() - start);
}

int64_t NeuralNetConfig::load(std::istream& in)
{
  std::streampos start = in.tellg();
  channelsLast = BinIoUtils::readBool(in);
  clearForPhysicalPadding = BinIoUtils::readBool(in);
  overflowMargin = BinIoUtils::readDouble(in);
  if (BinIoUtils::readBool(in))
    normalizePolyActivation = BinIoUtils::readBool(in);
  // The stored integer is read with the two enumerators as its bounds before it is cast to the
  // enum.
  if (BinIoUtils::readBool(in))
    polyActivationEvalType =
        static_cast<EvalType>(BinIoUtils::readInt32Checked(in, PATERSONSTOCKMAYER, NUMERICAL_STABILITY));
  enableConvInternalStride = BinIoUtils::readBool(in);
  extraLowMemory = BinIoUtils::readBool(in);
  useDiagonalizedMatMat = BinIoUtils::readBool(in);
  return static_cast<int64_t>(in.tellg() - start);
}

} // namespace ulvarix
