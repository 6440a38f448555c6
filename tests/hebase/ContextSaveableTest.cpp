// Polymorphic loading of saved objects that belong to a context.
#include <gtest/gtest.h>

#include "TestBackEnd.h"
#include "TestUtils.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/LoadUtils.h"

using namespace ulvarix;
using namespace ulvarix::hetest;
using namespace std;

namespace {

// A saved object bound to the context it was made over.
template <int N>
class BoundObject : public Saveable
{
public:
  explicit BoundObject(const HeContext& he) : he(he) {}
  int32_t value = 0;

  static string name() { return "BoundObject" + to_string(N); }
  int32_t getContextId() const override { return he.getContextId(); }
  string getClassNameImpl() const override { return name(); }
  void saveImpl(ostream& out) const override { BinIoUtils::writeInt32(out, value); }
  void loadImpl(istream& in) override { value = BinIoUtils::readInt32(in); }
  void debugPrint(const string&, Verbosity, ostream&) const override {}

  // Ties name() to a function that rebuilds the object. The header has already been read when that
  // function runs, since the class name in it selects the loader, so it takes the header as an
  // argument and reads only what follows.
  static bool registerLoader()
  {
    return Saveable::internalRegisterSaveable(
        name(), [](const HeContext& he, const SaveableHeader& header, istream& in) -> shared_ptr<Saveable> {
          auto res = make_shared<BoundObject<N>>(he);
          res->loadAfterLoadingHeader(in, header);
          return res;
        });
  }

private:
  // Held by reference, so the context must outlive every object made over it.
  const HeContext& he;
};

// Namespace-scope constants, so both loaders are registered before any test body runs.
const bool registeredA = BoundObject<1>::registerLoader();
const bool registeredB = BoundObject<2>::registerLoader();

shared_ptr<TestContext> contextWithId(int id)
{
  auto he = make_shared<TestContext>();
  HeConfigRequirement req = smallRequirement();
  req.multiPartyConfig.emplace();
  // With a single key owner the context id equals that owner's id, so the tests can spell the ids
  // out in the expected messages.
  req.multiPartyConfig->keyOwnersIds = {id};
  he->init(req);
  return he;
}

} // namespace

TEST(ContextSaveableTest, TypedLoadThroughTheContextRegistry)
{
  ASSERT_TRUE(registeredA && registeredB);
  auto he = contextWithId(11);
  BoundObject<1> a(*he);
  a.value = 5;
  stringstream s;
  a.save(s);
  shared_ptr<BoundObject<1>> loaded = loadSaveableAs<BoundObject<1>>(*he, s, "BoundObject1");
  EXPECT_EQ(loaded->value, 5);
  EXPECT_TRUE(loaded->isPopulated());

  stringstream s2;
  // The first load consumed s, so the mismatch case saves again. BoundObject2 is registered too,
  // which leaves the type comparison as the reason for the failure.
  a.save(s2);
  EXPECT_EQ(errorOf([&] { loadSaveableAs<BoundObject<2>>(*he, s2, "BoundObject2"); }),
            "Expected input to contain an object of type BoundObject2. Instead found BoundObject1");
}

TEST(ContextSaveableTest, ObjectsOfAnotherContextAreRefused)
{
  auto he = contextWithId(11);
  auto other = contextWithId(12);
  BoundObject<1> a(*he);
  stringstream s;
  a.save(s);
  EXPECT_EQ(errorOf([&] { Saveable::load(*other, s); }),
            "loading failed due to mismatching contexts. The input file belongs to context with id 11, while the "
            "context in memory has id 12.");

  ostringstream unknown;
  // A bare header is enough, because the lookup by class name fails before a body is needed. Id 11
  // matches he, so the context check cannot be the cause.
  SaveableHeader("NoSuchClass", 11).save(unknown);
  istringstream in(unknown.str());
  EXPECT_EQ(errorOf([&] { Saveable::load(*he, in); }), "File contains unrecognized Saveable object NoSuchClass");
}
