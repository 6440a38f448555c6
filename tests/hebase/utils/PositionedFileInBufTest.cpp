#include "hebase/utils/FileUtils.h"
#include "hebase/utils/PositionedFileInBuf.h"

#include "ckks/word/Parallel.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>
#include <istream>
#include <string>
#include <vector>

namespace ulvarix {
namespace {

// A file well past the reader's buffer, read in large pieces and small ones, then again after seeking back:
// every byte comes back as written.
TEST(PositionedFileInBufTest, ReadsEveryByteThroughLargeReadsSeeksAndTheEnd)
{
  const std::string dir = FileUtils::createUniqueTempDir();
  const std::string path = dir + "/data.bin";
  std::vector<char> bytes((80 << 20) + 13);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& b : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<char>(x);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  const int threadsBefore = ckks::Parallel::getThreadCount();
  ckks::Parallel::setThreadCount(4);
  {
    PositionedFileInBuf positioned(path);
    ASSERT_TRUE(positioned.isOpen());
    std::istream in(&positioned);
    EXPECT_EQ(in.seekg(0, std::ios::end).tellg(), static_cast<std::streamoff>(bytes.size()));
    in.seekg(0);
    std::vector<char> back(bytes.size());
    size_t at = 0;
    for (size_t piece : {size_t(3), size_t(5) << 20, size_t(1), size_t(30) << 20, size_t(4096), size_t(50) << 20}) {
      const size_t k = std::min(piece, bytes.size() - at);
      in.read(back.data() + at, static_cast<std::streamsize>(k));
      ASSERT_EQ(static_cast<size_t>(in.gcount()), k);
      at += k;
    }
    ASSERT_EQ(at, bytes.size());
    EXPECT_TRUE(back == bytes);
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(in.eof());
    in.clear();
    in.seekg(17);
    std::vector<char> again(40 << 20);
    in.read(again.data(), static_cast<std::streamsize>(again.size()));
    EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin() + 17));
  }
  ckks::Parallel::setThreadCount(threadsBefore);
  // Nothing to map: the caller reads the file otherwise.
  std::ofstream(dir + "/empty.bin").close();
  EXPECT_FALSE(PositionedFileInBuf(dir + "/empty.bin").isOpen());
  EXPECT_FALSE(PositionedFileInBuf(dir + "/missing.bin").isOpen());
  EXPECT_FALSE(PositionedFileInBuf(dir).isOpen());
  FileUtils::removeDir(dir);
}

// Another process may cut the file while it is read: the reader meets its end early, as for a truncated file,
// where a mapping of the file would kill the process with a bus error.
TEST(PositionedFileInBufTest, AFileCutWhileReadEndsEarly)
{
  const std::string dir = FileUtils::createUniqueTempDir();
  const std::string path = dir + "/cut.bin";
  std::vector<char> bytes(4 << 20, 'x');
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  {
    PositionedFileInBuf reader(path);
    ASSERT_TRUE(reader.isOpen());
    std::istream in(&reader);
    std::vector<char> back(bytes.size());
    in.read(back.data(), 10);
    ASSERT_EQ(in.gcount(), 10);
    ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
    in.read(back.data() + 10, static_cast<std::streamsize>(bytes.size() - 10));
    EXPECT_EQ(in.gcount(), (1 << 20) - 10);
    EXPECT_TRUE(in.eof());
  }
  FileUtils::removeDir(dir);
}

} // namespace
} // namespace ulvarix
