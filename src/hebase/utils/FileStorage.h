#ifndef SRC_HEBASE_UTILS_FILESTORAGE_H_
#define SRC_HEBASE_UTILS_FILESTORAGE_H_

#include <string>

#include "hebase/utils/Storage.h"

namespace ulvarix {

/// A Storage keeping each buffer as one file of a directory; each buffer is written once.
class FileStorage : public Storage
{
  std::string path;

public:
  /// With create, the directory is made empty (FileUtils::createCleanDir: only directories the library made
  /// are ever wiped); without, it must exist.
  FileStorage(const std::string& path, bool create);

  const std::string& getPath() const { return path; }

  /// Buffer names are plain file names: no slashes or backslashes.
  void validateBufferName(const std::string& name) const;

  std::string getBufferPath(const std::string& name) const override;
  Buffer openForRead(const std::string& name) override;
  Buffer openForWrite(const std::string& name) override;
  void onBufferClose(Buffer& buffer) override;
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_FILESTORAGE_H_ */
