#include "hebase/utils/Saveable.h"
#include "hebase/utils/PositionedFileInBuf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "hebase/utils/Assert.h"
#include "hebase/utils/CheckedSection.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/LoadNestingGuard.h"
#include "hebase/utils/Storage.h"

namespace ulvarix {

namespace {

// The form without a checksum states no length: a load that runs past the input's end, at any depth, is all that
// tells a cut file, and the outermost object names it (the innermost failure, a ciphertext's or a header's, would
// speak of invalid data or of a file that is not ours).
class TruncatedInput : public std::runtime_error
{
public:
  explicit TruncatedInput(const std::string& className)
      : std::runtime_error("The input ends before the saved " + className +
                           " does: the file is truncated or incomplete")
  {
  }
};

} // namespace

Saveable::~Saveable() = default;

void Saveable::saveMetadata(std::ostream&) const { always_assert(allowsStorage()); }

void Saveable::loadMetadata(std::istream&) { always_assert(allowsStorage()); }

bool Saveable::allowsStorage() const { return false; }

std::streamoff Saveable::save(std::ostream& out) const
{
  if (storage)
    throw std::runtime_error("Cannot save an object that is attached to a Storage object. Flush to storage instead.");
  std::streamoff start = out.tellp();
  auto body = [this](std::ostream& o) {
    if (allowsStorage())
      saveMetadata(o);
    saveImpl(o);
  };
  SaveableHeader(getClassNameImpl(), getContextId()).saveWithContent(out, body);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff Saveable::load(std::istream& in)
{
  if (storage)
    throw std::runtime_error(
        "Cannot load an object that is attached to a Storage object. Loading will be done automatically.");
  std::streamoff start = in.tellg();
  SaveableHeader header(in);
  loadAfterLoadingHeader(in, header);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void Saveable::loadAfterLoadingHeader(std::istream& in, const SaveableHeader& header)
{
  if (storage)
    throw std::runtime_error(
        "Cannot load an object that is attached to a Storage object. Loading will be done automatically.");
  verifyHeader(header);
  LoadNestingGuard nesting("Saved objects");
  validateLoadTarget();
  try {
    auto body = [this](std::istream& i) {
      if (allowsStorage())
        loadMetadata(i);
      loadImpl(i);
    };
    if (header.hasChecksum())
      CheckedSection::read(in, header.getBytes(), body, header.className, this);
    else {
      try {
        body(in);
      } catch (const TruncatedInput&) {
        throw TruncatedInput(header.className);
      } catch (...) {
        // Within a checked section its stated length speaks first.
        if (!in.eof() || CheckedSection::encloses(in))
          throw;
        throw TruncatedInput(header.className);
      }
    }
  } catch (...) {
    discardFailedLoad();
    throw;
  }
  populated = true;
}

void Saveable::requireContentReadWhole(std::istream& in) const { CheckedSection::requireReadWhole(in, this); }

std::streamoff Saveable::saveToFile(const std::string& path) const
{
  return writeFile(path, [this](std::ostream& out) { return save(out); });
}

namespace {

// A new file in dir, created for writing by this call only (readable by its owner only where ownerOnly), or "" where
// the folder takes none. The name is short whatever the path's.
std::string createFileIn(const std::filesystem::path& dir, bool ownerOnly)
{
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path name =
        dir / (".ulvarix-save-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
    if (fd >= 0) {
      ::close(fd);
      return name.string();
    }
    if (errno != EEXIST)
      return "";
  }
  return "";
}

// Writes what from holds into the file to, in place: created, or overwritten, keeping its owner, group, mode and
// links (a key's narrowed to its owner, or refused where it cannot be). The room is taken before the first byte is
// overwritten: a disk short of it had cut the file and the save reported success.
void copyInto(const std::string& from, const std::string& to, bool ownerOnly)
{
  const auto fail = [&to](const std::string& why) {
    throw std::runtime_error("Failed to write file " + to + ": " + why);
  };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    fail(std::strerror(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, ownerOnly ? 0600 : 0666);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    fail(std::strerror(error));
  }
  struct Closer
  {
    int a, b;
    ~Closer()
    {
      ::close(a);
      ::close(b);
    }
  } closer{in, out};
  struct stat st
  {};
  if (::fstat(in, &st) != 0 || (ownerOnly && ::fchmod(out, 0600) != 0))
    fail(ownerOnly ? "it cannot be made readable by its owner only" : std::strerror(errno));
  const off_t size = st.st_size;
  struct stat old
  {};
  ::fstat(out, &old);
  if (size > 0) {
    if (const int error = ::posix_fallocate(out, 0, size)) {
      if (::ftruncate(out, old.st_size) != 0) {
        // What the file held is still there; only its length may have grown.
      }
      fail(std::strerror(error));
    }
  }
  std::vector<char> chunk(std::size_t{1} << 20);
  for (off_t done = 0; done < size;) {
    const ssize_t k = ::pread(in, chunk.data(), chunk.size(), done);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      fail("its copy ended early");
    for (ssize_t put = 0; put < k;) {
      const ssize_t w = ::pwrite(out, chunk.data() + put, static_cast<std::size_t>(k - put), done + put);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        fail(std::strerror(errno));
      put += w;
    }
    done += k;
  }
  if (::ftruncate(out, size) != 0 || ::fsync(out) != 0)
    fail(std::strerror(errno));
}

} // namespace

std::streamoff Saveable::writeFile(const std::string& path, const std::function<std::streamoff(std::ostream&)>& write,
                                   bool ownerOnly)
{
  // A refused save had truncated what the path held first: a secret key file went to nothing, and with it every
  // ciphertext under the key. The save goes into a file of its own first; the path's file is touched only once it
  // succeeded.
  namespace fs = std::filesystem;
  fs::path target(path);
  struct stat st
  {};
  // Through links (one that names no file yet included), to the file they name, which keeps the links; as many as
  // opening follows.
  for (int hops = 0; ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++hops) {
    std::error_code ec;
    const fs::path next = fs::read_symlink(target, ec);
    if (ec || hops == 40)
      throw std::runtime_error("Failed to open file " + path + ": " + std::strerror(ec ? ec.value() : ELOOP));
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe holds nothing a failed save could lose.
    std::ofstream out = openBinaryOfstream(path);
    const std::streamoff res = write(out);
    out.close();
    return res;
  }
  // What may not be written is refused as opening it would be, before any work.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    throw std::runtime_error("Failed to open file " + path);
  // The finished file replaces the path's where that changes nothing else about it (a new file, or this user's own
  // with no other link, its mode kept); otherwise it is copied into it.
  const bool replace = !exists || (st.st_nlink == 1 && st.st_uid == ::geteuid());
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string part = createFileIn(dir, ownerOnly);
  const bool beside = !part.empty();
  if (!beside)
    part = createFileIn(getBaseTempDir(), ownerOnly);
  if (part.empty())
    throw std::runtime_error("Failed to open file " + path + ": no folder takes the file to save into first");
  try {
    bool renames = replace && beside;
    if (exists && renames) {
      // The new file takes the old one's mode and group, or is copied into it.
      if (!ownerOnly)
        ::chmod(part.c_str(), st.st_mode & 07777);
      struct stat made
      {};
      if (::stat(part.c_str(), &made) == 0 && made.st_gid != st.st_gid && ::chown(part.c_str(), -1, st.st_gid) != 0)
        renames = false;
    }
    std::ofstream out = openBinaryOfstream(part);
    const std::streamoff res = write(out);
    out.close();
    if (!(renames && ::rename(part.c_str(), target.c_str()) == 0)) {
      copyInto(part, target.string(), ownerOnly);
      ::unlink(part.c_str());
    }
    return res;
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
}

std::streamoff Saveable::loadFromFile(const std::string& path)
{
  std::streamoff res = 0;
  readFile(path, getClassNameImpl(), [&](std::istream& in) { res = load(in); });
  return res;
}

void Saveable::saveHeader(std::ostream& out) const { SaveableHeader(getClassNameImpl(), getContextId()).save(out); }

void Saveable::verifyHeader(const SaveableHeader& header) const
{
  if (header.className != getClassNameImpl())
    header.reportClassNameError(getClassNameImpl());
  // A plaintext carries no key material, so it may move between contexts.
  if (header.contextId != getContextId() && header.className != "PTile")
    header.reportContextIdError(getContextId());
}

bool Saveable::isInputStorageAttached() const { return storage && storageIsInput; }

bool Saveable::isOutputStorageAttached() const { return storage && !storageIsInput; }

Storage& Saveable::getInputStorage() const
{
  always_assert(isInputStorageAttached());
  return *storage;
}

Storage& Saveable::getOutputStorage()
{
  always_assert(isOutputStorageAttached());
  return *storage;
}

namespace {

void checkAttachable(const Saveable& s, bool attached, bool populated, const char* attachedMessage)
{
  if (!s.allowsStorage())
    throw std::runtime_error("This object type doesn't support Storage");
  if (attached)
    throw std::runtime_error(attachedMessage);
  if (populated)
    throw std::runtime_error("This object is already fully or partially populated, can only attach a storage to a "
                             "completely empty object");
}

} // namespace

void Saveable::attachOutputStorage(std::shared_ptr<Storage> st)
{
  always_assert(st != nullptr);
  checkAttachable(*this, storage != nullptr, populated, "This object is already attached to a Storage object");
  // Attached only once the header is written: an object whose storage refuses it stays detached, free to be
  // saved or attached elsewhere.
  Buffer buffer = st->openForWrite("header");
  saveHeader(buffer.out());
  buffer.close();
  storage = st;
  storageIsInput = false;
}

void Saveable::flushToStorage()
{
  if (!isOutputStorageAttached())
    throw std::runtime_error("This object is not attached to a Storage object, cannot flush. Save the object instead.");
  Buffer buffer = storage->openForWrite("metadata");
  // The header buffer holds a header of the form with a checksum: the metadata is a section checked over both.
  SaveableHeader header(getClassNameImpl(), getContextId());
  CheckedSection::write(buffer.out(), header.getBytes(), [this](std::ostream& o) { saveMetadata(o); });
  buffer.close();
}

void Saveable::attachInputStorage(std::shared_ptr<Storage> st)
{
  always_assert(st != nullptr);
  checkAttachable(*this, storage != nullptr, populated, "This object is already attached to a storage");
  // Attached only once the header has been read and checked: an object whose header is refused stays
  // detached, rather than half attached for output to a storage it was meant to read.
  SaveableHeader header;
  st->read("header", "header", [&](std::istream& in) { header.load(in); });
  verifyHeader(header);
  storage = st;
  storageIsInput = true;
  try {
    storage->read("metadata", header.className + " metadata", [&](std::istream& in) {
      if (header.hasChecksum())
        CheckedSection::read(in, header.getBytes(), [this](std::istream& i) { loadMetadata(i); },
                             header.className + " metadata", this);
      else
        loadMetadata(in);
    });
  } catch (...) {
    // Refused metadata leaves the object detached, as it was.
    storage.reset();
    storageIsInput = false;
    throw;
  }
}

std::map<std::string, SaveableLoader>& Saveable::getRegisteredSaveableMap()
{
  static std::map<std::string, SaveableLoader> loaders;
  return loaders;
}

std::map<std::string, SaveableNoContextLoader>& Saveable::getRegisteredSaveableNoContextMap()
{
  static std::map<std::string, SaveableNoContextLoader> loaders;
  return loaders;
}

bool Saveable::internalRegisterSaveable(const std::string& name, SaveableLoader loader)
{
  auto& loaders = getRegisteredSaveableMap();
  if (loaders.count(name) > 0)
    throw std::runtime_error("Duplicate load function of object " + name);
  loaders[name] = std::move(loader);
  return true;
}

bool Saveable::internalRegisterSaveableNoContext(const std::string& name, SaveableNoContextLoader loader)
{
  auto& loaders = getRegisteredSaveableNoContextMap();
  if (loaders.count(name) > 0)
    throw std::runtime_error("Duplicate load function of object " + name);
  loaders[name] = std::move(loader);
  return true;
}

std::shared_ptr<Saveable> Saveable::load(const HeContext& context, std::istream& in)
{
  SaveableHeader header(in);
  auto& loaders = getRegisteredSaveableMap();
  auto it = loaders.find(header.className);
  if (it == loaders.end())
    throw std::runtime_error("File contains unrecognized Saveable object " + header.className);
  return it->second(context, header, in);
}

std::shared_ptr<Saveable> Saveable::loadWithoutContext(std::istream& in)
{
  SaveableHeader header(in);
  auto& loaders = getRegisteredSaveableNoContextMap();
  auto it = loaders.find(header.className);
  if (it == loaders.end())
    throw std::runtime_error("File contains unrecognized Saveable object (no context)" + header.className);
  return it->second(header, in);
}

std::shared_ptr<Saveable> Saveable::loadFromFile(const HeContext& context, const std::string& path)
{
  std::shared_ptr<Saveable> res;
  readFile(path, "object", [&](std::istream& in) { res = load(context, in); });
  return res;
}

std::shared_ptr<Saveable> Saveable::loadFromFileWithoutContext(const std::string& path)
{
  std::shared_ptr<Saveable> res;
  readFile(path, "object", [&](std::istream& in) { res = loadWithoutContext(in); });
  return res;
}

void Saveable::readFile(const std::string& path, const std::string& what,
                        const std::function<void(std::istream&)>& read)
{
  std::ifstream in = openBinaryIfstream(path);
  readWhole(in, "The file " + path, what, read, path);
  in.close();
}

void Saveable::readLargeFile(const std::string& path, const std::string& what,
                             const std::function<void(std::istream&)>& read)
{
  // Opened as readFile does first, so that a missing or unreadable file is reported the same way.
  std::ifstream file = openBinaryIfstream(path);
  PositionedFileInBuf positioned(path);
  if (!positioned.isOpen()) {
    readWhole(file, "The file " + path, what, read, path);
    return;
  }
  file.close();
  std::istream in(&positioned);
  in.exceptions(std::ios::badbit | std::ios::failbit);
  readWhole(in, "The file " + path, what, read, path);
}

void Saveable::readWhole(std::istream& in, const std::string& source, const std::string& what,
                         const std::function<void(std::istream&)>& read, const std::string& path)
{
  try {
    read(in);
  } catch (const std::exception& e) {
    // Only a source cut short makes a reader meet its end: say so, and which one. The stream's own failure
    // names nothing; a reader's message says what it expected.
    if (!in.eof())
      throw;
    std::error_code ec;
    const auto size = path.empty() ? 0 : std::filesystem::file_size(path, ec);
    std::string detail = path.empty() || ec ? "" : std::to_string(size) + " bytes";
    if (dynamic_cast<const std::ios_base::failure*>(&e) == nullptr)
      detail += (detail.empty() ? "" : ": ") + std::string(e.what());
    throw std::runtime_error(source + " ends before the saved " + what +
                             " it holds is complete: it is truncated or damaged" +
                             (detail.empty() ? "" : " (" + detail + ")") +
                             ". Use an undamaged copy, or save it again.");
  }
}

std::ofstream Saveable::openBinaryOfstream(const std::string& path)
{
  return FileUtils::openOfstream(path, std::ios::binary, std::ios::badbit | std::ios::failbit);
}

std::ifstream Saveable::openBinaryIfstream(const std::string& path)
{
  return FileUtils::openIfstream(path, std::ios::binary, std::ios::badbit | std::ios::failbit);
}

} // namespace ulvarix
