#include "hebase/utils/LoadUtils.h"

#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedSection.h"

#include <fstream>

using namespace std;

namespace ulvarix {

shared_ptr<HeContext> loadHeContext(istream& in)
{
  // The context's own load reads the header again, so come back to where it began: a context saved after
  // other data in the same stream loads too.
  streampos start = in.tellg();
  SaveableHeader header(in);
  HeContext::verifyHeader(header);
  // In the form with a checksum the content's length comes first. The content (gigabytes of keys) is verified as
  // the context's load reads it; only a kind that cannot be read or is unknown has it verified first, so that
  // damage there is reported as damage.
  const streampos contentAt = in.tellg();
  shared_ptr<HeContext> he;
  try {
    if (header.hasChecksum())
      BinIoUtils::readUint64(in);
    string name = BinIoUtils::readString(in, 10240);
    he = HeContext::getRegisteredHeContext(name);
  } catch (...) {
    if (header.hasChecksum()) {
      in.clear();
      in.seekg(contentAt);
      CheckedSection::verify(in, header.getBytes(), "context");
    }
    throw;
  }
  in.seekg(start);
  he->load(in);
  return he;
}

shared_ptr<HeContext> loadHeContextFromFile(const string& path)
{
  shared_ptr<HeContext> he;
  Saveable::readLargeFile(path, "context", [&](istream& in) { he = loadHeContext(in); });
  return he;
}

} // namespace ulvarix
