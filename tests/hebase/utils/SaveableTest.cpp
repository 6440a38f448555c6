#include "ckks/word/Parallel.h"
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "hebase/utils/Assert.h"
#include "hebase/utils/CheckedSection.h"
#include "hebase/utils/SaveableHeader.h"
#include "hebase/utils/UlvarixVersion.h"
#include "hebase/utils/SaveableTestObject.h"

using namespace ulvarix;

namespace {

const bool registered = Saveable::internalRegisterSaveableNoContext(
    "SaveableTestObject", [](const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<SaveableTestObject>();
      res->loadAfterLoadingHeader(in, header);
      return res;
    });

std::string bytes(std::initializer_list<int> b)
{
  std::string s;
  for (int c : b)
    s.push_back(static_cast<char>(c));
  return s;
}

// Runs f with standard error captured; returns the exception text, the captured text in *err.
template <typename F>
std::string errorOf(F f, std::string* err = nullptr)
{
  std::ostringstream captured;
  std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
  std::string what;
  try {
    f();
  } catch (const std::exception& e) {
    what = e.what();
  }
  std::cerr.rdbuf(old);
  if (err != nullptr)
    *err = captured.str();
  return what;
}

std::string headerBytes(uint32_t magic, uint32_t version, const std::string& className, int32_t contextId)
{
  SaveableHeader h(className, contextId);
  h.magicNumber = magic;
  h.version = version;
  std::ostringstream out;
  h.save(out);
  return out.str();
}

} // namespace

TEST(SaveableTest, headerLayout)
{
  std::ostringstream out;
  SaveableHeader("CTile", 7).save(out);
  // The magic of the form that ends with a checksum; the rest as before checksums were written.
  EXPECT_EQ(out.str(), bytes({0x53, 0x43, 0x56, 0x55, 0x00, 0x04, 0x05, 0x01, 0x06, 0x00, 0x00, 0x00, 'C', 'T', 'i',
                              'l', 'e', 0x00, 0x07, 0x00, 0x00, 0x00}));
  std::istringstream in(out.str());
  SaveableHeader h(in);
  EXPECT_EQ(h.magicNumber, 0x55564353u);
  EXPECT_TRUE(h.hasChecksum());
  EXPECT_EQ(h.getBytes(), out.str());
  EXPECT_EQ(h.version, 0x01050400u);
  EXPECT_EQ(h.className, "CTile");
  EXPECT_EQ(h.contextId, 7);
  EXPECT_EQ(h.maxClassNameLength, 100);
  EXPECT_TRUE(h.isVersionSupported());
}

TEST(SaveableTest, headerRefusals)
{
  std::string err;
  // A wrong magic is reported before the (also wrong) version is looked at.
  std::istringstream badMagic(headerBytes(0x44434241, 0x02000000, "X", 1));
  // Each refusal is told by the exception alone, with nothing written to the console.
  EXPECT_EQ(errorOf([&] { SaveableHeader h(badMagic); }, &err),
            "Input file is corrupt, or not an Ulvarix file. First 4 bytes are 44434241. Ulvarix files start with "
            "55564353 (or 55565258 when saved without a checksum).");
  EXPECT_EQ(err, "");

  for (uint32_t version : {0x01050300u, 0x01050401u}) {
    std::istringstream in(headerBytes(0x55565258, version, "X", 1));
    EXPECT_EQ(errorOf([&] { SaveableHeader h(in); }, &err),
              "Failed loading object from file: unsupported version. Input file version: ulvarix " +
                  UlvarixVersion(version).getVersionStr() + ". Current version: ulvarix 1.5.4.0.");
    EXPECT_EQ(err, "");
  }

  std::istringstream longName(headerBytes(0x55565258, 0x01050400, std::string(100, 'a'), 1));
  EXPECT_NE(errorOf([&] { SaveableHeader h(longName); }).find("Input stream is corrupt."), std::string::npos);
  std::istringstream maxName(headerBytes(0x55565258, 0x01050400, std::string(99, 'a'), 1));
  EXPECT_EQ(SaveableHeader(maxName).className.size(), 99u);
}

TEST(SaveableTest, versionRecord)
{
  EXPECT_EQ(CURRENT_VERSION.getVersionStr(), "1.5.4.0");
  EXPECT_EQ(CURRENT_VERSION.getPacked(), 0x01050400u);
  EXPECT_TRUE(UlvarixVersion(0x01050400u) == UlvarixVersion(1, 5, 4, 0));
  UlvarixVersion two(0x02000000u);
  EXPECT_EQ(two.getMajor(), 2);
  EXPECT_EQ(two.getMinor() + two.getPatch() + two.getBuild(), 0);
  EXPECT_TRUE(UlvarixVersion(1, 5, 4, 0) < UlvarixVersion(1, 5, 4, 200));
  EXPECT_TRUE(UlvarixVersion(1, 200, 0, 0) < two);
  EXPECT_TRUE(two >= two && two <= two && !(two > two));
  EXPECT_EQ(CURRENT_VERSION.toString(VERBOSITY_NONE), "ulvarix 1.5.4.0");
}

TEST(SaveableTest, saveLoadRoundTripCountsBytesAndMarksPopulated)
{
  SaveableTestObject a;
  a.value = 42;
  a.contextId = 3;
  std::stringstream s;
  std::streamoff written = a.save(s);
  EXPECT_EQ(written, static_cast<std::streamoff>(s.str().size()));
  // Header, then the checked section: its length, the body and the checksum.
  EXPECT_EQ(written, 12 + 19 + 4 + 8 + 4 + 4);

  SaveableTestObject b;
  b.contextId = 3;
  EXPECT_FALSE(b.isPopulated());
  EXPECT_EQ(b.load(s), written);
  EXPECT_EQ(b.value, 42);
  EXPECT_TRUE(b.isPopulated());

  // With storage allowed, the metadata block sits between header and body.
  a.storageAllowed = b.storageAllowed = true;
  a.metadata = 9;
  std::stringstream s2;
  EXPECT_EQ(a.save(s2), written + 4);
  EXPECT_EQ(b.load(s2), written + 4);
  EXPECT_EQ(b.metadata, 9);
}

TEST(SaveableTest, verifyHeaderRefusesOtherClassOrContext)
{
  SaveableTestObject a;
  a.contextId = 7;
  std::stringstream s;
  a.save(s);
  const std::string saved = s.str();

  SaveableTestObject other;
  other.className = "Other";
  other.contextId = 7;
  std::istringstream in1(saved);
  std::string err;
  EXPECT_EQ(errorOf([&] { other.load(in1); }, &err),
            "loading failed due to a mismatching class name field. Expecting: Other. Received: SaveableTestObject.");
  EXPECT_EQ(err, "");

  SaveableTestObject otherContext;
  otherContext.contextId = 8;
  std::istringstream in2(saved);
  EXPECT_EQ(errorOf([&] { otherContext.load(in2); }, &err),
            "loading failed due to mismatching contexts. The input file belongs to context with id 7, while the "
            "context in memory has id 8.");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(otherContext.isPopulated());

  // Plaintext tiles load into any context.
  SaveableTestObject plain;
  plain.className = "PTile";
  plain.contextId = 7;
  plain.value = 5;
  std::stringstream ps;
  plain.save(ps);
  SaveableTestObject plainElsewhere;
  plainElsewhere.className = "PTile";
  plainElsewhere.contextId = 8;
  plainElsewhere.load(ps);
  EXPECT_EQ(plainElsewhere.value, 5);
}

TEST(SaveableTest, registries)
{
  ASSERT_TRUE(registered);
  SaveableTestObject a;
  a.value = 11;
  std::stringstream s;
  a.save(s);
  auto loaded = std::dynamic_pointer_cast<SaveableTestObject>(Saveable::loadWithoutContext(s));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->value, 11);
  EXPECT_TRUE(loaded->isPopulated());

  SaveableTestObject unknown;
  unknown.className = "NotRegisteredAnywhere";
  std::stringstream s2;
  unknown.save(s2);
  EXPECT_EQ(errorOf([&] { Saveable::loadWithoutContext(s2); }),
            "File contains unrecognized Saveable object (no context)NotRegisteredAnywhere");

  auto loader = [](const SaveableHeader&, std::istream&) { return std::shared_ptr<Saveable>(); };
  EXPECT_EQ(errorOf([&] { Saveable::internalRegisterSaveableNoContext("SaveableTestObject", loader); }),
            "Duplicate load function of object SaveableTestObject");
  // The two maps are separate: the same name may appear in both.
  auto ctxLoader = [](const HeContext&, const SaveableHeader&, std::istream&) { return std::shared_ptr<Saveable>(); };
  EXPECT_TRUE(Saveable::internalRegisterSaveable("SaveableTestObject", ctxLoader));
  EXPECT_EQ(errorOf([&] { Saveable::internalRegisterSaveable("SaveableTestObject", ctxLoader); }),
            "Duplicate load function of object SaveableTestObject");
}

TEST(SaveableTest, metadataHooksRequireStorageSupport)
{
  SaveableTestObject a;
  std::ostringstream out;
  try {
    a.saveMetadata(out);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("saveMetadata: Assertion failed: allowsStorage()"), std::string::npos);
  }
}

TEST(SaveableTest, checksumRefusesEveryDamagedByte)
{
  // The standard check value of CRC-32, fed whole and in pieces.
  Crc32 crc;
  crc.update("1234");
  crc.update("56789");
  EXPECT_EQ(crc.value(), 0xcbf43926u);
  Crc32 whole;
  whole.update(std::string(1000, 'x') + "123456789");
  Crc32 pieces;
  for (int i = 0; i < 1000; i += 7)
    pieces.update(std::string(std::min(7, 1000 - i), 'x'));
  pieces.update("123456789");
  EXPECT_EQ(whole.value(), pieces.value());
  // Large pieces are checked in slices on several threads and joined: the same checksum as one thread's.
  std::string large(5 * (1 << 20) + 3, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& ch : large) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  const int threadsBefore = ckks::Parallel::getThreadCount();
  std::vector<uint32_t> values;
  for (int threads : {1, 3, 8}) {
    ckks::Parallel::setThreadCount(threads);
    Crc32 c;
    c.update("prefix");
    c.update(large);
    values.push_back(c.value());
  }
  ckks::Parallel::setThreadCount(threadsBefore);
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(values[0], values[2]);

  for (bool storageAllowed : {false, true}) {
    SCOPED_TRACE(storageAllowed);
    SaveableTestObject a;
    a.storageAllowed = storageAllowed;
    a.value = 0x01020304;
    a.metadata = 9;
    std::stringstream s;
    a.save(s);
    const std::string saved = s.str();
    // Every byte changed in one bit, and in all: no damage loads.
    for (size_t i = 0; i < saved.size(); ++i)
      for (int mask : {0x01, 0xff}) {
        std::string damaged = saved;
        damaged[i] = static_cast<char>(damaged[i] ^ mask);
        std::istringstream in(damaged);
        SaveableTestObject b;
        b.storageAllowed = storageAllowed;
        EXPECT_NE(errorOf([&] { b.load(in); }), "") << i << " " << mask;
        // Refused before anything was read into the object.
        EXPECT_FALSE(b.isPopulated());
        EXPECT_EQ(b.value, 0);
        EXPECT_EQ(b.metadata, 0);
      }
    // A damaged body names the class it was saved as.
    std::string damaged = saved;
    damaged[saved.size() - 5] ^= 1;
    std::istringstream in(damaged);
    SaveableTestObject b;
    b.storageAllowed = storageAllowed;
    EXPECT_EQ(errorOf([&] { b.load(in); }),
              "The saved SaveableTestObject is damaged: its checksum does not match its content, so it was changed "
              "after it was saved. Use an undamaged copy, or save it again from the original.");

    // The form saved before checksums: the earlier magic, and neither length nor checksum. It still loads.
    const size_t headerSize = 12 + 19 + 4;
    std::string earlier = bytes({0x58, 0x52, 0x56, 0x55}) + saved.substr(4, headerSize - 4) +
                          saved.substr(headerSize + 8, saved.size() - headerSize - 8 - 4);
    std::istringstream old(earlier);
    SaveableTestObject c;
    c.storageAllowed = storageAllowed;
    EXPECT_EQ(c.load(old), static_cast<std::streamoff>(earlier.size()));
    EXPECT_EQ(c.value, 0x01020304);
    EXPECT_EQ(c.metadata, storageAllowed ? 9 : 0);
  }
}

TEST(SaveableTest, checksumCoversNestedObjects)
{
  // A parent that saves a child inside its body: the child has its own checksum, inside the parent's.
  struct Parent : SaveableTestObject
  {
    SaveableTestObject child;
    void saveImpl(std::ostream& out) const override
    {
      SaveableTestObject::saveImpl(out);
      child.save(out);
    }
    void loadImpl(std::istream& in) override
    {
      SaveableTestObject::loadImpl(in);
      child.load(in);
    }
  };
  Parent p;
  p.value = 3;
  p.child.value = 4;
  std::stringstream s;
  std::streamoff written = p.save(s);
  EXPECT_EQ(written, static_cast<std::streamoff>(s.str().size()));
  // The child, covered by its parent's checksum, is saved in the form without one.
  EXPECT_EQ(s.str().substr(12 + 19 + 4 + 8 + 4, 4), bytes({0x58, 0x52, 0x56, 0x55}));
  Parent q;
  EXPECT_EQ(q.load(s), written);
  EXPECT_EQ(q.child.value, 4);
  for (size_t i = 0; i < s.str().size(); ++i) {
    std::string damaged = s.str();
    damaged[i] ^= 0x10;
    std::istringstream in(damaged);
    Parent r;
    EXPECT_NE(errorOf([&] { r.load(in); }), "") << i;
    EXPECT_EQ(r.child.value, 0);
  }

}

// Streams that cannot tell or seek their position (a pipe, a socket) write the checked section gathered in memory
// and read it the same way; the bytes are those of a seekable stream.
TEST(SaveableTest, checksumOnStreamsThatCannotSeek)
{
  struct NoSeekBuf : std::stringbuf
  {
    using std::stringbuf::stringbuf;
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return -1; }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return -1; }
  };
  SaveableTestObject a;
  a.storageAllowed = true;
  a.value = 1234;
  a.metadata = 5;
  std::stringstream seekable;
  a.save(seekable);
  NoSeekBuf outBuf;
  std::ostream out(&outBuf);
  a.save(out);
  EXPECT_EQ(outBuf.str(), seekable.str());

  for (size_t i = 0; i <= seekable.str().size(); ++i) {
    std::string bytes = seekable.str();
    if (i < bytes.size())
      bytes[i] ^= 0x04;
    NoSeekBuf inBuf(bytes);
    std::istream in(&inBuf);
    SaveableTestObject b;
    b.storageAllowed = true;
    std::string error = errorOf([&] { b.load(in); });
    // Each damaged byte refused, before the object is touched; the sound bytes load.
    EXPECT_EQ(error.empty(), i == bytes.size()) << i << ": " << error;
    EXPECT_EQ(b.value, i == bytes.size() ? 1234 : 0) << i;
  }
}

// What is read inside a section knows it (a field the checked form added is read there only), on streams that
// seek and streams that cannot, and no longer once the section is read or refused.
TEST(SaveableTest, readInsideASectionKnowsIt)
{
  struct NoSeekBuf : std::stringbuf
  {
    using std::stringbuf::stringbuf;
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return -1; }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return -1; }
  };
  std::ostringstream out;
  CheckedSection::write(out, "seed", [](std::ostream& o) { o.put('x'); });
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable);
    std::istringstream seeking(out.str());
    NoSeekBuf buf(out.str());
    std::istream piped(&buf);
    std::istream& in = seekable ? static_cast<std::istream&>(seeking) : piped;
    EXPECT_FALSE(CheckedSection::encloses(in));
    bool inside = false;
    CheckedSection::read(in, "seed", [&](std::istream& i) { inside = CheckedSection::encloses(i) && i.get() == 'x'; },
                         "test");
    EXPECT_TRUE(inside);
    EXPECT_FALSE(CheckedSection::encloses(in));
  }
  std::istringstream again(out.str());
  EXPECT_EQ(errorOf([&] {
              CheckedSection::read(again, "seed", [](std::istream&) { throw std::runtime_error("refused"); }, "test");
            }),
            "refused");
  EXPECT_FALSE(CheckedSection::encloses(again));
}
