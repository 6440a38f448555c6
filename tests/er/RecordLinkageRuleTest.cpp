/*
 * Checks how fields of a linkage rule move between having no role, the equality role and the
 * similarity role. Similar fields that share a shingle weight and size sit in one group, and
 * setField creates or removes groups as fields come and go. The later tests compare whole rules,
 * pass one through a stream and check the printed form.
 */
#include <sstream>
#include <gtest/gtest.h>
#include "er/ErTestUtils.h"
#include "er/RecordLinkageRule.h"

namespace ulvarix {
namespace er {
namespace {

TEST(RecordLinkageRuleTest, NewRuleHasNoRoles)
{
  RecordLinkageRule r(makeTestConfig());
  for (const char* f : {"first", "last", "city"}) {
    EXPECT_EQ(r.getFieldRuleType(f), RL_RULE_NONE);
    // A field without the similarity role answers -1 for weight and size, whereas an unknown field
    // name throws.
    EXPECT_EQ(r.getFieldShinglesWeight(f), -1);
    EXPECT_EQ(r.getFieldShinglesSize(f), -1);
  }
  EXPECT_THROW(r.getFieldRuleType("zip"), std::runtime_error);
  EXPECT_THROW(r.setField("zip", RL_RULE_EQUAL), std::runtime_error);
  EXPECT_THROW(r.findFieldConfigOfField("first"), std::runtime_error);
}

TEST(RecordLinkageRuleTest, GroupsFormAndDissolve)
{
  RecordLinkageRule r(makeTestConfig());
  r.setField("first", RL_RULE_SIMILAR, 2, 3);
  // The same weight 2 and size 3 put "last" into the group of "first"; "city" with 1 and 4 then
  // needs a second group.
  r.setField("last", RL_RULE_SIMILAR, 2, 3);
  ASSERT_EQ(r.getSimilarFields().size(), 1u);
  r.setField("city", RL_RULE_SIMILAR, 1, 4);
  ASSERT_EQ(r.getSimilarFields().size(), 2u);
  EXPECT_EQ(r.getFieldShinglesWeight("city"), 1);
  EXPECT_EQ(r.getFieldShinglesSize("city"), 4);

  // The first group loses both members; the second moves up.
  r.setField("first", RL_RULE_EQUAL);
  r.setField("last", RL_RULE_NONE);
  ASSERT_EQ(r.getSimilarFields().size(), 1u);
  EXPECT_EQ(r.getSimilarFields()[0].size, 4);
  EXPECT_EQ(r.getFieldRuleType("first"), RL_RULE_EQUAL);
  EXPECT_EQ(r.getFieldRuleType("last"), RL_RULE_NONE);

  // Repeating the role must not list the field twice, whatever weight and size come with it.
  r.setField("first", RL_RULE_EQUAL, 7, 7);
  EXPECT_EQ(r.getEqualFields().size(), 1u);

  // A bad weight or shingle size leaves the field as it was.
  EXPECT_THROW(r.setField("first", RL_RULE_SIMILAR, 10, 3), std::invalid_argument);
  EXPECT_EQ(r.getFieldRuleType("first"), RL_RULE_EQUAL);
  EXPECT_THROW(r.setField("first", RL_RULE_SIMILAR, 0, 3), std::invalid_argument);
  EXPECT_THROW(r.setField("first", RL_RULE_SIMILAR, 1, 1), std::invalid_argument);
  EXPECT_EQ(r.getFieldRuleType("first"), RL_RULE_EQUAL);
}

TEST(RecordLinkageRuleTest, EqualityIgnoresGroupOrderAndSaveLoadKeepsIt)
{
  RecordLinkageRule a(makeTestConfig()), b(makeTestConfig());
  a.setField("first", RL_RULE_SIMILAR, 1, 3);
  a.setField("last", RL_RULE_SIMILAR, 2, 3);
  b.setField("last", RL_RULE_SIMILAR, 2, 3);
  b.setField("first", RL_RULE_SIMILAR, 1, 3);
  EXPECT_TRUE(a == b);
  // The groups of a are now a subset of those of b. Comparing from both sides catches an equality
  // check that looks only for the left side's groups on the right.
  b.setField("city", RL_RULE_SIMILAR, 3, 3);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(b != a);

  // Leaves "first" as the one similar field, so the saved rule carries both kinds of role.
  b.setField("city", RL_RULE_EQUAL);
  b.setField("last", RL_RULE_EQUAL);
  std::stringstream ss;
  const std::streamoff written = b.save(ss);
  RecordLinkageRule loaded(RecordLinkageConfig{});
  EXPECT_EQ(loaded.load(ss), written);
  EXPECT_TRUE(loaded == b);
  EXPECT_EQ(*loaded.getEqualFields().begin(), "city");
}

TEST(RecordLinkageRuleTest, DebugPrint)
{
  RecordLinkageRule r(makeTestConfig());
  r.setField("last", RL_RULE_EQUAL);
  r.setField("city", RL_RULE_SIMILAR, 2, 3);
  std::ostringstream low, reg;
  r.debugPrint("R", VERBOSITY_LOW, low);
  EXPECT_EQ(low.str(), "R:\n");
  r.debugPrint("R", VERBOSITY_REGULAR, reg);
  EXPECT_EQ(reg.str(), "R:\nField with equality rule: last\nField with similarity rule: {shingles weight= 2, "
                       "shingles size= 3, fields= city}, \n\n");
}

} // namespace
} // namespace er
} // namespace ulvarix
