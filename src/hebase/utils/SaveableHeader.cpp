#include "hebase/utils/SaveableHeader.h"

#include <iostream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {

SaveableHeader::SaveableHeader(const std::string& className, int32_t contextId)
    : className(className), contextId(contextId)
{
}

SaveableHeader::SaveableHeader(std::istream& in) { load(in); }

void SaveableHeader::load(std::istream& in)
{
  magicNumber = BinIoUtils::readUint32(in);
  version = BinIoUtils::readUint32(in);
  verifyMagicNumberAndVersion();
  className = BinIoUtils::readString(in, maxClassNameLength);
  contextId = BinIoUtils::readInt32(in);
}

void SaveableHeader::save(std::ostream& out) const
{
  BinIoUtils::writeUint32(out, magicNumber);
  BinIoUtils::writeUint32(out, version);
  BinIoUtils::writeString(out, className);
  BinIoUtils::writeInt32(out, contextId);
}

void SaveableHeader::verifyMagicNumberAndVersion() const
{
  if (magicNumber != MAGIC_NUMBER)
    reportMagicNumberError();
  if (!isVersionSupported())
    reportVersionError();
}

bool SaveableHeader::isVersionSupported() const { return getUlvarixVersion() == CURRENT_VERSION; }

UlvarixVersion SaveableHeader::getUlvarixVersion() const { return UlvarixVersion(version); }

void SaveableHeader::reportMagicNumberError() const
{
  // Hexadecimal for the two magic numbers only: later diagnostics keep their usual format.
  std::ios_base::fmtflags flags = std::cerr.flags();
  std::cerr << "Input file is corrupt, or not an Ulvarix file." << std::endl
            << "First 4 bytes are " << std::hex << magicNumber << "." << std::endl
            << "Ulvarix files start with " << MAGIC_NUMBER << "." << std::endl;
  std::cerr.flags(flags);
  throw std::runtime_error("Input file is corrupt, or not an Ulvarix file.");
}

void SaveableHeader::reportVersionError() const
{
  std::cerr << "Failed loading object from file: unsupported version." << std::endl
            << "Input file version: " << getUlvarixVersion() << "." << std::endl
            << "Current version: " << CURRENT_VERSION << "." << std::endl;
  throw std::runtime_error("Failed loading object from file: unsupported version.");
}

void SaveableHeader::reportClassNameError(const std::string& expected) const
{
  std::cerr << "Loading failed due to a mismatching class name field. Expecting: " << expected
            << ". Received: " << className << ".";
  throw std::runtime_error("loading failed due to a mismatching class name field");
}

void SaveableHeader::reportContextIdError(int32_t expectedContextId) const
{
  std::cerr << "Loading failed due to mismatching contexts." << std::endl
            << "The input file belongs to context with id " << contextId << "," << std::endl
            << "while the context in memory has id " << expectedContextId << "." << std::endl;
  throw std::runtime_error("loading failed due to mismatching contexts.");
}

} // namespace ulvarix
