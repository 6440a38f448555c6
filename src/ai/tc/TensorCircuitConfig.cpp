/*
 * Writes and reads the circuit configuration as a flat sequence of fields with no names or tags.
 * The two methods must therefore list the same fields in the same order and with the same widths.
 * That order differs from the order of declaration in the class, so it has to be followed here and
 * not there.
 */
#include "ai/tc/TensorCircuitConfig.h"

#include <istream>
#include <ostream>

#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {

streamoff TensorCircuitConfig::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeInt32(out, verbosity);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, reservedFlag1);
  BinIoUtils::writeBool(out, reservedFlag2);
  BinIoUtils::writeBool(out, reservedFlag3);
  // An optional is stored as a presence flag, followed by the value only if there is one. An empty
  // optional thus takes up one bool, and load must read the flag to know whether a value follows.
  BinIoUtils::writeBool(out, reservedOptionalFlag.has_value());
  if (reservedOptionalFlag.has_value())
    BinIoUtils::writeBool(out, *reservedOptionalFlag);
  BinIoUtils::writeBool(out, reservedOptionalInt.has_value());
  if (reservedOptionalInt.has_value())
    BinIoUtils::writeInt32(out, *reservedOptionalInt);
  BinIoUtils::writeBool(out, reservedFlag4);
  BinIoUtils::writeString(out, mode);
  BinIoUtils::writeBool(out, encryptedParameters);
  BinIoUtils::writeBool(out, reservedFlag5);
  BinIoUtils::writeBool(out, plainPolyActivationCoeffsInEncryptedNn);
  BinIoUtils::writeBool(out, plainBatchNormInEncryptedNn);
  BinIoUtils::writeInt32(out, reservedInt);
  return out.tellp() - start;
}

streamoff TensorCircuitConfig::load(istream& in)
{
  streampos start = in.tellg();
  verbosity = BinIoUtils::readInt32(in);
  channelsLast = BinIoUtils::readBool(in);
  reservedFlag1 = BinIoUtils::readBool(in);
  reservedFlag2 = BinIoUtils::readBool(in);
  reservedFlag3 = BinIoUtils::readBool(in);
  if (BinIoUtils::readBool(in))
    reservedOptionalFlag = BinIoUtils::readBool(in);
  if (BinIoUtils::readBool(in))
    reservedOptionalInt = BinIoUtils::readInt32(in);
  reservedFlag4 = BinIoUtils::readBool(in);
  // The length limit applies to reading only; a longer mode could be saved but not loaded again.
  mode = BinIoUtils::readString(in, 10240);
  encryptedParameters = BinIoUtils::readBool(in);
  reservedFlag5 = BinIoUtils::readBool(in);
  plainPolyActivationCoeffsInEncryptedNn = BinIoUtils::readBool(in);
  plainBatchNormInEncryptedNn = BinIoUtils::readBool(in);
  reservedInt = BinIoUtils::readInt32(in);
  return in.tellg() - start;
}

} // namespace ulvarix
