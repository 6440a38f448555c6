#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ai/H5Parser.h"
#include "hebase/TestUtils.h"
#include "hebase/utils/FileUtils.h"
#include "math/DoubleTensor.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;

/// Writes a small Keras-layout weight file: layer dense_1 with a 4 x 3 kernel and a bias of 3,
/// layer conv with a kernel only, a 10-element vector, an integer matrix and a string dataset.
class H5ParserTest : public ::testing::Test
{
protected:
  string dir;
  string path;

  template <typename T>
  static void write(H5::H5File& f, const string& name, const vector<hsize_t>& dims, const vector<T>& vals,
                    const H5::PredType& type)
  {
    H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
    H5::DataSet ds = f.createDataSet(name, type, space);
    ds.write(vals.data(), type);
  }

  void SetUp() override
  {
    dir = FileUtils::createUniqueTempDir();
    path = dir + "/weights.h5";
    H5::H5File f(path, H5F_ACC_TRUNC);
    f.createGroup("dense_1");
    f.createGroup("dense_1/dense_1");
    f.createGroup("conv");
    vector<double> kernel(12);
    for (size_t i = 0; i < kernel.size(); ++i)
      kernel[i] = 0.5 * static_cast<double>(i);
    write(f, "dense_1/dense_1/kernel:0", {4, 3}, kernel, H5::PredType::NATIVE_DOUBLE);
    write(f, "dense_1/dense_1/bias:0", {3}, vector<float>{1.5f, -2, 3}, H5::PredType::NATIVE_FLOAT);
    write(f, "conv/kernel:0", {2, 2, 1, 1}, vector<double>{1, 2, 3, 4}, H5::PredType::NATIVE_DOUBLE);
    vector<double> ten(10);
    for (int i = 0; i < 10; ++i)
      ten[i] = i;
    write(f, "vector", {10}, ten, H5::PredType::NATIVE_DOUBLE);
    write(f, "ints", {2, 2}, vector<int32_t>{7, -8, 9, 10}, H5::PredType::NATIVE_INT32);
    H5::StrType strType(H5::PredType::C_S1, 4);
    hsize_t one = 1;
    H5::DataSpace strSpace(1, &one);
    H5::DataSet s = f.createDataSet("text", strType, strSpace);
    s.write("abc", strType);
  }

  void TearDown() override { FileUtils::removeDir(dir); }

  static string contentOf(const string& file)
  {
    ifstream in(file, ios::binary);
    return string(istreambuf_iterator<char>(in), istreambuf_iterator<char>());
  }
};

TEST_F(H5ParserTest, ReadsDatasets)
{
  H5Parser parser(path);
  DoubleTensor t;
  parser.parseFC("dense_1/dense_1", t);
  ASSERT_EQ(t.getShape(), vector<int>({4, 3}));
  EXPECT_EQ(t.at(2, 1), 0.5 * 7);
  parser.parseBias("dense_1/dense_1", t);
  ASSERT_EQ(t.getShape(), vector<int>({3, 1}));
  EXPECT_EQ(t.at(1, 0), -2);
  parser.parseFilters("conv", t);
  EXPECT_EQ(t.getShape(), vector<int>({2, 2, 1, 1}));
  EXPECT_EQ(t.at(1, 0, 0, 0), 3);
  parser.readData("vector", t);
  EXPECT_EQ(t.getShape(), vector<int>({10, 1}));
  EXPECT_EQ(t.at(9, 0), 9);
  parser.readData("ints", t);
  EXPECT_EQ(t.getFlattened(false), vector<double>({7, -8, 9, 10}));
}

TEST_F(H5ParserTest, Failures)
{
  H5Parser parser(path);
  EXPECT_TRUE(parser.objectExists("dense_1/dense_1"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(parser.objectExists("dense_1/dense_2/bias:0"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  DoubleTensor t;
  EXPECT_EQ(errorOf([&] { parser.parseBias("conv", t); }),
            "Reading HDF5 data failed, missing object under path: conv/bias:0");
  EXPECT_THROW(parser.parseBias("conv", t), invalid_argument);
  EXPECT_EQ(errorOf([&] { parser.readData("text", t); }),
            "Reading HDF5 data failed, unsupported data type: 3. Expecting H5T_INTEGER (0) or H5T_FLOAT (1)");

  EXPECT_EQ(errorOf([&] { H5Parser missing(dir + "/absent.h5"); }), "Failed to open file " + dir + "/absent.h5");
  string text = dir + "/text.h5";
  ofstream(text) << "not hdf5";
  EXPECT_EQ(errorOf([&] { H5Parser bad(text); }).rfind("Reading HDF5 from input file failed", 0), 0u);
}

TEST_F(H5ParserTest, RefusedFilePrintsNothing)
{
  // The first read of the process (ctest runs each test alone) refuses a file whose superblock (version 0,
  // 8-byte addresses) names an end beyond the file.
  string bytes = contentOf(path);
  ASSERT_EQ(bytes[8], 0);
  const uint64_t end = bytes.size() + 8;
  memcpy(bytes.data() + 0x28, &end, sizeof(end));
  string truncated = dir + "/truncated.h5";
  ofstream(truncated, ios::binary) << bytes;
  testing::internal::CaptureStderr();
  EXPECT_THROW(H5Parser parser(truncated), runtime_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(H5ParserTest, SizesBeyondTheFileAreRefused)
{
  // A chunked dataset of 2^30 values none of which were written: the file holds no bytes for them, so
  // reading must be refused before 8 GB are allocated.
  string sparse = dir + "/sparse.h5";
  {
    H5::H5File f(sparse, H5F_ACC_TRUNC);
    hsize_t dims = hsize_t(1) << 30;
    hsize_t chunk = 1024;
    H5::DSetCreatPropList props;
    props.setChunk(1, &chunk);
    f.createDataSet("huge", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(1, &dims), props);
  }
  H5Parser parser(sparse);
  DoubleTensor t;
  EXPECT_EQ(errorOf([&] { parser.readData("huge", t); }),
            "Reading HDF5 data failed, dataset huge claims 1073741824 values but the file holds 0 bytes for them");
}

TEST_F(H5ParserTest, LargeGroupsAndLinksAreRead)
{
  // The group tree check walks every group: many children (B-tree nodes above the leaves, several symbol
  // nodes), a soft link, a hard link back to the root (a cycle) and an object header continued in a second
  // chunk (attributes added after the group's creation).
  string wide = dir + "/wide.h5";
  {
    H5::H5File f(wide, H5F_ACC_TRUNC);
    H5::Group layer = f.createGroup("layer");
    for (int i = 0; i < 1500; ++i)
      f.createGroup("layer/g" + to_string(i));
    write(f, "layer/g1499/kernel:0", {2}, vector<double>{4, 5}, H5::PredType::NATIVE_DOUBLE);
    layer.link(H5L_TYPE_SOFT, "/layer/g1499", "soft");
    layer.link(H5L_TYPE_HARD, "/", "root");
    hsize_t one = 1;
    for (int i = 0; i < 20; ++i)
      layer.createAttribute("a" + to_string(i), H5::PredType::NATIVE_DOUBLE, H5::DataSpace(1, &one));
  }
  H5Parser parser(wide);
  DoubleTensor t;
  parser.parseFC("layer/soft", t);
  EXPECT_EQ(t.getFlattened(false), vector<double>({4, 5}));
  parser.parseFC("layer/root/layer/g1499", t);
  EXPECT_EQ(t.getFlattened(false), vector<double>({4, 5}));
}

TEST_F(H5ParserTest, GroupTreeOutsideTheFileIsRefused)
{
  // Forged group trees that made libhdf5 ask for exabytes or copy from a null pointer. The file has a
  // version 0 superblock with 8-byte addresses and groups of the original format.
  string bytes = contentOf(path);
  ASSERT_EQ(bytes[8], 0);
  auto addressAt = [&](size_t pos) {
    uint64_t address = 0;
    memcpy(&address, bytes.data() + pos, sizeof(address));
    return address;
  };
  const uint64_t rootHeap = addressAt(0x58);
  ASSERT_EQ(bytes.substr(rootHeap, 4), "HEAP");
  // A symbol table message (type 0x11, 16 bytes) of a group other than the root: B-tree and heap address.
  size_t table = 0;
  for (size_t pos = bytes.find(string("\x11\0\x10\0", 4)); pos != string::npos && table == 0;
       pos = bytes.find(string("\x11\0\x10\0", 4), pos + 1))
    if (pos + 24 <= bytes.size() && addressAt(pos + 16) != rootHeap && addressAt(pos + 16) < bytes.size() &&
        bytes.substr(addressAt(pos + 16), 4) == "HEAP")
      table = pos + 8;
  ASSERT_NE(table, 0u);

  const uint64_t exabytes = 0x4448890000000058;
  const uint64_t undefined = ~uint64_t(0);
  const struct
  {
    size_t pos;
    uint64_t value;
    string error;
  } cases[] = {
      {rootHeap + 8, exabytes,
       "the local heap at address " + to_string(rootHeap) + " claims " + to_string(exabytes) + " bytes at " +
           to_string(rootHeap + 32) + " but the file holds " + to_string(bytes.size())},
      {table + 8, undefined, "the local heap at address " + to_string(undefined) + " lies outside the file"},
      {table, bytes.size(), "the B-tree node at address " + to_string(bytes.size()) + " lies outside the file"},
  };
  for (const auto& c : cases) {
    string forged = bytes;
    memcpy(forged.data() + c.pos, &c.value, sizeof(c.value));
    const string file = dir + "/forged.h5";
    ofstream(file, ios::binary) << forged;
    EXPECT_EQ(errorOf([&] { H5Parser parser(file); }), "Reading HDF5 from input file failed: " + c.error);
    istringstream in(forged);
    EXPECT_THROW(H5Parser parser(in), runtime_error);
  }

  // The root object header claims every byte after it: the structures it names overlap it.
  const uint64_t rootHeader = addressAt(0x40);
  string forged = bytes;
  const uint32_t rest = static_cast<uint32_t>(bytes.size() - rootHeader - 16);
  memcpy(forged.data() + rootHeader + 8, &rest, sizeof(rest));
  const string file = dir + "/overlapping.h5";
  ofstream(file, ios::binary) << forged;
  EXPECT_NE(errorOf([&] { H5Parser parser(file); }).find("overlaps other structures"), string::npos);
}

TEST_F(H5ParserTest, Streams)
{
  ifstream in(path, ios::binary);
  H5Parser parser(in);
  DoubleTensor t;
  parser.parseFC("dense_1/dense_1", t);
  EXPECT_EQ(t.getShape(), vector<int>({4, 3}));

  istringstream textStream("plain text, not HDF5");
  string msg = errorOf([&] { H5Parser bad(textStream); });
  const string prefix = "Reading HDF5 from input stream failed (loaded from temporary file ";
  ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  string tmp = msg.substr(prefix.size(), msg.size() - prefix.size() - 1);
  EXPECT_EQ(tmp.substr(tmp.size() - 7), "/tmp.h5");
  EXPECT_FALSE(FileUtils::fileExists(tmp));
  EXPECT_FALSE(FileUtils::fileExists(tmp.substr(0, tmp.size() - 7)));
}

} // namespace
