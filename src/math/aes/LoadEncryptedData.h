#ifndef SRC_MATH_AES_LOADENCRYPTEDDATA_H_
#define SRC_MATH_AES_LOADENCRYPTEDDATA_H_

#include <iosfwd>
#include <memory>
#include <string>

namespace ulvarix {

class HeContext;
class EncryptedData;
class Storage;

/// Loads the next saved object of the stream, which must be an EncryptedData.
std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::istream& in);
std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he, const std::string& fileName);
/// Binds a new EncryptedData to the storage; its batches are read when used.
std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he, std::shared_ptr<Storage> storage);

} // namespace ulvarix

#endif
