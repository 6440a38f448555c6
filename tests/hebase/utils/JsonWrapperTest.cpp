/*
 * Checks JsonWrapper and the JsonSubtree objects it hands out: dotted paths, arrays, typed reads,
 * flattening, error texts and the length-limited binary form. A tree comes either from init() and
 * setters or from load() on text, and is then examined through toString(), the getters or
 * getRoot(). Failures go through runtimeErrorOf, so that the exact message can be compared.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>
#include <sstream>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

using namespace ulvarix;

namespace {

// An empty result means that f threw nothing, so a match with a non-empty message also proves the
// throw. Exceptions outside std::runtime_error pass through and fail the calling test.
std::string runtimeErrorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(JsonWrapperTest, dottedKeysCreateNestedObjects)
{
  JsonWrapper jw;
  jw.init();
  jw.setInt("a.b", 3);
  jw.setString("a.name", "conv");
  jw.setDouble("x", 0.5);
  jw.setBool("flag", true);
  jw.setInt64("big", 1LL << 40);
  // Numbers and Booleans come out quoted because the tree stores every value as text; the compact
  // form ends with a newline.
  EXPECT_EQ(jw.toString(), "{\"a\":{\"b\":\"3\",\"name\":\"conv\"},\"x\":\"0.5\",\"flag\":\"true\",\"big\":\"1099511627776\"}\n");
  EXPECT_EQ(jw.getInt("a.b"), 3);
  EXPECT_EQ(jw.getDimInt("a.b"), 3);
  EXPECT_EQ(jw.getString("a.name"), "conv");
  // An object node has no text of its own, so reading it as a string gives "" and no error.
  EXPECT_EQ(jw.getString("a"), "");
  EXPECT_EQ(jw.getDouble("x"), 0.5);
  EXPECT_TRUE(jw.getBool("flag"));
  EXPECT_EQ(jw.getInt64("big"), 1LL << 40);
  EXPECT_EQ(jw.getAllKeys(), (std::vector<std::string>{"a", "x", "flag", "big"}));
  // The empty path names the root itself.
  EXPECT_TRUE(jw.doesKeyExist(""));
  EXPECT_TRUE(jw.doesKeyExist("a.b"));
  EXPECT_FALSE(jw.doesKeyExist("a.c"));

  // An existing node keeps its place and gets the new value.
  jw.setInt("a.b", 4);
  EXPECT_EQ(jw.getRoot().getChild("a").getAllKeys(), (std::vector<std::string>{"b", "name"}));
  EXPECT_EQ(jw.getInt("a.b"), 4);

  // The streamed form differs from toString() in layout only: parsed back, it must give the same
  // compact text.
  JsonWrapper reread;
  std::ostringstream pretty;
  pretty << jw;
  reread.load(pretty.str());
  EXPECT_EQ(reread.toString(), jw.toString());
}

TEST(JsonWrapperTest, arraysFromSettersAndFromText)
{
  JsonWrapper jw;
  jw.init();
  jw.setIntArray("v", {4, 5});
  jw.setIntArray("empty", {});
  // The setter names array elements by index, while elements parsed from JSON text have empty
  // names; getIntArray must read both forms.
  EXPECT_EQ(jw.getRoot().getChild("v").getAllKeys(), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(jw.getIntArray("v"), (std::vector<int>{4, 5}));
  // Setting an empty array leaves no node behind, so the key can't be told from one never set.
  EXPECT_FALSE(jw.doesKeyExist("empty"));

  JsonWrapper text;
  text.load(R"({"v": [4, 5], "mixed": [1, "x", 2], "d": [0.5, "y"]})");
  EXPECT_EQ(text.getIntArray("v"), (std::vector<int>{4, 5}));
  // Elements that don't convert are skipped without an error: [1, "x", 2] reads as {1, 2}.
  EXPECT_EQ(text.getIntArray("mixed"), (std::vector<int>{1, 2}));
  EXPECT_EQ(text.getDoubleArray("d"), (std::vector<double>{0.5}));
  std::vector<JsonSubtree> elements = text.getRoot().getArrayChild("mixed");
  ASSERT_EQ(elements.size(), 3u);
  // An array element holds its value at its own root, hence the empty key.
  EXPECT_EQ(elements[1].getString(""), "x");
  EXPECT_EQ(runtimeErrorOf([&] { text.getIntArray("none"); }), "No subtree exists under the specified key: none");
}

TEST(JsonWrapperTest, flatteningKeepsIntegerLeavesOnly)
{
  JsonWrapper jw;
  jw.load(R"({"a": {"b": 1, "c": "x", "n": {"m": -7}}, "d": 2, "e": [1, 2], "f": 1.5})");
  // Keys are full dotted paths. The text "x", the fraction 1.5 and the whole array "e" are left
  // out, even though the elements of "e" are integers.
  std::map<std::string, long long> expected{{"a.b", 1}, {"a.n.m", -7}, {"d", 2}};
  EXPECT_EQ(jw.getAsIntMap(), expected);
}

TEST(JsonWrapperTest, subtreeTypedAccess)
{
  JsonWrapper jw;
  jw.load(R"({"layer": {"size": 3, "rate": 0.25, "on": true, "name": "fc"}})");
  JsonSubtree layer = jw.getRoot().getChild("layer");
  EXPECT_TRUE(layer.doesIntExist("size"));
  EXPECT_FALSE(layer.doesIntExist("rate"));
  EXPECT_FALSE(layer.doesIntExist("missing"));
  EXPECT_TRUE(layer.doesBoolExist("on"));
  EXPECT_FALSE(layer.doesBoolExist("name"));
  EXPECT_EQ(layer.getInt("size"), 3);
  EXPECT_EQ(layer.getDouble("rate"), 0.25);
  EXPECT_TRUE(layer.getBool("on"));
  EXPECT_EQ(layer.getString("name"), "fc");

  // A present value of the wrong type gives the same kind of message as a missing key, and the key
  // is quoted as the caller passed it.
  EXPECT_EQ(runtimeErrorOf([&] { layer.getInt("name"); }), "No integer exists under the specified key: name");
  EXPECT_EQ(runtimeErrorOf([&] { layer.getDouble("name"); }), "No double exists under the specified key: name");
  EXPECT_EQ(runtimeErrorOf([&] { layer.getBool("name"); }), "No Boolean exists under the specified key: name");
  EXPECT_EQ(runtimeErrorOf([&] { layer.getString("x"); }), "No string exists under the specified key: x");
  EXPECT_EQ(runtimeErrorOf([&] { layer.getChild("x.y"); }), "No subtree exists under the specified key: x.y");
}

TEST(JsonWrapperTest, wrapperGetterErrorsAreThoseOfTheTree)
{
  JsonWrapper jw;
  jw.load(R"({"name": "fc"})");
  // Unlike JsonSubtree, the wrapper lets the Boost exceptions through with their own texts.
  EXPECT_THROW(jw.getString("missing"), boost::property_tree::ptree_bad_path);
  std::string bad = runtimeErrorOf([&] { jw.getInt("name"); });
  // The middle of the message names a type in a compiler-dependent way, so just its start and end
  // are compared.
  EXPECT_EQ(bad.rfind("conversion of data to type ", 0), 0u) << bad;
  EXPECT_EQ(bad.substr(bad.size() - 7), " failed");
}

TEST(JsonWrapperTest, uninitializedAndParseFailure)
{
  JsonWrapper jw;
  EXPECT_FALSE(jw.isInitialized());
  const std::string notInit = "This JsonWrapper object is not initialized";
  EXPECT_EQ(runtimeErrorOf([&] { jw.getInt("a"); }), notInit);
  EXPECT_EQ(runtimeErrorOf([&] { jw.setInt("a", 1); }), notInit);
  EXPECT_EQ(runtimeErrorOf([&] { jw.toString(); }), notInit);
  EXPECT_EQ(runtimeErrorOf([&] { jw.getRoot(); }), notInit);

  std::string parse = runtimeErrorOf([&] { jw.load("{\"a\": }"); });
  EXPECT_NE(parse.find("<unspecified file>"), std::string::npos) << parse;
  // A failed parse still leaves the wrapper initialized, holding an empty tree.
  EXPECT_TRUE(jw.isInitialized());
  EXPECT_EQ(jw.toString(), "{}\n");

  jw.clear();
  EXPECT_FALSE(jw.isInitialized());
  // The length 5 stops the parser after "[1,2]", so the trailing "xyz" is never seen. The root is
  // then the array itself.
  jw.load("[1,2]xyz", 5);
  EXPECT_EQ(jw.getIntArray(""), (std::vector<int>{1, 2}));
}

TEST(JsonWrapperTest, binaryFormRoundTripAndLimit)
{
  JsonWrapper jw;
  jw.init();
  jw.setInt("a.b", 3);
  std::stringstream ss;
  jw.writeToBinary(ss);
  JsonWrapper back;
  back.loadFromBinary(ss);
  EXPECT_EQ(back.getInt("a.b"), 3);

  // Compact text of exactly 10239 characters is the longest the reader takes.
  std::string base = "{\"k\":\"\"}\n";
  // The frame in base is 9 characters with its newline, so 10230 x's bring the text to 10239.
  JsonWrapper big;
  big.init();
  big.setString("k", std::string(10239 - base.size(), 'x'));
  ASSERT_EQ(big.toString().size(), 10239u);
  std::stringstream okStream;
  big.writeToBinary(okStream);
  back.loadFromBinary(okStream);
  EXPECT_EQ(back.toString(), big.toString());

  // One more character would be refused on reading, so it is refused on writing.
  big.setString("k", std::string(10240 - base.size(), 'x'));
  std::stringstream tooLong;
  EXPECT_THROW(big.writeToBinary(tooLong), std::runtime_error);
  // The length is checked before output starts, so a refused write leaves the stream empty.
  EXPECT_TRUE(tooLong.str().empty());

  std::stringstream stored;
  // Writing the string directly goes around the check in writeToBinary, which lets the reader's
  // own limit be tested.
  BinIoUtils::writeString(stored, big.toString());
  std::string err = runtimeErrorOf([&] { back.loadFromBinary(stored); });
  EXPECT_EQ(err.rfind("Input stream is corrupt.", 0), 0u) << err;
}
