/*
 * Checks that encrypted data saved to a stream, a file or a directory storage loads back with the
 * same values, and that a stream holding another class is refused. The fixture makes small data
 * sets that differ in their first value, so reading that one value back tells which set was
 * loaded.
 */
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "hebase/SimContexts.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/FileStorage.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/TTEncoder.h"
#include "math/aes/LoadEncryptedData.h"

using namespace ulvarix;

namespace {

class LoadEncryptedDataTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = sim::mockup(sim::requirement(4));

  // Builds one batch with one 2 x 2 tile tensor, which fills the context's 4 slots with value,
  // value + 1, value + 2 and value + 3.
  EncryptedData data(double value)
  {
    EncryptedData d(*he);
    EncryptedBatch b(*he);
    auto t = std::make_shared<CTileTensor>(*he);
    DoubleTensor v(std::vector<int>{2, 2});
    for (int i = 0; i < 4; ++i)
      v.data()[i] = value + i;
    TTEncoder(*he).encodeEncrypt(*t, TTShape({2, 2}), v);
    b.addItem(t);
    d.addBatch(b);
    return d;
  }

  double first(const EncryptedData& d)
  {
    return TTEncoder(*he).decryptDecodeDouble(*d.getBatch(0).getItem(0)).data()[0];
  }
};

} // namespace

TEST_F(LoadEncryptedDataTest, StreamFileAndStorage)
{
  std::stringstream ss;
  // Two objects are written back to back. The second load works only if the first one consumes
  // exactly its own bytes.
  data(1).save(ss);
  data(5).save(ss);
  auto a = loadEncryptedData(*he, ss);
  auto b = loadEncryptedData(*he, ss);
  EXPECT_DOUBLE_EQ(first(*a), 1);
  EXPECT_DOUBLE_EQ(first(*b), 5);

  const std::string file = ::testing::TempDir() + "ulvarix_aes_encrypted_data.bin";
  data(3).saveToFile(file);
  EXPECT_DOUBLE_EQ(first(*loadEncryptedDataFromFile(*he, file)), 3);

  const std::string dir = ::testing::TempDir() + "ulvarix_aes_encrypted_data_dir";
  {
    // The writer lives in its own scope, so it has flushed and been destroyed before the directory
    // is opened again for loading.
    EncryptedData out(*he);
    out.attachOutputStorage(std::make_shared<FileStorage>(dir, true));
    out.addBatch(data(9).getBatch(0));
    out.flushToStorage();
  }
  auto lazy = loadEncryptedData(*he, std::make_shared<FileStorage>(dir, false));
  ASSERT_EQ(lazy->getNumBatches(), 1u);
  EXPECT_DOUBLE_EQ(first(*lazy), 9);
}

TEST_F(LoadEncryptedDataTest, RefusesOtherClasses)
{
  // A saved tile is a well-formed object of the wrong type, so the refusal must name the class it
  // found.
  CTile c(*he);
  Encoder(*he).encodeEncrypt(c, 1);
  std::stringstream ss;
  c.save(ss);
  try {
    loadEncryptedData(*he, ss);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Expected input to contain an object of type EncryptedData. Instead found CTile");
  }
}
