/*
 * Restores models and input/output encoders from a stream or a file path by handing each request
 * to a shared load template, given the wanted base type as its argument and that type's name as
 * text.
 */
#include "ai/ModelLoaders.h"

#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/utils/LoadUtils.h"

using namespace std;

namespace ulvarix {

shared_ptr<HeModel> loadHeModel(const HeContext& he, istream& in)
{
  return loadSaveableAs<HeModel>(he, in, "HeModel");
}

shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he, const string& path)
{
  return loadSaveableFromFileAs<HeModel>(he, path, "HeModel");
}

shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he, istream& in)
{
  return loadSaveableAs<ModelIoEncoder>(he, in, "ModelIoEncoder");
}

shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(const HeContext& he, const string& path)
{
  return loadSaveableFromFileAs<ModelIoEncoder>(he, path, "ModelIoEncoder");
}

} // namespace ulvarix
