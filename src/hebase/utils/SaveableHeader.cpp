/*
 * Writes and reads the header that precedes a saved object, and turns each mismatch into a
 * std::runtime_error. The fields are read in the order in which save writes them, so the two must
 * change together. On saving with content, the header's magic number is chosen by whether a
 * checked section already covers the stream.
 */
#include "hebase/utils/SaveableHeader.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedSection.h"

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
  // Checked before the class name is read, so that bytes of another format are not taken for a
  // string length. On a throw, magicNumber and version already hold the values read, while
  // className and contextId are unchanged.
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

std::string SaveableHeader::getBytes() const
{
  std::ostringstream out;
  save(out);
  return out.str();
}

void SaveableHeader::verifyMagicNumberAndVersion() const
{
  if (magicNumber != MAGIC_NUMBER && magicNumber != MAGIC_NUMBER_WITH_CHECKSUM)
    reportMagicNumberError();
  if (!isVersionSupported())
    reportVersionError();
}

// Exact equality: an older version is refused just as a newer one is.
bool SaveableHeader::isVersionSupported() const { return getUlvarixVersion() == CURRENT_VERSION; }

UlvarixVersion SaveableHeader::getUlvarixVersion() const { return UlvarixVersion(version); }

// The details go into the exception text only: a load of foreign bytes must not write to the console.

void SaveableHeader::reportMagicNumberError() const
{
  std::ostringstream msg;
  // std::hex stays set on the stream, so both constants below print in hexadecimal too,
  // MAGIC_NUMBER as 55565258.
  msg << "Input file is corrupt, or not an Ulvarix file. First 4 bytes are " << std::hex << magicNumber
      << ". Ulvarix files start with " << MAGIC_NUMBER_WITH_CHECKSUM << " (or " << MAGIC_NUMBER
      << " when saved without a checksum).";
  throw std::runtime_error(msg.str());
}

void SaveableHeader::reportVersionError() const
{
  throw std::runtime_error("Failed loading object from file: unsupported version. Input file version: ulvarix " +
                           getUlvarixVersion().getVersionStr() + ". Current version: ulvarix " +
                           CURRENT_VERSION.getVersionStr() + ".");
}

void SaveableHeader::reportClassNameError(const std::string& expected) const
{
  throw std::runtime_error("loading failed due to a mismatching class name field. Expecting: " + expected +
                           ". Received: " + className + ".");
}

void SaveableHeader::reportContextIdError(int32_t expectedContextId) const
{
  throw std::runtime_error("loading failed due to mismatching contexts. The input file belongs to context with id " +
                           std::to_string(contextId) + ", while the context in memory has id " +
                           std::to_string(expectedContextId) + ".");
}

void SaveableHeader::saveWithContent(std::ostream& out, const std::function<void(std::ostream&)>& body) const
{
  if (CheckedSection::covers(out)) {
    // The change is made on a copy: this header keeps its own magic number, while the nested one
    // is marked as having no checksum, so hasChecksum() is false once it is read back.
    SaveableHeader nested = *this;
    nested.magicNumber = MAGIC_NUMBER;
    nested.save(out);
    body(out);
  } else {
    // The header goes out here; the section gets the same bytes again through getBytes(), so that
    // its checksum can start at the header.
    save(out);
    CheckedSection::write(out, getBytes(), body);
  }
}

} // namespace ulvarix
