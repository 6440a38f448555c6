/*
 * Fills a TensorRepository with small tensors of consecutive values and checks the tiles that come
 * back, either directly or after a save and load through a string stream. Tiles are read by tensor
 * id and tile index, into a vector whose element type selects real or complex values.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "circuit/TensorRepository.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;
using namespace ulvarix;

namespace {

TTShape tileShape(const vector<int>& sizes)
{
  TTShape s({2, 2});
  s.setOriginalSizes(sizes);
  return s;
}

// Element i of the list given to init is start + i, so tensorOf({2, 2}, 1) is built from 1, 2, 3,
// 4.
DoubleTensor tensorOf(const vector<int>& sizes, double start)
{
  DoubleTensor t(sizes);
  vector<double> v(t.size());
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = start + static_cast<double>(i);
  t.init(v, true);
  return t;
}

} // namespace

TEST(TensorRepositoryTest, AddExtractAndKeepFirst)
{
  TensorRepository repo;
  EXPECT_EQ(repo.nextTensorId.load(), 1);
  repo.add(1, tensorOf({2, 2}, 1), tileShape({2, 2}));
  // Id 1 is already taken, so this tensor must be ignored: the values read below start at 1, not
  // at 100.
  repo.add(1, tensorOf({2, 2}, 100), tileShape({2, 2}));
  vector<double> out;
  repo.extractTileValues(out, 1, 0);
  // Slots are filled last dim fastest; the tensor was given first dim fastest.
  EXPECT_EQ(out, vector<double>({1, 3, 2, 4}));

  ComplexTensor c(vector<int>{2, 2});
  c.init(vector<complex<double>>{{1, 1}, {2, 2}, {3, 3}, {4, 4}}, true);
  repo.add(2, c, tileShape({2, 2}));
  vector<double> none;
  // Asking a complex entry for real values leaves the output empty, while the reverse request
  // further down throws.
  repo.extractTileValues(none, 2, 0);
  EXPECT_TRUE(none.empty());
  vector<complex<double>> cv;
  repo.extractTileValues(cv, 2, 0);
  EXPECT_EQ(cv.at(3), complex<double>(4, 4));
  EXPECT_THROW(repo.extractTileValues(cv, 1, 0), assert_error);
  try {
    repo.extractTileValues(out, 7, 0);
    FAIL();
  } catch (const runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tensor 7 does not exist in repository");
  }
  repo.remove(9);
  EXPECT_EQ(repo.size(), 2);
}

TEST(TensorRepositoryTest, SaveAndLoad)
{
  TensorRepository empty;
  ostringstream e;
  empty.save(e);
  // Without entries only 12 bytes are written, the size of one int32 and one uint64.
  EXPECT_EQ(e.str().size(), 12u);

  TensorRepository repo;
  repo.nextTensorId = 5;
  repo.add(3, tensorOf({2, 3}, 1), tileShape({2, 3}));
  ostringstream out;
  repo.save(out);
  TensorRepository loaded;
  istringstream in(out.str());
  loaded.load(in);
  EXPECT_EQ(loaded.nextTensorId.load(), 5);
  vector<double> tile;
  // A 2 x 3 tensor needs two 2 x 2 tiles, so tile 1 holds the leftover third column.
  loaded.extractTileValues(tile, 3, 1);
  vector<double> orig;
  repo.extractTileValues(orig, 3, 1);
  EXPECT_EQ(tile, orig);

  // An entry with both tensors empty is refused.
  ostringstream bad;
  BinIoUtils::writeInt32(bad, 1);
  BinIoUtils::writeUint64(bad, 1);
  BinIoUtils::writeInt32(bad, 1);
  DoubleTensor().save(bad);
  ComplexTensor().save(bad);
  tileShape({2, 2}).save(bad);
  istringstream badIn(bad.str());
  EXPECT_THROW(loaded.load(badIn), assert_error);
}
