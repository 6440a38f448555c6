/*
 * Checks how the process-wide flags are set by name and what a new set of flags contains.
 * setParameter changes the one shared object that ulvarixInternalFlags returns, and the tests read
 * the result there. A bad name or value must throw and leave the flags unchanged.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "hebase/utils/InternalFlags.h"

using namespace ulvarix;

namespace {

// Each test leaves the process-wide flags as it found them.
class InternalFlagsTest : public ::testing::Test
{
protected:
  // A copy, made when the fixture is constructed and so before the test body runs. TearDown writes
  // it back even if a check has failed.
  InternalFlags saved = ulvarixInternalFlags();
  void TearDown() override { ulvarixInternalFlags() = saved; }

  // Returns an empty string if the value is accepted, and in that case the flag has been changed.
  static std::string errorOf(const std::string& name, const std::string& value)
  {
    try {
      InternalFlags::setParameter(name, value);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  }
};

} // namespace

TEST_F(InternalFlagsTest, settableBooleansAcceptOnlyTrueAndFalse)
{
  InternalFlags::setParameter("allowPolyNormalization", "false");
  EXPECT_FALSE(ulvarixInternalFlags().allowPolyNormalization);
  InternalFlags::setParameter("allowPolyNormalization", "true");
  EXPECT_TRUE(ulvarixInternalFlags().allowPolyNormalization);

  for (const char* bad : {"False", "0", ""}) {
    EXPECT_EQ(errorOf("allowPolyNormalization", bad),
              std::string("Received illegal value '") + bad +
                  "' for boolean parameter allowPolyNormalization. Expecting 'true' or 'false'");
    // The flag was true before the loop, so a refused value that was taken as false would show up
    // here.
    EXPECT_TRUE(ulvarixInternalFlags().allowPolyNormalization);
  }

  InternalFlags::setParameter("transformerUseSplitDims", "false");
  InternalFlags::setParameter("timeEachTcNodeSeparately", "false");
  InternalFlags::setParameter("multiTcNodeActivationCompression", "false");
  InternalFlags::setParameter("leveledRawValuesSimpleDupCompression", "true");
  const InternalFlags& f = ulvarixInternalFlags();
  EXPECT_FALSE(f.transformerUseSplitDims);
  EXPECT_FALSE(f.timeEachTcNodeSeparately);
  EXPECT_FALSE(f.multiTcNodeActivationCompression);
  EXPECT_TRUE(f.leveledRawValuesSimpleDupCompression);
}

TEST_F(InternalFlagsTest, complexPackedModeByValueName)
{
  EXPECT_EQ(ulvarixInternalFlags().transformerComplexPackedMode, TRANSFORMER_COMPLEX_PACKED_COMMON_DIM);
  InternalFlags::setParameter("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_NONE");
  // The setting is given by the name of the value but stored as a number. A number given as text
  // is refused below.
  EXPECT_EQ(ulvarixInternalFlags().transformerComplexPackedMode, 0);
  InternalFlags::setParameter("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_OTHER_DIM");
  EXPECT_EQ(ulvarixInternalFlags().transformerComplexPackedMode, 1);
  EXPECT_EQ(errorOf("transformerComplexPackedMode", "2"),
            "Illegal value '2' supplied to parameter transformerComplexPackedMode");
  EXPECT_EQ(ulvarixInternalFlags().transformerComplexPackedMode, 1);
}

TEST_F(InternalFlagsTest, onlyHelpListedNamesAreSettable)
{
  // The flag exists as a field but can't be set by name. The next check shows that upper and lower
  // case matter in names.
  EXPECT_EQ(errorOf("lazyGpu", "true"), "Unknown parameter 'lazyGpu'");
  EXPECT_EQ(errorOf("allowpolynormalization", "true"), "Unknown parameter 'allowpolynormalization'");
  EXPECT_FALSE(ulvarixInternalFlags().lazyGpu);
}

TEST_F(InternalFlagsTest, defaultsAndCachedCircuitPath)
{
  // A new object, so changes made to the shared flags don't affect the defaults checked here.
  InternalFlags f;
  EXPECT_FALSE(f.lazyGpu);
  EXPECT_TRUE(f.useGpuOptimizedMatVec);
  EXPECT_EQ(f.numGpus, 4);

  const char* old = std::getenv("ULVARIX_OUTPUT_DIR");
  // Copied before the variable changes, since the pointer may not stay valid. Later it is only
  // compared with null.
  std::string oldValue = old != nullptr ? old : "";
  unsetenv("ULVARIX_OUTPUT_DIR");
  // The path is worked out when an object is created, so each setting of the variable needs a new
  // one.
  EXPECT_EQ(InternalFlags().cachedCircuitPath, "./output/cached_circuit.bin");
  setenv("ULVARIX_OUTPUT_DIR", "", 1);
  EXPECT_EQ(InternalFlags().cachedCircuitPath, "./output/cached_circuit.bin");
  setenv("ULVARIX_OUTPUT_DIR", "/tmp/out/", 1);
  // The separator is added even after a trailing slash. The system treats the double slash as one.
  EXPECT_EQ(InternalFlags().cachedCircuitPath, "/tmp/out//cached_circuit.bin");
  if (old != nullptr)
    setenv("ULVARIX_OUTPUT_DIR", oldValue.c_str(), 1);
  else
    unsetenv("ULVARIX_OUTPUT_DIR");
}

TEST_F(InternalFlagsTest, printHelpListsSettableNamesInOrder)
{
  std::ostringstream captured;
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  InternalFlags::printHelp();
  std::cout.rdbuf(old);
  std::string text = captured.str();
  // Searching backwards from position 0 can match only at the start, so this tests how the text
  // begins.
  EXPECT_EQ(text.rfind("\tallowPolyNormalization\t\tWhether polynomial nodes may be normalized to save "
                       "multiplication depth.\n\tleveledRawValuesSimpleDupCompression\t\t",
                       0),
            0u)
      << text;
  // If the first name were missing, find would return npos, the largest value, and the comparison
  // would fail too.
  EXPECT_LT(text.find("\ttransformerComplexPackedMode\t\tType of complex packing used.\n"),
            text.find("\ttransformerUseSplitDims\t\t"));
}
