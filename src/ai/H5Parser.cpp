#include "ai/H5Parser.h"

#include <H5Cpp.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "ai/Hdf5GroupTreeCheck.h"
#include "hebase/utils/FileUtils.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

// Refuses a group tree that libhdf5 would follow outside the file, then checks the library against the
// headers this file was compiled with (a mismatch aborts inside HDF5).
unique_ptr<H5::H5File> openReadOnly(const string& path)
{
  checkHdf5GroupTree(path);
  H5check();
  H5open();
  // A refused file's reason goes into the exception, not to standard error.
  H5::Exception::dontPrint();
  auto file = make_unique<H5::H5File>();
  file->openFile(path, H5F_ACC_RDONLY, H5::FileAccPropList::DEFAULT);
  return file;
}

} // namespace

H5Parser::H5Parser(const string& fileName)
{
  {
    // Only checks that the file can be read, with the library's own message otherwise.
    ifstream check = FileUtils::openIfstream(fileName, ios::binary, ios::badbit | ios::failbit);
  }
  const string prefix = "Reading HDF5 from input file failed";
  try {
    file = openReadOnly(fileName);
  } catch (const exception& e) {
    throw runtime_error(prefix + ": " + e.what());
  } catch (...) {
    throw runtime_error(prefix + ": unknown exception");
  }
}

H5Parser::H5Parser(istream& stream)
{
  const string dir = FileUtils::createUniqueTempDir();
  const string path = dir + "/tmp.h5";
  string failure;
  try {
    {
      ofstream out = FileUtils::openOfstream(path, ios::binary, ios::badbit | ios::failbit);
      out << stream.rdbuf();
    }
    try {
      file = openReadOnly(path);
    } catch (const exception& e) {
      failure = string("Reading HDF5 from input stream failed: ") + e.what() + " (loaded from temporary file " + path +
                ")";
    } catch (...) {
      failure = "Reading HDF5 from input stream failed (loaded from temporary file " + path + ")";
    }
  } catch (...) {
    FileUtils::removeDir(dir);
    throw;
  }
  // The open handle keeps the data readable after the file is removed.
  FileUtils::removeDir(dir);
  if (!failure.empty())
    throw runtime_error(failure);
}

H5Parser::~H5Parser()
{
  try {
    if (file)
      file->close();
  } catch (...) {
    // A destructor must not throw; the library releases the handle at exit anyway.
  }
}

bool H5Parser::objectExists(const string& path) const
{
  H5::Exception::dontPrint();
  try {
    H5O_info_t info;
    file->getObjinfo(path, info);
    return true;
  } catch (const H5::Exception&) {
    return false;
  }
}

void H5Parser::readData(const string& path, DoubleTensor& out) const
{
  H5::Exception::dontPrint();
  if (!objectExists(path))
    throw invalid_argument("Reading HDF5 data failed, missing object under path: " + path);
  // The HDF5 library's exceptions are not std::exception: callers get a runtime_error.
  try {
    readDataset(path, out);
  } catch (const H5::Exception& e) {
    throw runtime_error("Reading HDF5 data failed under path " + path + ": " + e.getDetailMsg());
  }
}

void H5Parser::readDataset(const string& path, DoubleTensor& out) const
{
  H5::DataSet dataset = file->openDataSet(path, H5::DSetAccPropList::DEFAULT);
  H5::DataType type = dataset.getDataType();
  H5T_class_t typeClass = type.getClass();
  if (typeClass != H5T_INTEGER && typeClass != H5T_FLOAT)
    throw runtime_error("Reading HDF5 data failed, unsupported data type: " + to_string(static_cast<int>(typeClass)) +
                        ". Expecting H5T_INTEGER (" + to_string(static_cast<int>(H5T_INTEGER)) + ") or H5T_FLOAT (" +
                        to_string(static_cast<int>(H5T_FLOAT)) + ")");
  // No integer or float type is wider than 16 bytes: a forged width would size the library's conversion buffers.
  if (type.getSize() == 0 || type.getSize() > 16)
    throw runtime_error("Reading HDF5 data failed, unsupported data type size: " + to_string(type.getSize()));
  H5::DataSpace space = dataset.getSpace();
  int rank = space.getSimpleExtentNdims();
  vector<hsize_t> extents(rank);
  if (rank > 0)
    space.getSimpleExtentDims(extents.data());
  vector<int> shape;
  for (hsize_t e : extents) {
    if (e > static_cast<hsize_t>(numeric_limits<int>::max()))
      throw runtime_error("Reading HDF5 data failed, dataset dimension too large: " + to_string(e));
    shape.push_back(static_cast<int>(e));
  }
  // A scalar reads as a 1 x 1 tensor, as a one-element vector does.
  if (rank == 0)
    shape = {1, 1};
  else if (rank == 1)
    shape.push_back(1);
  // The sizes are read from the file: its values must fit in the bytes the file holds for them (compressed at
  // most 1024 to 1) before anything is allocated for them.
  const hsize_t points = space.getSimpleExtentNpoints();
  const hsize_t stored = min<hsize_t>(dataset.getStorageSize(), file->getFileSize());
  const hsize_t elementSize = max<size_t>(type.getSize(), 1);
  if (points > 0 && points / 1024 >= stored / elementSize + 1)
    throw runtime_error("Reading HDF5 data failed, dataset " + path + " claims " + to_string(points) +
                        " values but the file holds " + to_string(stored) + " bytes for them");
  // Compact and contiguous datasets are copied straight from the object header or the file: their storage must
  // hold every value (and a contiguous one lie inside the file), or the library copies from memory it lacks.
  const H5D_layout_t layout = dataset.getCreatePlist().getLayout();
  if (points > 0 && (layout == H5D_COMPACT || layout == H5D_CONTIGUOUS)) {
    const hsize_t storage = dataset.getStorageSize();
    bool inside = storage / elementSize >= points;
    if (layout == H5D_CONTIGUOUS) {
      const haddr_t offset = H5Dget_offset(dataset.getId());
      const hsize_t fileSize = file->getFileSize();
      inside = inside && offset != HADDR_UNDEF && offset <= fileSize && storage <= fileSize - offset;
    }
    if (!inside)
      throw runtime_error("Reading HDF5 data failed, dataset " + path + " lacks the storage of its values");
  }
  vector<double> values(points);
  if (!values.empty())
    dataset.read(values.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL, H5::DataSpace::ALL,
                 H5::DSetMemXferPropList::DEFAULT);
  out.reshape(shape, true, true);
  out.init(values, false);
}

void H5Parser::parseFC(const string& path, DoubleTensor& out) const { readData(path + "/kernel:0", out); }

void H5Parser::parseFilters(const string& path, DoubleTensor& out) const { readData(path + "/kernel:0", out); }

void H5Parser::parseBias(const string& path, DoubleTensor& out) const { readData(path + "/bias:0", out); }

} // namespace ulvarix
