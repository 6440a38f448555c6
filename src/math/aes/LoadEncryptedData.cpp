/*
 * Restores EncryptedData in two ways: the stream and file overloads delegate to typed loaders,
 * while the Storage overload builds an object and attaches its source without loading here.
 */
#include "math/aes/LoadEncryptedData.h"

#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/Storage.h"
#include "math/EncryptedData.h"

namespace ulvarix {

namespace {
const char* const TYPE_NAME = "EncryptedData";
}

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::istream& in)
{
  return loadSaveableAs<EncryptedData>(he, in, TYPE_NAME);
}

std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he, const std::string& fileName)
{
  return loadSaveableFromFileAs<EncryptedData>(he, fileName, TYPE_NAME);
}

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::shared_ptr<Storage> storage)
{
  auto res = std::make_shared<EncryptedData>(he);
  // Nothing reads the by-value pointer after this, so it can be moved on.
  res->attachInputStorage(std::move(storage));
  return res;
}

} // namespace ulvarix
