/*
 * Checks the list of power-of-two rotations and the reading of memory figures, first from a
 * prepared file and then from the running system.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "hebase/utils/HeUtils.h"
#include "hebase/utils/MemoryUtils.h"

using namespace ulvarix;

TEST(HeUtilsTest, powerOf2Rotations)
{
  using V = std::vector<int>;
  // Rotating 8 slots by 4 or by -4 is the same, so -4 is left out. With 6 slots the two differ and
  // both are listed.
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(8), (V{1, -1, 2, -2, 4}));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(2), (V{1}));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(6), (V{1, -1, 2, -2, 4, -4}));
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(1), V{});
  EXPECT_EQ(HeUtils::getPowerOf2Rotations(1 << 30).size(), 59u);
  EXPECT_EQ(HeUtils::getCkksPolyModulusLength(3, 4, 5), 33);
}

TEST(MemoryUtilsTest, readsFieldsInMegabytes)
{
  std::string path = ::testing::TempDir() + "memutils_meminfo";
  {
    std::ofstream f(path);
    // The second line starts like the wanted field but has another name, and the last line has no
    // number.
    f << "MemTotal:       8192000 kB\nMemAvailableX: 1 kB\nMemAvailable:    2048 kB\nBroken:\n";
  }
  std::ifstream f(path);
  // 2048 kB are 2 MB.
  EXPECT_EQ(MemoryUtils::extractMemInfoField(f, "MemAvailable:"), 2);
  // The search goes on from the current position, and the MemTotal line has already been passed.
  EXPECT_EQ(MemoryUtils::extractMemInfoField(f, "MemTotal:"), -1);
  std::ifstream again(path);
  EXPECT_EQ(MemoryUtils::extractMemInfoField(again, "Broken:"), -1);
  std::remove(path.c_str());

  // On this system the process files exist.
  EXPECT_GT(MemoryUtils::getUsedRam(), -1);
  EXPECT_GT(MemoryUtils::getAvailableMemory(), -1);
  std::ostringstream os;
  MemoryUtils::printMemoryStatus("phase", os);
  std::string text = os.str();
  EXPECT_EQ(text.rfind("MEMORY phase: Used (RSS)=", 0), 0u) << text;
  EXPECT_NE(text.find(" MB, Free="), std::string::npos) << text;
  EXPECT_NE(text.find(" MB, Total used (virtual)="), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 5), " MB.\n");
}
