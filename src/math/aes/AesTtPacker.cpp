/*
 * Carries numbers through AES blocks: on the plain side it turns tensor elements into bytes at
 * planned positions, and on the encrypted side it brings the decrypted bits into the tile-tensor
 * layout and forms the numbers there. A location plan links the two sides, so both must derive it
 * from the same sizes, tensor order and number config. getCarriedValue decides what a number
 * becomes on the way, and both the validation and the byte encoding rely on it. Under HE, bits are
 * refreshed if low, permuted one bit position at a time, and only then combined.
 */
#include "math/aes/AesTtPacker.h"

#include <cmath>
#include <charconv>
#include <cstring>
#include <string>
#include <iostream>
#include <map>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/PermutationUtils.h"
#include "math/TTPermutator.h"
#include "math/TensorIterator.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/AesUtils.h"
#include "math/aes/NumbersExtractor.h"
#include "hebase/HeContext.h"

namespace ulvarix {

namespace {

// With 32-bit numbers a 128-bit block holds 4, with 16-bit numbers 8. Every location is computed
// from this count, so it has to be the same when writing and when packing.
size_t numbersPerBlock(const NumberConfig& config)
{
  return AesUtils::numBitsInAesBlock / config.getNumBits();
}

// Called both when planning and when packing, so an unsupported shape is refused on whichever side
// meets it first.
void refuseComplexPacking(const TTShape& shape)
{
  if (shape.getNumComplexPackedDims() > 0)
    throw std::runtime_error("Packing AES into tile-tensors is not supported for complex-packed shapes");
}

// x truncated toward zero, as a 64-bit integer whose low bits are the two's-complement encoding.
int64_t truncated(double x)
{
  // The limit lies just under 2^63 (about 9.223e18), because converting a double outside the
  // int64_t range is undefined behaviour. NaN and infinities are stopped here too.
  if (!std::isfinite(x) || std::fabs(x) >= 9.2e18)
    throw std::invalid_argument("Value cannot be encoded as an integer: " + std::to_string(x));
  // Truncation drops the fraction on either side of zero: -3.7 becomes -3, whose lowest byte is
  // 0xFD.
  return static_cast<int64_t>(std::trunc(x));
}

// The shortest decimal form that reads back as x.
std::string numberText(double x)
{
  char buf[64];
  // to_chars writes no terminating null, so the string is built from the returned end pointer.
  const auto r = std::to_chars(buf, buf + sizeof(buf), x);
  return std::string(buf, r.ptr);
}

// Below 2^33 a binary32 number's exponent is one that its extraction under HE weighs (from 2^-31 up); from 2^33 on
// it would come back as 0.
constexpr int FLOAT32_CARRIED_EXPONENT = 33;

// Little-endian order: 0x01020304 with n = 4 gives 04 03 02 01. n must not exceed 8, since a shift
// by 64 or more is undefined.
std::vector<uint8_t> lowBytes(uint64_t v, size_t n)
{
  std::vector<uint8_t> res(n);
  for (size_t i = 0; i < n; ++i)
    res[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
  return res;
}

// Bits at the bootstrapping minimum are refreshed, as copies, before a mask takes their level, in any
// bootstrapping mode; the others are shared as they are.
AesTtPacker::BitBatches refreshedAtMinimum(const AesTtPacker::BitBatches& batches)
{
  AesTtPacker::BitBatches res;
  for (const auto& bits : batches) {
    // The first tile supplies the context, so a batch cannot be empty.
    always_assert(!bits.empty());
    const int m = bits[0]->getHeContext().getMinChainIndexForBootstrapping();
    bool low = false;
    for (const auto& b : bits)
      low = low || b->getChainIndex() <= m;
    // The choice is made per batch: a single tile at or below the minimum gets the whole batch
    // copied and bootstrapped, which keeps its tiles together. Otherwise only the shared pointers
    // are passed on.
    if (!low) {
      res.push_back(bits);
      continue;
    }
    // Deep copies, because bootstrapping works in place and the caller still holds the original
    // tiles.
    NumbersExtractor::Bits copies;
    for (const auto& b : bits)
      copies.push_back(std::make_shared<CTile>(*b));
    NumbersExtractor::bootstrap(copies, 1);
    res.push_back(std::move(copies));
  }
  return res;
}

} // namespace

// Fills the blocks without gaps, with one counter running on across the tensors. For sizes {3, 2}
// and 32-bit numbers, the first tensor takes positions 0 to 2 of block 0, and the second takes
// position 3 of block 0 and position 0 of block 1.
AesLocationPlan AesTtPacker::getDefaultLocationsForEncryption(const std::vector<int>& sizes,
                                                              const NumberConfig& config)
{
  const size_t v = numbersPerBlock(config);
  AesLocationPlan plan;
  size_t c = 0;
  for (int size : sizes) {
    AesLocations locs;
    for (int j = 0; j < size; ++j, ++c)
      locs.push_back(NumberLocation{c % v, c / v});
    plan.push_back(std::move(locs));
  }
  return plan;
}

// Numbers the elements in the order in which the packing first uses them, item by item and batch
// by batch. An element that no batch uses keeps an empty location, and getBlocksForEncryption then
// leaves it out of the blocks.
AesLocationPlan AesTtPacker::getLocationsForEncryption(const DataPacking& dataPacking, const NumberConfig& config)
{
  dataPacking.validate();
  const size_t v = numbersPerBlock(config);
  AesLocationPlan plan(dataPacking.getNumItems());
  for (size_t i = 0; i < plan.size(); ++i)
    plan[i].resize(dataPacking.getNumSlotsInOrigTensor(i));
  size_t c = 0;
  for (size_t i = 0; i < dataPacking.getNumItems(); ++i)
    for (size_t j = 0; j < dataPacking.getNumBatches(); ++j) {
      const TensorPacking& p = dataPacking.at(i, j);
      refuseComplexPacking(p.shape);
      const int numSlots = p.shape.getNumOriginalSlots();
      for (int k = 0; k < numSlots; ++k) {
        // An empty mapping stands for the identity, here and in pack.
        const int h = p.packedToOrigTensorMapping.empty() ? k : p.packedToOrigTensorMapping.at(k);
        auto& entry = plan[i].at(h);
        // An element packed several times, for example in more than one batch, travels once: later
        // visits keep its first location and do not advance the counter.
        if (!entry.has_value()) {
          entry = NumberLocation{c % v, c / v};
          ++c;
        }
      }
    }
  return plan;
}

// The single place that decides how a number is altered on its way. getBytes encodes the value
// returned here and validateNumbers checks it, so a change of rounding or range here reaches both.
double AesTtPacker::getCarriedValue(double x, const NumberConfig& config)
{
  const int n = config.getNumBits();
  if (config.isFloatingPoint() && n == 32) {
    // The range is tested on the rounded float, not on x: a double just below 2^33 can round up to
    // 2^33 and must then be refused.
    const float f = static_cast<float>(x);
    if (!std::isfinite(x) || !(std::fabs(f) < std::ldexp(1.0, FLOAT32_CARRIED_EXPONENT)))
      throw std::invalid_argument("The number " + numberText(x) +
                                  " cannot travel as a 32-bit floating-point number: its magnitude must stay below "
                                  "2^" + std::to_string(FLOAT32_CARRIED_EXPONENT) +
                                  ", the largest its decryption under HE weighs");
    // Below 2^-31 the decryption under HE gives 0: the number travels as a zero of its sign. Its own exponent
    // would reach the decryption only to come back as 0, or, under 2^-95 (exponent fields below 32), as a wrong
    // number of up to about 1.
    if (std::fabs(f) < std::ldexp(1.0, -31))
      return std::copysign(0.0, f);
    // Widening back to double is exact, so the caller sees the rounding to binary32: 0.1 comes
    // back as about 0.100000001.
    return f;
  }
  if (!config.isInteger() && !config.isFixedPoint())
    throw std::runtime_error("Number config not supported for bytes extraction");
  // The scaled value is what the bytes hold. With 4 fractional bits, 2.7 becomes 43.2, is cut to
  // 43, and returns as 43 / 16 = 2.6875.
  const int f = static_cast<int>(config.getFixedPointFracBits());
  const double t = std::trunc(std::ldexp(x, f));
  // A two's-complement word of n bits; outside it the bytes would wrap and decrypt to another number.
  const double low = config.isSigned() ? -std::ldexp(1.0, n - 1) : 0.0;
  // For n = 8 the range is -128 to 127 signed and 0 to 255 unsigned, in scaled units. It is
  // applied after truncation, so with no fractional bits 127.9 still passes as 127, while 128 is
  // refused.
  const double high = config.isSigned() ? std::ldexp(1.0, n - 1) - 1 : std::ldexp(1.0, n) - 1;
  // NaN compares false with both bounds, so finiteness needs its own test.
  if (!std::isfinite(x) || t < low || t > high)
    throw std::invalid_argument("The number " + numberText(x) + " cannot travel as a " + std::to_string(n) + "-bit " +
                                (config.isSigned() ? "signed " : "unsigned ") +
                                (config.isFixedPoint() ? "fixed-point number of " + std::to_string(f) +
                                                             " fractional bits"
                                                       : std::string("integer")) +
                                ": it must lie from " + numberText(std::ldexp(low, -f)) + " to " +
                                numberText(std::ldexp(high, -f)));
  // Undoes the scaling by a power of two, leaving truncation as the only change to x.
  return std::ldexp(t, -f);
}

// Encodes the carried value rather than x itself, so out-of-range input throws before any byte is
// made.
std::vector<uint8_t> AesTtPacker::getBytes(double x, const NumberConfig& config)
{
  const double carried = getCarriedValue(x, config);
  const int n = config.getNumBits();
  if (config.isFloatingPoint()) {
    // The carried value already is a binary32 value, so this conversion loses nothing.
    const float f = static_cast<float>(carried);
    uint32_t bits = 0;
    // Copies the bit pattern, not the numeric value: 1.0 is 0x3F800000 and leaves as the bytes 00
    // 00 80 3F.
    std::memcpy(&bits, &f, sizeof(bits));
    return lowBytes(bits, 4);
  }
  // The cast to unsigned keeps the two's-complement pattern and lowBytes cuts it to the word size:
  // a scaled value of -1 in 16 bits becomes FF FF. The range check made beforehand ensures that
  // the dropped upper bytes are only sign extension or zeros.
  return lowBytes(static_cast<uint64_t>(truncated(std::ldexp(carried, static_cast<int>(config.getFixedPointFracBits())))),
                  static_cast<size_t>(n / 8));
}

// Stops at the first number that fails, going through the tensors in order.
void AesTtPacker::validateNumbers(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
                                  const NumberConfig& config, const HeContext* he)
{
  // Without a context, -1 switches off the magnitude test and only the layout's own range counts.
  const int integerBits = he != nullptr ? he->getHeConfigRequirement().integerPartPrecision : -1;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const DoubleTensor& t = *tensors[i];
    for (int j = 0; j < t.size(); ++j) {
      const double x = t.data()[j];
      // The magnitude test below uses the carried value, since that is what ends up in the slot.
      // With 10 integer bits and integer numbers, 1023.9 passes as 1023 and 1024 is refused.
      double carried = 0;
      try {
        carried = getCarriedValue(x, config);
      } catch (const std::invalid_argument& e) {
        // Thrown again only to add the position, which getCarriedValue cannot know.
        throw std::invalid_argument(std::string(e.what()) + " (element " + std::to_string(j) + " of input " +
                                    std::to_string(i) + ")");
      }
      // Decrypted, the number stands in a slot of the context: beyond its integer bits it would overflow what
      // the bootstraps and products after the AES decryption hold, and spoil the numbers beside it.
      if (integerBits >= 0 && !(std::fabs(carried) < std::ldexp(1.0, integerBits)))
        throw std::invalid_argument("The number " + numberText(x) + " (element " + std::to_string(j) + " of input " +
                                    std::to_string(i) + ") does not fit the context's " +
                                    std::to_string(integerBits) + " integer bits: its magnitude must stay below 2^" +
                                    std::to_string(integerBits));
    }
  }
}

// Works from the highest block index in use, not from a count of numbers, so gaps in a plan count
// as blocks. A plan without any location still gives 1.
size_t AesTtPacker::getNumRequiredBlocks(const AesLocationPlan& plan)
{
  size_t maxIndex = 0;
  for (const auto& locs : plan)
    for (const auto& l : locs)
      if (l.has_value())
        maxIndex = std::max(maxIndex, l->blockIndex);
  return maxIndex + 1;
}

// Division rounded up: 5 blocks at 4 per batch give (5 + 3) / 4 = 2 batches. blocksPerBatch must
// not be zero.
size_t AesTtPacker::getNumRequiredBatches(const AesLocationPlan& plan, size_t blocksPerBatch)
{
  return (getNumRequiredBlocks(plan) + blocksPerBatch - 1) / blocksPerBatch;
}

AesTtPacker::Blocks AesTtPacker::getBlocksForEncryption(const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
                                                        const AesLocationPlan& plan, const NumberConfig& config)
{
  // Blocks start zero-filled, so positions that no number takes are encrypted as zero bytes.
  Blocks blocks(getNumRequiredBlocks(plan), std::vector<uint8_t>(AesUtils::numBytesInAesBlock, 0));
  const size_t bytesPerNumber = config.getNumBits() / 8;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const DoubleTensor& t = *tensors[i];
    for (int j = 0; j < t.size(); ++j) {
      // The plan must have an entry for every tensor and element; at() throws when it is shorter
      // than the tensors.
      const auto& loc = plan.at(i).at(j);
      if (!loc.has_value())
        continue;
      // Bytes go to consecutive places from the number's offset: with 32-bit numbers, index 2 in
      // the block fills bytes 8 to 11.
      const auto bytes = getBytes(t.data()[j], config);
      for (size_t l = 0; l < bytes.size(); ++l)
        blocks.at(loc->blockIndex).at(loc->indexInBlock * bytesPerNumber + l) = bytes[l];
    }
  }
  return blocks;
}

// Builds one encrypted batch per batch of the packing, with its items in the order of the plan.
void AesTtPacker::pack(EncryptedData& res, const DataPacking& dataPacking, const NumberBatches& batchesOfBlocks,
                       const AesLocationPlan& locations)
{
  dataPacking.validate();
  always_assert(dataPacking.getNumItems() == locations.size());
  always_assert(!batchesOfBlocks.empty());
  always_assert(!batchesOfBlocks.at(0).empty());
  const HeContext& he = batchesOfBlocks[0][0]->getHeContext();
  for (size_t i = 0; i < dataPacking.getNumBatches(); ++i) {
    EncryptedBatch batch(he);
    for (size_t item = 0; item < dataPacking.getNumItems(); ++item) {
      // The plan must have been made for these very tensor sizes; otherwise an element would be
      // looked up at another one's location.
      always_assert(static_cast<size_t>(dataPacking.getNumSlotsInOrigTensor(item)) == locations.at(item).size());
      auto tensor = std::make_shared<CTileTensor>(he);
      pack(*tensor, dataPacking.at(item, i), batchesOfBlocks, locations[item]);
      batch.addItem(tensor);
    }
    res.addBatch(batch);
  }
}

// Slot s of a source tile belongs to block s of its batch, and each tile of a batch holds one
// position within the block. Packing is therefore a permutation from (tile, slot) pairs to the
// positions of the shape, which is written down as a map and handed to TTPermutator.
void AesTtPacker::pack(CTileTensor& res, const TensorPacking& packing, const NumberBatches& batchesOfBlocks,
                       const AesLocations& locations)
{
  const size_t numBatches = batchesOfBlocks.size();
  always_assert(numBatches > 0);
  const size_t numValsPerBlock = batchesOfBlocks[0].size();
  always_assert(numValsPerBlock > 0);
  // Batches of unequal size would break the tile index computed below, which multiplies by a
  // common count.
  for (const auto& batch : batchesOfBlocks)
    always_assert(batch.size() == numValsPerBlock);
  always_assert(batchesOfBlocks[0][0] != nullptr);
  const int numBlocksPerBatch = batchesOfBlocks[0][0]->slotCount();
  packing.validate();
  const TTShape& shape = packing.shape;
  // Source and target tiles must have the same number of slots, as the sources are used directly
  // as the permutation's input.
  always_assert(shape.getNumSlotsInTile() == numBlocksPerBatch);
  refuseComplexPacking(shape);

  // Flattened batch after batch, so the tile for position v of batch b has index b *
  // numValsPerBlock + v.
  std::vector<std::shared_ptr<CTile>> sources;
  for (const auto& batch : batchesOfBlocks)
    for (const auto& tile : batch) {
      always_assert(tile != nullptr);
      sources.push_back(tile);
    }
  std::map<std::vector<int>, FlatIndexDetails> map;
  const size_t p = static_cast<size_t>(numBlocksPerBatch);
  TensorIterator it(shape.getOriginalSizes(false), true);
  do {
    const int pos = it.getPos();
    const int indexInOrigTensor =
        packing.packedToOrigTensorMapping.empty() ? pos : packing.packedToOrigTensorMapping.at(pos);
    // Every position of the packing needs a planned number; an element left without a location
    // cannot be packed.
    always_assert(locations.at(indexInOrigTensor).has_value());
    const NumberLocation& loc = *locations[indexInOrigTensor];
    // With 4 numbers per block and 8192 slots, block 8195 lies in batch 1 at slot 3, so its number
    // at position 2 is read from tile 2 + 1 * 4 = 6, slot 3.
    map[it.getIndices()] = FlatIndexDetails(static_cast<int>(loc.indexInBlock + (loc.blockIndex / p) * numValsPerBlock),
                                            static_cast<int>(loc.blockIndex % p));
  } while (it.next());
  TTPermutator(sources, map, shape, 1.0).getPermutation(res);
}

// Does the refresh before the loops because the overload for one tensor would otherwise repeat the
// same bootstraps for each item and batch.
void AesTtPacker::packBits(EncryptedData& res, const DataPacking& dataPacking, const BitBatches& batchesOfBits,
                           const AesLocationPlan& locations, const NumberConfig& config)
{
  dataPacking.validate();
  always_assert(dataPacking.getNumItems() == locations.size());
  always_assert(!batchesOfBits.empty());
  always_assert(!batchesOfBits.at(0).empty());
  const HeContext& he = batchesOfBits[0][0]->getHeContext();
  // Refreshed once for every tensor packed from them.
  const BitBatches refreshed = refreshedAtMinimum(batchesOfBits);
  for (size_t i = 0; i < dataPacking.getNumBatches(); ++i) {
    EncryptedBatch batch(he);
    for (size_t item = 0; item < dataPacking.getNumItems(); ++item) {
      always_assert(static_cast<size_t>(dataPacking.getNumSlotsInOrigTensor(item)) == locations.at(item).size());
      auto tensor = std::make_shared<CTileTensor>(he);
      packBits(*tensor, dataPacking.at(item, i), refreshed, locations[item], config);
      batch.addItem(tensor);
    }
    res.addBatch(batch);
  }
}

void AesTtPacker::packBits(CTileTensor& res, const TensorPacking& packing, const BitBatches& batchesOfBits,
                           const AesLocations& locations, const NumberConfig& config)
{
  // Moving a slot takes a mask, whose encoding error leaks into every slot of the tile in proportion to the largest
  // value there: moved as numbers, a zero beside 2^18 came back as 7e-7. Bits are at most 1 and are cleaned when
  // combined, so they are moved first and the numbers are formed in place.
  const size_t n = config.getNumBits();
  const size_t perBlock = numbersPerBlock(config);
  always_assert(!batchesOfBits.empty());
  // Each batch must hold the bits of whole blocks: 4 numbers of 32 bits make 128 tiles.
  for (const auto& bits : batchesOfBits)
    always_assert(bits.size() == perBlock * n);
  const BitBatches refreshed = refreshedAtMinimum(batchesOfBits);
  std::vector<CTileTensor> moved;
  // Bit k of every number is packed as if it were a number of its own. All n rounds use the same
  // packing and locations, so the n bits of one number land in the same tile and slot of the n
  // tensors. Bit 3 of the 32-bit number at position 2 comes from tile 2 * 32 + 3 = 67.
  for (size_t k = 0; k < n; ++k) {
    NumberBatches bitK;
    for (const auto& bits : refreshed) {
      bitK.emplace_back();
      for (size_t v = 0; v < perBlock; ++v)
        bitK.back().push_back(bits[v * n + k]);
    }
    moved.emplace_back(bitK[0][0]->getHeContext());
    pack(moved.back(), packing, bitK, locations);
  }
  const int numTiles = moved[0].getNumUsedTiles();
  NumbersExtractor::Bits bits;
  // The tile loop must stay outermost: it puts the n bits of one result tile next to each other,
  // lowest first, the same order in which the bits of a number stand in the input batches.
  for (int t = 0; t < numTiles; ++t)
    for (size_t k = 0; k < n; ++k)
      bits.push_back(std::make_shared<CTile>(moved[k].getTileByFlatIndex(t)));
  const auto numbers = NumbersExtractor::extract(bits, config);
  // One number tile is expected for each group of n bit tiles; any other count would not fit the
  // shape taken from moved[0].
  always_assert(numbers.size() == static_cast<size_t>(numTiles));
  std::vector<CTile> tiles;
  for (const auto& x : numbers)
    tiles.push_back(*x);
  res = CTileTensor::internalCreateFromCTileVector(moved[0].getHeContext(), moved[0].getShape(), tiles);
  res.alignChainIndexes();
}

// Plain-side counterpart of decryptDefaultAesEncryptedBlocksUnderFhe, which rebuilds the same
// default plan from its data packing. Inputs must therefore come in the order of the packing's
// items and with the same sizes. Without a context, neither its suitability nor its integer bits
// are checked.
std::vector<std::vector<uint8_t>>
prepareDefaultPlainBlocksForAesEncryption(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs,
                                          const NumberConfig& config, const HeContext* he)
{
  // Refused before any block is written: every number must come back as it went.
  if (he != nullptr)
    NumbersExtractor::validateContext(*he, config);
  AesTtPacker::validateNumbers(inputs, config, he);
  std::vector<int> sizes;
  for (const auto& t : inputs)
    sizes.push_back(t->size());
  return AesTtPacker::getBlocksForEncryption(inputs, AesTtPacker::getDefaultLocationsForEncryption(sizes, config),
                                             config);
}

void decryptDefaultAesEncryptedBlocksUnderFhe(EncryptedData& res, const std::vector<std::vector<uint8_t>>& encryptedBlocks,
                                              const AesKey& aesKey, const std::vector<uint8_t>& iv,
                                              const NumberConfig& config, const DataPacking& dataPacking)
{
  AesConverter converter(aesKey.getHeContext(), aesKey, VERBOSITY_NONE, std::cout);
  // The numbers are ciphertexts of the key's context: res must be of that context, and able to take them.
  res.getHeContext().requireSameContext(aesKey.getHeContext());
  if (res.isInputStorageAttached())
    throw std::runtime_error("This EncryptedData reads its batches from a storage and cannot take more: add them "
                             "to an EncryptedData that keeps its batches in memory or writes them to a storage");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(encryptedBlocks);
  // Refused before the AES work: the packing must take the numbers of exactly the given blocks (a missing block
  // would be packed as the keystream of its counter), in tiles of the context's slots.
  dataPacking.validate();
  // Rebuilt from the packing alone, so the blocks must have been filled by the default arrangement
  // with this config.
  const auto plan = AesTtPacker::getDefaultLocationsForEncryption(dataPacking.getNumSlotsInOrigTensors(), config);
  size_t numNumbers = 0;
  for (int n : dataPacking.getNumSlotsInOrigTensors())
    numNumbers += static_cast<size_t>(n);
  // Ten 32-bit numbers need 3 blocks; both fewer and more than that are refused.
  const size_t needed = AesTtPacker::getNumRequiredBlocks(plan);
  if (encryptedBlocks.size() != needed)
    throw std::invalid_argument("The data packing takes " + std::to_string(numNumbers) + " numbers, which the " +
                                "default arrangement puts in " + std::to_string(needed) + " AES blocks, and " +
                                std::to_string(encryptedBlocks.size()) + " blocks were given");
  const int slots = aesKey.getHeContext().slotCount();
  for (size_t i = 0; i < dataPacking.getNumItems(); ++i)
    for (size_t j = 0; j < dataPacking.getNumBatches(); ++j)
      if (dataPacking.at(i, j).shape.getNumSlotsInTile() != slots)
        throw std::invalid_argument("The data packing's tiles of " +
                                    std::to_string(dataPacking.at(i, j).shape.getNumSlotsInTile()) +
                                    " slots differ from the AES key's context of " + std::to_string(slots) +
                                    " slots");
  NumbersExtractor::validateContext(aesKey.getHeContext(), config);
  const auto bits = converter.decryptAesCtrBits(iv, encryptedBlocks);
  // Packed aside and appended at the end, so that a failure leaves res as it was.
  EncryptedData packed(res.getHeContext());
  AesTtPacker::packBits(packed, dataPacking, bits, plan, config);
  // Reached only once every batch has been packed.
  for (size_t b = 0; b < packed.getNumBatches(); ++b)
    res.addBatch(packed.getBatch(b));
}

} // namespace ulvarix
