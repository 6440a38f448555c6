#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "hebase/TestUtils.h"

#include "hebase/SimContexts.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/FileUtils.h"
#include "math/CTileTensor.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

namespace {

class EncryptedDataTest : public testing::Test
{
protected:
  shared_ptr<MockupContext> he = sim::mockup(sim::requirement(16));
  TTEncoder enc{*he, NONE};

  EncryptedBatch batch(int numItems)
  {
    EncryptedBatch b(*he);
    for (int i = 0; i < numItems; ++i) {
      auto t = make_shared<CTileTensor>(*he);
      enc.encodeEncrypt(*t, TTShape({4, 4}), counting({3, 5}, 10.0 * i));
      b.addItem(t);
    }
    return b;
  }
};

} // namespace

TEST_F(EncryptedDataTest, SaveLoadInStream)
{
  EncryptedData empty(*he);
  stringstream es;
  empty.save(es);
  EncryptedData emptyBack(*he);
  emptyBack.load(es);
  EXPECT_EQ(emptyBack.getNumBatches(), 0u);

  EncryptedData data(*he);
  data.addBatch(batch(3));
  data.addBatch(batch(1));
  stringstream ss;
  data.save(ss);
  shared_ptr<Saveable> loaded = Saveable::load(*he, ss);
  auto back = dynamic_pointer_cast<EncryptedData>(loaded);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->getNumBatches(), 2u);
  EncryptedBatch first = back->getBatch(0);
  ASSERT_EQ(first.getNumItems(), 3u);
  for (int i = 0; i < 3; ++i)
    expectNear(enc.decryptDecodeDouble(*first.getItem(i)), counting({3, 5}, 10.0 * i));
  EXPECT_THROW(back->getBatch(2), out_of_range);
  EXPECT_THROW(first.getItem(3), out_of_range);

  EncryptedData copy(*back);
  EXPECT_EQ(copy.getNumBatches(), 2u);
  copy.addEncryptedData(data);
  EXPECT_EQ(copy.getNumBatches(), 4u);
  copy.addEncryptedData(copy);
  ASSERT_EQ(copy.getNumBatches(), 8u);
  EXPECT_EQ(copy.getBatch(6).getNumItems(), 3u);
}

TEST_F(EncryptedDataTest, StoredBatchCountMustMatchMetadata)
{
  EncryptedData data(*he);
  data.addBatch(batch(1));
  stringstream ss;
  data.save(ss);
  string bytes = ss.str();
  // The metadata count sits right before the stored batch count; make them disagree.
  EncryptedData probe(*he);
  stringstream header;
  probe.saveHeader(header);
  // After the header, the length of the checked section.
  size_t metadataPos = header.str().size() + 8;
  bytes[metadataPos] = 2;
  stringstream corrupt(hetest::resealed(bytes));
  EncryptedData back(*he);
  EXPECT_THROW(back.load(corrupt), assert_error);
  // The refused object is still the empty one it was: it saves and takes the good bytes.
  EXPECT_EQ(back.getNumBatches(), 0u);
  stringstream again;
  back.save(again);
  stringstream good(ss.str());
  back.load(good);
  EXPECT_EQ(back.getNumBatches(), 1u);
}

TEST_F(EncryptedDataTest, BatchesLiveInStorageBuffers)
{
  string dir = ::testing::TempDir() + "ulvarix_encrypted_data";
  {
    EncryptedData data(*he);
    data.attachOutputStorage(make_shared<FileStorage>(dir, true));
    data.addBatch(batch(2));
    data.addBatch(batch(1));
    EXPECT_EQ(data.getNumBatches(), 2u);
    data.flushToStorage();
    EXPECT_TRUE(FileUtils::fileExists(dir + "/batch-1"));
  }
  EncryptedData in(*he);
  in.attachInputStorage(make_shared<FileStorage>(dir, false));
  ASSERT_EQ(in.getNumBatches(), 2u);
  EncryptedBatch second = in.getBatch(1);
  ASSERT_EQ(second.getNumItems(), 1u);
  expectNear(enc.decryptDecodeDouble(*second.getItem(0)), counting({3, 5}, 0));
  // Adding a storage-backed container reads every batch through its storage, in order.
  EncryptedData other(*he);
  other.addBatch(batch(3));
  other.addEncryptedData(in);
  ASSERT_EQ(other.getNumBatches(), 3u);
  EXPECT_EQ(other.getBatch(1).getNumItems(), 2u);
  EXPECT_EQ(other.getBatch(2).getNumItems(), 1u);
  expectNear(enc.decryptDecodeDouble(*other.getBatch(1).getItem(1)), counting({3, 5}, 10.0));
  // A container writing to a storage cannot read its batches back, which is said rather than adding nothing.
  EncryptedData writing(*he);
  writing.attachOutputStorage(make_shared<FileStorage>(dir + "_out", true));
  writing.addBatch(batch(1));
  EXPECT_THROW(other.addEncryptedData(writing), invalid_argument);
  EXPECT_EQ(other.getNumBatches(), 3u);
  // One reading its batches from a storage takes no more: a batch added in memory could not be read back.
  EXPECT_THROW(in.addBatch(batch(1)), runtime_error);
  EXPECT_THROW(in.addEncryptedData(in), runtime_error);
  EXPECT_THROW(in.addEncryptedData(other), runtime_error);
  ASSERT_EQ(in.getNumBatches(), 2u);
  EXPECT_EQ(in.getBatch(1).getNumItems(), 1u);

  ostringstream out;
  in.debugPrint("data", VERBOSITY_LOW, out);
  EXPECT_EQ(out.str().rfind("data\nBatch #1\n", 0), 0u);
  ostringstream none;
  in.debugPrint("data", VERBOSITY_NONE, none);
  EXPECT_TRUE(none.str().empty());

  // A batch that cannot be read adds none of the batches.
  filesystem::remove(dir + "/batch-1");
  EXPECT_ANY_THROW(other.addEncryptedData(in));
  EXPECT_EQ(other.getNumBatches(), 3u);

  // Metadata followed by bytes it does not hold, sealed again: the attach is refused and the object keeps its
  // count of none, detached.
  const string metadataPath = dir + "/metadata";
  ifstream metadataFile(metadataPath, ios::binary);
  const string metadata((istreambuf_iterator<char>(metadataFile)), istreambuf_iterator<char>());
  metadataFile.close();
  ifstream headerFile(dir + "/header", ios::binary);
  const string seed = SaveableHeader(headerFile).getBytes();
  const string extended = metadata.substr(0, metadata.size() - 4) + string(5, '\x07') + string(4, '\0');
  {
    ofstream out(metadataPath, ios::binary | ios::trunc);
    out << hetest::resealedSection(seed, extended);
  }
  EncryptedData refused(*he);
  EXPECT_ANY_THROW(refused.attachInputStorage(make_shared<FileStorage>(dir, false)));
  EXPECT_EQ(refused.getNumBatches(), 0u);
  EXPECT_FALSE(refused.isInputStorageAttached());
}
