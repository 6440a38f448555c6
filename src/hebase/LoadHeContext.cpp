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
  // In the form with a checksum the content's length comes first; the content is verified before its kind is
  // read from it, so that damage there is reported as damage.
  if (header.hasChecksum()) {
    CheckedSection::verify(in, header.getBytes(), "context");
    BinIoUtils::readUint64(in);
  }
  string name = BinIoUtils::readString(in, 10240);
  shared_ptr<HeContext> he = HeContext::getRegisteredHeContext(name);
  in.seekg(start);
  he->load(in);
  return he;
}

shared_ptr<HeContext> loadHeContextFromFile(const string& path)
{
  shared_ptr<HeContext> he;
  Saveable::readFile(path, "context", [&](istream& in) { he = loadHeContext(in); });
  return he;
}

} // namespace ulvarix
