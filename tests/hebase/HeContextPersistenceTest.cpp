/*
 * Saves a context or its secret key to a stream or file, loads it back and compares. The save goes
 * through a header, a kind name and the body, and the tests damage or swap these parts to see
 * which check answers. Loading is exercised both into an existing object, which must be of the
 * same kind and not yet initialised, and through loadHeContext, which picks the kind from the
 * registry. Secret keys are saved apart from the context and are accepted only by a context with
 * the same id.
 */
#include <gtest/gtest.h>

#include "TestBackEnd.h"
#include "TestUtils.h"
#include "hebase/utils/LoadUtils.h"
#include "hebase/utils/BinIoUtils.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace ulvarix;
using namespace ulvarix::hetest;
using namespace std;

namespace {

// Another kind of context, for the checks of the saved kind.
class OtherContext : public TestContext
{
public:
  // The two names are joined into the registered kind, Other_Clear, which sets it apart from the
  // base class's Test_Clear.
  OtherContext() : TestContext("Other", "Clear") {}
  // Gives a new, uninitialised context of the same class, not a copy of this one's state.
  shared_ptr<HeContext> clone() const override { return make_shared<OtherContext>(); }
};

// Registered before the tests run; loadHeContext can only build kinds that are in the registry.
const bool otherRegistered = HeContext::internalRegisterContext(new OtherContext());

// Custom rotation steps and device 1 give the round trips settings whose loss would show in a
// comparison.
HeConfigRequirement customRequirement()
{
  HeConfigRequirement req = smallRequirement(16, 4);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, 2};
  req.defaultDeviceId = 1;
  return req;
}

string savedContext(const HeContext& he)
{
  ostringstream out;
  he.save(out);
  return out.str();
}

string tempPath(const string& name)
{
  // The process id keeps test runs going on at the same time from overwriting each other's files.
  return (filesystem::temp_directory_path() / ("ulvarix_hecontext_" + to_string(getpid()) + "_" + name)).string();
}

} // namespace

TEST(HeContextPersistenceTest, RoundTrip)
{
  TestContext he;
  he.setDefaultScale(1024);
  he.init(customRequirement());
  string bytes = savedContext(he);

  TestContext loaded;
  istringstream in(bytes);
  // load returns the number of bytes it read, so equality means that nothing of the saved data was
  // left over.
  EXPECT_EQ(loaded.load(in), static_cast<streamoff>(bytes.size()));
  EXPECT_TRUE(loaded.isInitialized());
  EXPECT_EQ(loaded.getContextId(), he.getContextId());
  EXPECT_EQ(loaded.getHeConfigRequirement(), he.getHeConfigRequirement());
  EXPECT_EQ(loaded.getDefaultScale(), 1024);
  EXPECT_EQ(loaded.getDefaultDevice(), make_pair(DEVICE_CPU, 1));
  vector<int> steps;
  // Step 3 was not saved as such; it is composed as 2 + 1. This shows that loading also rebuilds
  // the rotation composer and does not just restore the requirement.
  EXPECT_TRUE(loaded.composeRotate(3, steps));

  // Loading into an initialised context fails and leaves it as it was.
  TestContext other;
  other.init(smallRequirement());
  int id = other.getContextId();
  istringstream again(bytes);
  EXPECT_EQ(errorOf([&] { other.load(again); }), "HE context has already been initialized");
  EXPECT_EQ(other.getContextId(), id);
}

TEST(HeContextPersistenceTest, SavingWithFewerPublicFunctions)
{
  TestContext he;
  he.init(customRequirement());
  // Starts from the context's own functions, so the rotation steps are the only thing that
  // differs.
  PublicFunctions fewer = he.getPublicFunctions();
  fewer.rotationSteps = {2};
  ostringstream out;
  he.save(out, fewer);
  istringstream in(out.str());
  TestContext loaded;
  loaded.load(in);
  EXPECT_EQ(loaded.getPublicFunctions().rotationSteps, vector<int>{2});

  PublicFunctions more = he.getPublicFunctions();
  // Step 3 could be composed from 1 and 2, but the subset rule compares the listed steps
  // themselves, so it is still refused.
  more.rotationSteps = {3};
  EXPECT_EQ(errorOf([&] { he.save(out, more); }), "The PublicFunctions to be saved must be a subset of the "
                                                  "PublicFunctions used to initialized this HeContext");
  // Step 1 alone is a valid subset, so the remaining cause of refusal is the hierarchical keys
  // flag.
  more.rotationSteps = {1};
  more.hierarchicalRotKeys = true;
  EXPECT_EQ(errorOf([&] { he.save(out, more); }), "the given PublicFunctions object is not supported by this HeContext");
}

TEST(HeContextPersistenceTest, SavingAnUninitialisedContextFails)
{
  TestContext he;
  ostringstream out;
  // The check comes after the header has gone out, so a failed save leaves a partial object in the
  // stream that the caller must discard.
  EXPECT_EQ(errorOf([&] { he.save(out); }), "HE context has not been initialized yet");
  // The header (magic, version, "HeContext", id) and the placeholder of the checked section's length.
  EXPECT_EQ(out.str().size(), 26u + 8);
}

TEST(HeContextPersistenceTest, HeaderChecks)
{
  TestContext he;
  he.init(smallRequirement());
  string good = savedContext(he);
  ostringstream wrongClass;
  // Put in front of the good data from byte 26 on, in place of its own header. The context id is
  // the right one, so only the class name is wrong.
  SaveableHeader("CTile", he.getContextId()).save(wrongClass);
  struct Case
  {
    string bytes;
    string error;
  };
  string badMagic = good, badVersion = good;
  // Byte 0 belongs to the magic number and byte 4 to the version that follows it. Each copy has
  // one altered byte, so each reaches a different check.
  badMagic[0] = 'Y';
  badVersion[4] = 1;
  for (const Case& c :
       vector<Case>{{badMagic, "Input file is corrupt, or not an Ulvarix file."},
                    {badVersion, "Failed loading object from file: unsupported version."},
                    {wrongClass.str() + good.substr(26), "loading failed due to a mismatching class name field"}}) {
    TestContext loaded;
    istringstream in(c.bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { loaded.load(in); }).rfind(c.error, 0), 0u);
    // The first load consumed its stream. Both ways of loading must give the same error, and
    // neither may print to stderr.
    istringstream again(c.bytes);
    EXPECT_EQ(errorOf([&] { loadHeContext(again); }).rfind(c.error, 0), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(HeContextPersistenceTest, LoadingIntoAnotherKindFails)
{
  ASSERT_TRUE(otherRegistered);
  TestContext he;
  he.init(smallRequirement());
  istringstream in(savedContext(he));
  // The header is valid for both kinds; the kind name stored after it is what differs.
  OtherContext other;
  EXPECT_EQ(errorOf([&] { other.load(in); }), "Context for Other_Clear trying to read a context for Test_Clear");
}

TEST(HeContextPersistenceTest, LoadHeContextFindsTheKindAndStartsWhereTheHeaderBegins)
{
  OtherContext he;
  he.init(customRequirement());
  stringstream s;
  // The string before and the integer after the context show that loading starts at the current
  // stream position and stops exactly at the end of the context. Reading one byte too many or too
  // few would spoil the 77.
  BinIoUtils::writeString(s, "data saved before the context");
  he.save(s);
  BinIoUtils::writeInt32(s, 77);
  BinIoUtils::readString(s, 100);
  shared_ptr<HeContext> loaded = loadHeContext(s);
  EXPECT_NE(dynamic_pointer_cast<OtherContext>(loaded), nullptr);
  EXPECT_EQ(loaded->getContextId(), he.getContextId());
  EXPECT_EQ(loaded->getHeConfigRequirement(), he.getHeConfigRequirement());
  EXPECT_EQ(BinIoUtils::readInt32(s), 77);

  ostringstream unknown;
  SaveableHeader header("HeContext", 1);
  header.magicNumber = SaveableHeader::MAGIC_NUMBER;
  header.save(unknown);
  // Nothing follows the kind name, so the unknown name must be reported before the rest of the
  // context is read.
  BinIoUtils::writeString(unknown, "Nobody_Known");
  istringstream in(unknown.str());
  EXPECT_EQ(errorOf([&] { loadHeContext(in); }).rfind("No registered HE context under the name Nobody_Known. ", 0), 0u);
}

TEST(HeContextPersistenceTest, SecretKey)
{
  TestContext he;
  he.init(smallRequirement());
  stringstream key;
  he.saveSecretKey(key, false);

  struct Case
  {
    int contextId;
    bool seedOnly;
    string error;
  };
  // The xor with 1 flips the lowest bit, for example 6 to 7, so the id is certain to differ and
  // stays non-negative.
  for (const Case& c : vector<Case>{{he.getContextId(), false, ""},
                                    {he.getContextId() ^ 1, false, "loading failed due to mismatching contexts."},
                                    {he.getContextId(), true,
                                     "expecting seedOnly=true, but the given stream has seedOnly=false"}}) {
    HeConfigRequirement req = smallRequirement();
    req.multiPartyConfig.emplace();
    // A single key owner fixes the id, so a separately made context can pass for the one that
    // saved the key.
    req.multiPartyConfig->keyOwnersIds = {c.contextId};
    TestContext target;
    target.init(req);
    istringstream in(key.str());
    const string error = errorOf([&] { target.loadSecretKey(in, c.seedOnly); });
    // For the successful case this compares two empty strings and proves nothing; the next line is
    // what requires that no error occurred.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(error.empty(), c.error.empty());
  }

  ostringstream none;
  EXPECT_EQ(errorOf([&] { he.saveSecretKey(none, true); }),
            "this HeContext does not support secret key I/O using seeds");
  // Unlike saving an uninitialised context, this refusal comes before anything is written.
  EXPECT_TRUE(none.str().empty());
  // The trait is read at each call, so changing it now lets the same context save a seed.
  he.mutableTraits().supports_sec_key_seed = true;
  ostringstream seed;
  he.saveSecretKey(seed, true);
  istringstream seedIn(seed.str());
  EXPECT_EQ(errorOf([&] { he.loadSecretKey(seedIn, false); }),
            "expecting seedOnly=false, but the given stream has seedOnly=true");

  // A saved context from the same object has the right id, which leaves the class name in the
  // header to tell it from a key.
  istringstream contextAsKey(savedContext(he));
  EXPECT_EQ(errorOf([&] { he.loadSecretKey(contextAsKey, false); }),
            "loading failed due to a mismatching class name field. Expecting: SECRETKEY. Received: HeContext.");
}

TEST(HeContextPersistenceTest, Files)
{
  TestContext he;
  he.init(customRequirement());
  string contextPath = tempPath("context.bin"), keyPath = tempPath("key.bin");
  he.saveToFile(contextPath);
  he.saveSecretKeyToFile(keyPath);
  // The mask drops the bits that are not permissions. The key file must be readable and writable
  // by its owner and by nobody else.
  EXPECT_EQ(filesystem::status(keyPath).permissions() & filesystem::perms::all,
            filesystem::perms::owner_read | filesystem::perms::owner_write);

  shared_ptr<HeContext> loaded = loadHeContextFromFile(contextPath);
  EXPECT_EQ(loaded->getHeConfigRequirement(), he.getHeConfigRequirement());
  EXPECT_NO_THROW(loaded->loadSecretKeyFromFile(keyPath));
  TestContext direct;
  direct.loadFromFile(contextPath);
  EXPECT_EQ(direct.getContextId(), he.getContextId());
  filesystem::remove(contextPath);
  filesystem::remove(keyPath);
  // With the file gone, loading must throw and not return an empty context.
  EXPECT_THROW(loadHeContextFromFile(contextPath), exception);
}
