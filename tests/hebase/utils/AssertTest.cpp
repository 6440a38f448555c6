/*
 * Checks the text, type and silence of failed assertions. Small functions with one assertion each
 * are run through a helper that turns the thrown error into a string, while the last test calls
 * the failure function directly with made-up source paths.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "hebase/utils/Assert.h"

using namespace ulvarix;

namespace {

void checkPositive(int x) { always_assert(x > 0); }
void checkWithReason(int x) { always_assert_msg(x > 0, "x must be positive"); }

// Returns an empty string when the assertion holds; exceptions of other types pass through.
std::string messageOf(void (*f)(int), int x)
{
  try {
    f(x);
  } catch (const assert_error& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(AssertTest, messageHasFileLineFunctionAndConditionAndPrintsNothing)
{
  std::ostringstream captured;
  // Both streams share one buffer, and must get their own back before the local one is destroyed.
  std::streambuf* oldErr = std::cerr.rdbuf(captured.rdbuf());
  std::streambuf* oldOut = std::cout.rdbuf(captured.rdbuf());
  std::string plain = messageOf(checkPositive, 0);
  std::string withReason = messageOf(checkWithReason, 0);
  std::cerr.rdbuf(oldErr);
  std::cout.rdbuf(oldOut);

  EXPECT_EQ(captured.str(), "");
  std::string file = __FILE__;
  // Messages name the source without extension, so "AssertTest.cpp" is compared as "AssertTest".
  file.resize(file.rfind('.'));
  ASSERT_EQ(plain.rfind(file + ":", 0), 0u) << plain;
  std::string rest = plain.substr(file.size() + 1);
  size_t colon = rest.find(':');
  // Only a positive line number is required, so moving the asserting function breaks nothing.
  EXPECT_GT(std::stoi(rest.substr(0, colon)), 0);
  EXPECT_EQ(rest.substr(colon), ": checkPositive: Assertion failed: x > 0");
  EXPECT_NE(withReason.find(": checkWithReason: Assertion failed: x > 0 x must be positive"), std::string::npos)
      << withReason;
  EXPECT_EQ(messageOf(checkPositive, 1), "");
}

TEST(AssertTest, assertErrorIsRuntimeError)
{
  EXPECT_THROW(checkPositive(-1), std::runtime_error);
}

TEST(AssertTest, sourceIsNamedBelowTheSourceTreeWithoutExtension)
{
  const std::pair<const char*, const char*> cases[] = {
      {"../src/db/Table.cpp", "db/Table:3: f: Assertion failed: c"},
      {"/build/root/src/hebase/utils/Graph.h", "hebase/utils/Graph:3: f: Assertion failed: c"},
      {"src/math/MathUtils.cpp", "math/MathUtils:3: f: Assertion failed: c"},
      {"file.cpp", "file:3: f: Assertion failed: c"},
  };
  // Everything up to and including "src/" is dropped, as is the extension; a bare "file.cpp" loses
  // only the latter.
  for (const auto& [file, expected] : cases) {
    try {
      always_assert_fail("c", file, 3, "f");
    } catch (const assert_error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}
