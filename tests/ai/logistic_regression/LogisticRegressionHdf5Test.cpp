/*
 * Covers loading a logistic regression from HDF5 and the refusal of datasets with wrong shapes.
 * Each case writes a small temporary file with a "weights" and a "bias" dataset, loads it by path
 * or stream, and checks either the resulting tensors or the exact error text.
 */
#include <gtest/gtest.h>

#include <H5Cpp.h>

#include <fstream>
#include <memory>

#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "hebase/utils/FileUtils.h"

using namespace std;
using namespace ulvarix;

namespace {

// The file is closed when f goes out of scope on return, so callers receive a path to a finished
// file. The product of each dims must equal the number of values passed, because the write reads
// as many doubles as the data space holds.
string writeModel(const vector<hsize_t>& weightDims, const vector<double>& w, const vector<hsize_t>& biasDims,
                  const vector<double>& b)
{
  string path = FileUtils::createUniqueTempDir() + "/lr.h5";
  H5::H5File f(path, H5F_ACC_TRUNC);
  auto write = [&](const string& name, const vector<hsize_t>& dims, const vector<double>& vals) {
    H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
    H5::DataSet ds = f.createDataSet(name, H5::PredType::NATIVE_DOUBLE, space);
    ds.write(vals.data(), H5::PredType::NATIVE_DOUBLE);
  };
  write("weights", weightDims, w);
  write("bias", biasDims, b);
  return path;
}

string message(const function<void()>& f)
{
  try {
    f();
  } catch (const exception& e) {
    return e.what();
  }
  // This text matches none of the expected messages, so a load that wrongly succeeds fails the
  // comparison.
  return "no exception";
}

} // namespace

TEST(LogisticRegressionHdf5Test, LoadsFromFileAndStream)
{
  // Weights stored as {1, 3} come back as {3, 1, 1}, with the features moved to the first
  // dimension.
  string path = writeModel({1, 3}, {1, -2, 4}, {1, 1}, {0.5});
  LogisticRegressionPlain fromFile;
  fromFile.initFromFiles(PlainModelHyperParams(), {path});
  EXPECT_EQ(fromFile.getWeights().getShape(), vector<int>({3, 1, 1}));
  EXPECT_EQ(fromFile.getWeights().getFlattened(true), vector<double>({1, -2, 4}));
  EXPECT_EQ(fromFile.getBias().at(0, 0, 0), 0.5);

  // HDF5 is a binary format, so the stream must not translate line endings.
  auto stream = make_shared<ifstream>(path, ios::binary);
  LogisticRegressionPlain fromStream;
  fromStream.init(PlainModelHyperParams(), {stream}, {"model.h5"});
  EXPECT_EQ(fromStream.getNumFeatures(), 3);
}

TEST(LogisticRegressionHdf5Test, RefusesBadShapes)
{
  LogisticRegressionPlain a;
  EXPECT_EQ(message([&] { a.initFromFiles(PlainModelHyperParams(), {writeModel({4, 1}, {1, 2, 3, 4}, {1, 1}, {0})}); }),
            "Weights should have dimensions of (1, n)");
  LogisticRegressionPlain b;
  EXPECT_EQ(message([&] { b.initFromFiles(PlainModelHyperParams(), {writeModel({1, 2}, {1, 2}, {1, 2}, {0, 0})}); }),
            "Bias should have dimensions of (1, 1)");
  PlainModelHyperParams five;
  five.numberOfFeatures = 5;
  LogisticRegressionPlain c;
  // Both shapes are valid here, which leaves the clash between 2 and 5 features as the reason to
  // refuse.
  EXPECT_EQ(message([&] { c.initFromFiles(five, {writeModel({1, 2}, {1, 2}, {1, 1}, {0})}); }),
            "Value loaded from hdf5 file, 2 contradicts previous setting of 5");
}
