/*
 * Exercises named buffers, objects attached to a storage, and the same objects saved to plain
 * files. An output attach writes the header, flushToStorage adds the metadata, and an input attach
 * by a new object reads both back. MemoryStorage exposes the raw bytes so that tests can compare
 * and alter them; the FileStorage tests get a directory path of their own, removed afterwards.
 * Refusals are compared as text through errorOf, which gives an empty string when nothing is
 * thrown.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <map>
#include <sstream>

#include "hebase/utils/Assert.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/SaveableTestObject.h"
#include "../TestUtils.h"

using namespace ulvarix;
using ulvarix::hetest::errorOf;
namespace fs = boost::filesystem;

namespace {

// Buffers kept in memory; counts the close notifications.
class MemoryStorage : public Storage
{
public:
  // The storage adds an entry when a write buffer closes, not when it opens; openForRead uses at,
  // so an absent name throws std::out_of_range.
  std::map<std::string, std::string> buffers;
  int closes = 0;

  Buffer openForRead(const std::string& name) override
  {
    return Buffer(*this, name, std::shared_ptr<std::istream>(std::make_shared<std::istringstream>(buffers.at(name))));
  }

  Buffer openForWrite(const std::string& name) override
  {
    return Buffer(*this, name, std::shared_ptr<std::ostream>(std::make_shared<std::ostringstream>()));
  }

  void onBufferClose(Buffer& buffer) override
  {
    ++closes;
    // Only a write buffer holds the ostringstream made by openForWrite, so the mode test must
    // precede the downcast. Closing a read buffer is counted but leaves the stored text alone.
    if (buffer.mode == Buffer::OPEN_OUT)
      buffers[buffer.name] = static_cast<std::ostringstream&>(*buffer.outStream).str();
  }
};

class StorageTest : public ::testing::Test
{
protected:
  std::string dir;

  // Only a path is picked, nothing is created: the tests rely on the directory being absent at
  // first. remove_all accepts a path that doesn't exist.
  void SetUp() override { dir = (fs::temp_directory_path() / fs::unique_path("ulvarix_storage_%%%%%%%%")).string(); }
  void TearDown() override { fs::remove_all(dir); }
};

std::shared_ptr<SaveableTestObject> storable(int32_t contextId = 1)
{
  auto res = std::make_shared<SaveableTestObject>();
  res->storageAllowed = true;
  res->contextId = contextId;
  return res;
}

} // namespace

TEST_F(StorageTest, buffersCloseOnceAndCheckTheirMode)
{
  MemoryStorage st;
  {
    Buffer b = st.openForWrite("x");
    b.out() << "abc";
    EXPECT_THROW(b.in(), assert_error);
    b.close();
    // Neither this second close nor the end of the block may notify again, so closes stays at 1.
    b.close();
  }
  EXPECT_EQ(st.closes, 1);
  EXPECT_EQ(st.buffers["x"], "abc");
  {
    // This buffer is never closed by hand; leaving the block does it, which brings the count to 2.
    Buffer b = st.openForRead("x");
    try {
      b.out();
      FAIL();
    } catch (const assert_error& e) {
      EXPECT_NE(std::string(e.what()).find("Assertion failed: mode == OPEN_OUT"), std::string::npos);
    }
  }
  EXPECT_EQ(st.closes, 2);
}

TEST_F(StorageTest, attachOutputFlushThenAttachInput)
{
  auto st = std::make_shared<MemoryStorage>();
  auto out = storable();
  // In the stored section 17 shows up as the byte 0x11, first of four little-endian bytes, after
  // an eight-byte length of 4.
  out->metadata = 17;
  out->attachOutputStorage(st);
  EXPECT_TRUE(out->isOutputStorageAttached());
  EXPECT_EQ(&out->getOutputStorage(), st.get());
  EXPECT_THROW(out->getInputStorage(), assert_error);
  std::stringstream s;
  EXPECT_EQ(errorOf([&] { out->save(s); }),
            "Cannot save an object that is attached to a Storage object. Flush to storage instead.");
  EXPECT_EQ(errorOf([&] { out->attachOutputStorage(st); }), "This object is already attached to a Storage object");
  out->flushToStorage();

  std::ostringstream expectedHeader;
  SaveableHeader("SaveableTestObject", 1).save(expectedHeader);
  EXPECT_EQ(st->buffers["header"], expectedHeader.str());
  // The metadata as a checked section: its length, the metadata, the checksum over header and metadata.
  EXPECT_EQ(st->buffers["metadata"].substr(0, 12), std::string("\x04\0\0\0\0\0\0\0\x11\0\0\0", 12));
  EXPECT_EQ(st->buffers["metadata"], hetest::resealedSection(expectedHeader.str(), st->buffers["metadata"]));

  auto in = storable();
  // Attaching reads the metadata at once, so 17 is there without a load call.
  in->attachInputStorage(st);
  EXPECT_TRUE(in->isInputStorageAttached());
  EXPECT_EQ(in->metadata, 17);
  EXPECT_EQ(errorOf([&] { in->load(s); }),
            "Cannot load an object that is attached to a Storage object. Loading will be done automatically.");
  EXPECT_EQ(errorOf([&] { in->flushToStorage(); }),
            "This object is not attached to a Storage object, cannot flush. Save the object instead.");
  EXPECT_EQ(errorOf([&] { in->attachInputStorage(st); }), "This object is already attached to a storage");
}

TEST_F(StorageTest, attachRefusals)
{
  auto st = std::make_shared<MemoryStorage>();
  SaveableTestObject plain;
  EXPECT_EQ(errorOf([&] { plain.attachOutputStorage(st); }), "This object type doesn't support Storage");
  EXPECT_EQ(errorOf([&] { plain.attachInputStorage(st); }), "This object type doesn't support Storage");
  EXPECT_EQ(errorOf([&] { plain.flushToStorage(); }),
            "This object is not attached to a Storage object, cannot flush. Save the object instead.");
  auto populated = storable();
  populated->markPopulated();
  EXPECT_EQ(errorOf([&] { populated->attachOutputStorage(st); }),
            "This object is already fully or partially populated, can only attach a storage to a completely empty "
            "object");

  // A header of another context is refused, and the object stays detached rather than half attached.
  storable(1)->attachOutputStorage(st);
  // The attach above was not followed by a flush, yet its header with context 1 is already in st
  // for context 2 to clash with.
  auto wrongContext = storable(2);
  // rfind from position 0 gives 0 only when the message starts with this text; what follows it is
  // left open.
  EXPECT_EQ(errorOf([&] { wrongContext->attachInputStorage(st); }).rfind("loading failed due to mismatching contexts.", 0),
            0u);
  EXPECT_FALSE(wrongContext->isInputStorageAttached());
  EXPECT_FALSE(wrongContext->isOutputStorageAttached());
}

TEST_F(StorageTest, fileStorageBuffers)
{
  EXPECT_EQ(errorOf([&] { FileStorage(dir, false); }),
            "Cannot open FileStorage with path " + dir +
                ": path doesn't exist. Create it or turn on the 'create' flag.");
  auto st = std::make_shared<FileStorage>(dir, true);
  for (const std::string bad : {"a/b", "a\\b"}) {
    std::string msg = "Illegal buffer name: " + bad +
                      ": FileStorage currently doesn't support buffer names with path seperators, slashes or "
                      "backslashes.";
    EXPECT_EQ(errorOf([&] { st->openForWrite(bad); }), msg);
    EXPECT_EQ(errorOf([&] { st->openForRead(bad); }), msg);
  }
  EXPECT_EQ(errorOf([&] { st->openForRead("missing"); }),
            "FileStorage at path " + dir + "/missing failed to open file missing for reading.");

  auto obj = storable();
  obj->metadata = 5;
  obj->attachOutputStorage(st);
  obj->flushToStorage();
  // The first flush made the metadata file, and an existing buffer file is not overwritten, so a
  // second flush fails.
  EXPECT_EQ(errorOf([&] { obj->flushToStorage(); }),
            "FileStorage at path " + dir + "/metadata trying to write to file metadata but file already exists.");

  FileStorage reopened(dir, false);
  auto in = storable();
  in->attachInputStorage(std::make_shared<FileStorage>(dir, false));
  EXPECT_EQ(in->metadata, 5);

  // Whole objects too, in a buffer of their own; a truncated buffer fails through the stream.
  SaveableTestObject whole;
  whole.value = 3;
  st->save(whole, "whole");
  {
    Buffer b = st->openForRead("whole");
    SaveableTestObject back;
    back.load(b.in());
    EXPECT_EQ(back.value, 3);
  }
  fs::resize_file(dir + "/whole", fs::file_size(dir + "/whole") - 1);
  Buffer b = st->openForRead("whole");
  SaveableTestObject back;
  EXPECT_THROW(back.load(b.in()), std::ios_base::failure);

  // A storage with create empties the directory it made before.
  FileStorage again(dir, true);
  EXPECT_FALSE(fs::exists(dir + "/whole"));
}

TEST_F(StorageTest, fileStorageNeverWipesForeignDirectories)
{
  // This directory was made by the test and not by a FileStorage, so the create flag must not
  // empty it as it does at the end of fileStorageBuffers. The file is checked after the throw to
  // show that nothing was deleted first.
  fs::create_directory(dir);
  { std::ofstream(dir + "/precious.txt") << "data"; }
  EXPECT_THROW(FileStorage(dir, true), std::invalid_argument);
  EXPECT_TRUE(fs::exists(dir + "/precious.txt"));
}

TEST_F(StorageTest, saveToFileAndTypedLoadMessage)
{
  fs::create_directory(dir);
  SaveableTestObject a;
  a.value = 8;
  const std::string file = dir + "/obj.bin";
  const std::streamoff n = a.saveToFile(file);
  EXPECT_EQ(static_cast<uintmax_t>(n), fs::file_size(file));
  SaveableTestObject b;
  EXPECT_EQ(b.loadFromFile(file), n);
  EXPECT_EQ(b.value, 8);
  auto any = Saveable::loadFromFileWithoutContext(file);
  EXPECT_EQ(errorOf([&] { detail::castLoaded<SaveableBasic>(nullptr, "X"); }),
            "Expected input to contain an object of type X. Its loader returned none");
  EXPECT_EQ(errorOf([&] { detail::castLoaded<SaveableBasic>(any, "Basic"); }), "");
  // CTile shares only the base class with the loaded object, so the cast fails, and the message
  // names the object's actual type rather than Saveable.
  struct CTile : Saveable
  {
  };
  EXPECT_EQ(errorOf([&] { detail::castLoaded<CTile>(any, "CTile"); }),
            "Expected input to contain an object of type CTile. Instead found SaveableTestObject");
  EXPECT_EQ(detail::shortTypeName(typeid(SaveableTestObject)), "SaveableTestObject");
  EXPECT_EQ(errorOf([&] { b.loadFromFile(dir + "/missing.bin"); }), "Failed to open file " + dir + "/missing.bin");
}

// In a storage the metadata ends with a checksum over header and metadata; a storage written before checksums
// (the earlier magic in its header, no checksum after the metadata) still attaches.
TEST_F(StorageTest, metadataChecksum)
{
  auto st = std::make_shared<MemoryStorage>();
  auto a = storable();
  a->metadata = 77;
  a->attachOutputStorage(st);
  a->flushToStorage();
  const std::string metadata = st->buffers.at("metadata");
  ASSERT_EQ(metadata.size(), 8u + 4 + 4); // length, metadata, checksum
  // Swaps in other metadata under the same header and gives the loaded value as text, or the
  // error. Each call needs a new object, because an attached one refuses a second attach.
  auto attach = [&](const std::string& content) {
    st->buffers["metadata"] = content;
    auto b = storable();
    std::string error = errorOf([&] { b->attachInputStorage(st); });
    return error.empty() ? std::to_string(b->metadata) : error;
  };
  EXPECT_EQ(attach(metadata), "77");
  // Flips the lowest bit of each of the 16 bytes in turn; at i = 8 the stored 77 becomes 76. Bytes
  // 0 to 7 are the length, where damage may fail with another message, so the exact text is
  // required only from byte 8 on.
  for (size_t i = 0; i < metadata.size(); ++i) {
    std::string damaged = metadata;
    damaged[i] ^= 1;
    std::string error = attach(damaged);
    EXPECT_NE(error, "77") << i;
    if (i >= 8) {
      EXPECT_EQ(error.substr(0, 54), "The saved SaveableTestObject metadata is damaged: its ") << i;
    }
  }
  // The replacement has the same four-byte length, so the rest of the header stays in place.
  // substr(8, 4) drops the length as well as the checksum, leaving the bare metadata value.
  st->buffers["header"].replace(0, 4, "XRVU");
  EXPECT_EQ(attach(metadata.substr(8, 4)), "77");
}
