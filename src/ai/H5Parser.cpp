#include "ai/H5Parser.h"

#include <H5Cpp.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "hebase/utils/FileUtils.h"
#include "math/DoubleTensor.h"

using namespace std;

namespace ulvarix {

namespace {

// The little-endian integer of size bytes at pos in bytes.
uint64_t littleEndianAt(const string& bytes, size_t pos, size_t size)
{
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;)
    value = (value << 8) | static_cast<uint8_t>(bytes[pos + i]);
  return value;
}

// libhdf5 allocates a group's local heap as large as the heap claims before comparing the claim with the
// file: a forged size asks for exabytes (an abort where the allocator does not return null). The root
// group's heap, which the superblock names, is checked here before libhdf5 reads anything. Whatever this
// cannot read (later superblock versions, unusual address sizes) is left to libhdf5, which also refuses a
// file shorter than the end its superblock names.
void checkRootGroupHeap(const string& path)
{
  ifstream in(path, ios::binary);
  in.seekg(0, ios::end);
  const uint64_t fileSize = static_cast<uint64_t>(in.tellg());
  auto readAt = [&](uint64_t pos, size_t n) {
    string bytes(n, '\0');
    in.clear();
    in.seekg(static_cast<streamoff>(pos));
    in.read(bytes.data(), static_cast<streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n ? bytes : string();
  };
  // The superblock lies at 0, 512, 1024, 2048...
  static const string signature("\x89HDF\r\n\x1a\n", 8);
  uint64_t base = 0;
  while (readAt(base, signature.size()) != signature) {
    base = base == 0 ? 512 : 2 * base;
    if (base >= fileSize)
      return;
  }
  const string head = readAt(base, 16);
  if (head.empty() || static_cast<uint8_t>(head[8]) > 1)
    return;
  const size_t offsetSize = static_cast<uint8_t>(head[13]);
  const size_t lengthSize = static_cast<uint8_t>(head[14]);
  if ((offsetSize != 4 && offsetSize != 8) || (lengthSize != 4 && lengthSize != 8))
    return;
  // Version 0 and 1: base, free-space, end-of-file and driver addresses, then the root group's symbol table
  // entry: name offset, object header address, cache type, reserved word, and (cache type 1) its B-tree and
  // heap addresses.
  const uint64_t addresses = base + (head[8] == 0 ? 24 : 28);
  const string sb = readAt(addresses, 6 * offsetSize + 8 + 2 * offsetSize);
  if (sb.empty())
    return;
  const uint64_t undefined = offsetSize == 8 ? numeric_limits<uint64_t>::max() : 0xffffffffu;
  const uint64_t baseAddress = littleEndianAt(sb, 0, offsetSize);
  const uint64_t endOfFile = littleEndianAt(sb, 2 * offsetSize, offsetSize);
  const uint32_t cacheType = static_cast<uint32_t>(littleEndianAt(sb, 6 * offsetSize, 4));
  const uint64_t heapAddress = littleEndianAt(sb, 6 * offsetSize + 8 + offsetSize, offsetSize);
  if (cacheType != 1 || baseAddress > fileSize || heapAddress == undefined)
    return;
  // Addresses count from the base address; the file holds at most limit bytes of that space.
  const uint64_t limit = min(endOfFile, fileSize - baseAddress);
  if (heapAddress >= limit)
    return;
  const string heap = readAt(baseAddress + heapAddress, 8 + 2 * lengthSize + offsetSize);
  if (heap.empty() || heap.compare(0, 4, "HEAP") != 0)
    return;
  const uint64_t dataSize = littleEndianAt(heap, 8, lengthSize);
  const uint64_t dataAddress = littleEndianAt(heap, 8 + 2 * lengthSize, offsetSize);
  if (dataSize > limit || dataAddress > limit - dataSize)
    throw runtime_error("the root group's heap claims " + to_string(dataSize) + " bytes at " +
                        to_string(dataAddress) + " but the file holds " + to_string(limit));
}

// Checks the library against the headers this file was compiled with; a mismatch aborts inside HDF5.
unique_ptr<H5::H5File> openReadOnly(const string& path)
{
  checkRootGroupHeap(path);
  H5check();
  H5open();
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
