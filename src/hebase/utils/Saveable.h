#ifndef SRC_HEBASE_UTILS_SAVEABLE_H_
#define SRC_HEBASE_UTILS_SAVEABLE_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "hebase/utils/SaveableBasic.h"
#include "hebase/utils/SaveableHeader.h"

namespace ulvarix {

class HeContext;
class Storage;
class Saveable;

/// Loader of a class whose objects need a context: builds an empty object and completes its load.
using SaveableLoader =
    std::function<std::shared_ptr<Saveable>(const HeContext&, const SaveableHeader&, std::istream&)>;
/// Loader of a class whose objects need no context.
using SaveableNoContextLoader = std::function<std::shared_ptr<Saveable>(const SaveableHeader&, std::istream&)>;

/// A top-level persistent object: saved behind a SaveableHeader, restorable by class name through the
/// process-wide loader registries, and attachable to a Storage to be saved or read piecewise.
class Saveable : public SaveableBasic
{
  std::shared_ptr<Storage> storage;
  bool storageIsInput = false;
  bool populated = false;

public:
  /// Writes the block that describes what the class keeps in its own storage buffers.
  virtual void saveMetadata(std::ostream& out) const;
  virtual void loadMetadata(std::istream& in);
  virtual void saveImpl(std::ostream& out) const = 0;
  virtual void loadImpl(std::istream& in) = 0;

  Saveable() = default;
  ~Saveable() override;

  /// Header, metadata when the class allows storage, then the body; returns the bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Reads and checks the header, then metadata and body; returns the bytes read.
  std::streamoff load(std::istream& in) override;

  /// The id of the context the object belongs to; -1 for objects of no context.
  virtual int32_t getContextId() const = 0;
  /// The name the class is registered under.
  virtual std::string getClassNameImpl() const = 0;
  /// True for classes with a metadata block, which may be attached to a Storage.
  virtual bool allowsStorage() const;
  /// Refuses a load into this object before anything is read (for instance into an initialised model).
  virtual void validateLoadTarget() const {}
  /// Called when loadImpl failed after validateLoadTarget passed: leaves the object unusable rather than
  /// half loaded, for classes that cannot load into a temporary.
  virtual void discardFailedLoad() {}

  std::streamoff saveToFile(const std::string& path) const;
  std::streamoff loadFromFile(const std::string& path);

  void saveHeader(std::ostream& out) const;
  /// Refuses a header of another class, or of another context (plaintext tiles excepted).
  void verifyHeader(const SaveableHeader& header) const;
  /// Completes a load whose header the caller has already read.
  void loadAfterLoadingHeader(std::istream& in, const SaveableHeader& header);
  void markPopulated() { populated = true; }
  bool isPopulated() const { return populated; }

  bool isInputStorageAttached() const;
  bool isOutputStorageAttached() const;
  Storage& getInputStorage() const;
  Storage& getOutputStorage();
  /// Reads header and metadata from the storage; the content is then read on demand.
  void attachInputStorage(std::shared_ptr<Storage> storage);
  /// Writes the header into the storage; the class then stores its parts as they are added.
  void attachOutputStorage(std::shared_ptr<Storage> storage);
  /// Writes the metadata, completing the saved form in the storage.
  void flushToStorage();

  /// Polymorphic load through the loaders that need a context.
  static std::shared_ptr<Saveable> load(const HeContext& context, std::istream& in);
  /// Polymorphic load through the loaders that need none.
  static std::shared_ptr<Saveable> loadWithoutContext(std::istream& in);
  static std::shared_ptr<Saveable> loadFromFile(const HeContext& context, const std::string& path);
  static std::shared_ptr<Saveable> loadFromFileWithoutContext(const std::string& path);

  /// Adds a loader at start-up; a second loader for one name in one map is refused.
  static bool internalRegisterSaveable(const std::string& name, SaveableLoader loader);
  static bool internalRegisterSaveableNoContext(const std::string& name, SaveableNoContextLoader loader);
  static std::map<std::string, SaveableLoader>& getRegisteredSaveableMap();
  static std::map<std::string, SaveableNoContextLoader>& getRegisteredSaveableNoContextMap();

  /// Has read read the file path, opened as by openBinaryIfstream; a file that ends before read is done is
  /// reported as truncated, naming it and the saved what it was to hold.
  static void readFile(const std::string& path, const std::string& what,
                       const std::function<void(std::istream&)>& read);
  /// As readFile, for files of gigabytes (contexts): a regular file is read with positioned reads, large ones
  /// straight into the reader's buffers, and counts in the process's memory only by a small buffer.
  static void readLargeFile(const std::string& path, const std::string& what,
                            const std::function<void(std::istream&)>& read);
  /// Has read read in, which holds the saved what; when it ends before read is done, reports source ("The file
  /// x", "The storage buffer y") as truncated, with the size of the file at path when one is given.
  static void readWhole(std::istream& in, const std::string& source, const std::string& what,
                        const std::function<void(std::istream&)>& read, const std::string& path = "");
  /// Has write write the file path and returns what write returns. The save goes into a file of its own first, and
  /// the path's file (through links, the file they name; a loop is refused as opening it is) is touched only once it
  /// succeeded, so that a save that fails or is refused leaves what the path held: the finished file replaces it
  /// where that changes nothing else (a new file, or one of this user's own with no other link, its mode and group
  /// kept), and is copied into it otherwise, once the room for it is taken. Devices and pipes are written in place.
  /// ownerOnly: the file is made readable by its owner only, or the save is refused.
  static std::streamoff writeFile(const std::string& path, const std::function<std::streamoff(std::ostream&)>& write,
                                  bool ownerOnly = false);
  /// Binary file streams with badbit and failbit exceptions.
  static std::ofstream openBinaryOfstream(const std::string& path);
  static std::ifstream openBinaryIfstream(const std::string& path);

protected:
  /// Called by loadImpl once everything is read and before the object takes it: fails when the object's saved
  /// content holds bytes that were not read, so that content cut short or extended leaves the object as it was.
  void requireContentReadWhole(std::istream& in) const;
};

} // namespace ulvarix

#endif /* SRC_HEBASE_UTILS_SAVEABLE_H_ */
