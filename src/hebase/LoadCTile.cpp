#include "hebase/utils/LoadUtils.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"

using namespace std;

namespace ulvarix {

shared_ptr<CTile> loadCTile(HeContext& context, istream& in) { return loadSaveableAs<CTile>(context, in, "CTile"); }

shared_ptr<CTile> loadCTileFromFile(HeContext& context, const string& path)
{
  return loadSaveableFromFileAs<CTile>(context, path, "CTile");
}

} // namespace ulvarix
