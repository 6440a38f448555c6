/*
 * Loads a CTile from a stream or a file by passing the expected class name to the shared saveable
 * loaders.
 */
#include "hebase/utils/LoadUtils.h"

#include "hebase/CTile.h"

namespace ulvarix {

std::shared_ptr<CTile> loadCTile(HeContext& context, std::istream& in)
{
  return loadSaveableAs<CTile>(context, in, "CTile");
}

std::shared_ptr<CTile> loadCTileFromFile(HeContext& context, const std::string& path)
{
  return loadSaveableFromFileAs<CTile>(context, path, "CTile");
}

} // namespace ulvarix
