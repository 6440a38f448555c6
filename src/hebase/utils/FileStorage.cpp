/*
 * Maps each buffer name to one file in a directory and hands out Buffer objects that hold the open
 * stream. Both open methods check the name, open the file, test the result and only then let the
 * stream throw on errors. onBufferClose ends the cycle by closing whichever file stream the buffer
 * holds.
 */
#include "hebase/utils/FileStorage.h"

#include <fstream>
#include <stdexcept>

#include "hebase/utils/FileUtils.h"

namespace ulvarix {

FileStorage::FileStorage(const std::string& path, bool create) : path(path)
{
  if (create)
    FileUtils::createCleanDir(path);
  else if (!FileUtils::fileExists(path))
    throw std::invalid_argument("Cannot open FileStorage with path " + path +
                                ": path doesn't exist. Create it or turn on the 'create' flag.");
}

void FileStorage::validateBufferName(const std::string& name) const
{
  if (FileUtils::pathHasSeparators(name))
    throw std::invalid_argument("Illegal buffer name: " + name +
                                ": FileStorage currently doesn't support buffer names with path seperators, slashes "
                                "or backslashes.");
}

std::string FileStorage::getBufferPath(const std::string& name) const { return path + "/" + name; }

Buffer FileStorage::openForRead(const std::string& name)
{
  validateBufferName(name);
  const std::string file = getBufferPath(name);
  auto stream = std::make_shared<std::ifstream>(file, std::ios::in | std::ios::binary);
  if (stream->bad() || stream->fail())
    throw std::runtime_error("FileStorage at path " + file + " failed to open file " + name + " for reading.");
  // Switched on only after the check above, so a failed open gives that message. From here a read
  // past the end of the file throws too.
  stream->exceptions(std::ios::badbit | std::ios::failbit);
  return Buffer(*this, name, std::shared_ptr<std::istream>(stream));
}

Buffer FileStorage::openForWrite(const std::string& name)
{
  validateBufferName(name);
  const std::string file = path + "/" + name;
  // Opening with trunc would erase an existing file, so a name already in use is refused first.
  if (FileUtils::fileExists(file))
    throw std::invalid_argument("FileStorage at path " + file + " trying to write to file " + name +
                                " but file already exists.");
  auto stream = std::make_shared<std::ofstream>(file, std::ios::out | std::ios::trunc | std::ios::binary);
  if (stream->bad() || stream->fail())
    throw std::runtime_error("FileStorage at path " + file + " failed to open file " + name + " for writing.");
  stream->exceptions(std::ios::badbit | std::ios::failbit);
  return Buffer(*this, name, std::shared_ptr<std::ostream>(stream));
}

void FileStorage::onBufferClose(Buffer& buffer)
{
  // Exceptions are enabled on these streams, so a failed close raises the stream failure here.
  if (auto out = std::dynamic_pointer_cast<std::ofstream>(buffer.outStream))
    out->close();
  // The cast yields null for an absent stream or one of another type, so a buffer open in one
  // direction skips the other branch.
  if (auto in = std::dynamic_pointer_cast<std::ifstream>(buffer.inStream))
    in->close();
}

} // namespace ulvarix
