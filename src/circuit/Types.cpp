/*
 * Holds, shrinks, hashes and saves the clear values of a plaintext. Values arrive as complex
 * numbers; compress drops imaginary parts that are all zero and may then pack a repeating layout,
 * so the type moves from complex to double to packed. The type decides which vector the other
 * methods read, so type and vectors must change together. Signatures and comparisons work on the
 * stored layout without unpacking it.
 */
#include "circuit/Types.h"

#include <cmath>
#include <cstring>
#include <iostream>

#include "hebase/impl/TimerSection.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableRegistration.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

const bool registered = registerSaveableClassNoContext<LeveledRawValues>("LeveledRawValues");

constexpr uint64_t HASH_PRIME = 0x0D25479A78E6A9D7ULL;
constexpr int32_t MAX_VALUES = 100000;

uint64_t bitsOf(double v)
{
  uint64_t b;
  memcpy(&b, &v, sizeof(b));
  return b;
}

} // namespace

LeveledRawValues::LeveledRawValues(const vector<complex<double>>& values, int chainIndex)
    : complexVals(values), ci(chainIndex)
{
  TimerSection timer("LeveledRawValues::LeveledRawValues");
}

void LeveledRawValues::compress()
{
  if (type == COMPLEX_VALUES) {
    // One nonzero or NaN imaginary part keeps the whole set complex. An empty set passes the test
    // and becomes DOUBLE_VALUES.
    for (const complex<double>& v : complexVals)
      if (!(v.imag() == 0))
        return;
    doubleVals.reserve(doubleVals.size() + complexVals.size());
    for (const complex<double>& v : complexVals)
      doubleVals.push_back(v.real());
    vector<complex<double>>().swap(complexVals);
    type = DOUBLE_VALUES;
  }
  if (type == DOUBLE_VALUES && ulvarixInternalFlags().leveledRawValuesSimpleDupCompression)
    pack8dup64();
}

void LeveledRawValues::pack8dup64()
{
  TimerSection timer("LeveledRawValues::pack8dup64");
  if (type != DOUBLE_VALUES || doubleVals.size() != static_cast<size_t>(FULL_SIZE))
    return;
  // The 32768 values form 64 blocks of 512, and each block must repeat its first 8 values 64
  // times. Comparing each value with the one 8 places on proves it: in block 1, value 514 must
  // equal 522, 522 must equal 530, and so on up to 1018. A NaN equals nothing and so prevents
  // packing.
  const int blockSize = NUM_SEQUENCES * SEQ_SIZE;
  for (int s = 0; s < NUM_SEQUENCES; ++s)
    for (int k = 0; k < blockSize - SEQ_SIZE; ++k)
      if (!(doubleVals[blockSize * s + k + SEQ_SIZE] == doubleVals[blockSize * s + k]))
        return;
  vector<double> packed(NUM_SEQUENCES * SEQ_SIZE);
  // Keeps the first 8 values of each block, 512 in all: value 514 moves to 8 * 1 + 2 = 10.
  for (int s = 0; s < NUM_SEQUENCES; ++s)
    for (int t = 0; t < SEQ_SIZE; ++t)
      packed[SEQ_SIZE * s + t] = doubleVals[blockSize * s + t];
  doubleVals.swap(packed);
  type = PACKED_DOUBLE_VALUES;
}

vector<double> LeveledRawValues::unpack8dup64() const
{
  TimerSection timer("LeveledRawValues::unpack8dup64");
  always_assert(doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE);
  vector<double> res;
  res.reserve(FULL_SIZE);
  // Reverses the packing: packed value 10 goes back to 514, 522 and so on up to 1018.
  for (int s = 0; s < NUM_SEQUENCES; ++s)
    for (int r = 0; r < NUM_SEQUENCES; ++r)
      for (int t = 0; t < SEQ_SIZE; ++t)
        res.push_back(doubleVals[SEQ_SIZE * s + t]);
  always_assert(res.size() == 32768);
  return res;
}

void LeveledRawValues::updateHash(uint64_t& state, double value)
{
  // Unsigned products and sums wrap modulo 2^64, which is well defined, so the result is
  // repeatable. The new state is the bit pattern of the remainder as a double, so the low bits of
  // a large remainder are rounded away. The value enters by its bits: 0.0 and -0.0 feed in
  // different numbers.
  uint64_t t = (state * 13) % HASH_PRIME;
  uint64_t r = (t + bitsOf(value)) % HASH_PRIME;
  state = r == 0 ? 0 : bitsOf(static_cast<double>(r));
}

uint64_t LeveledRawValues::getSignature(const vector<double>& vals)
{
  uint64_t h = 17;
  updateHash(h, static_cast<double>(vals.size()));
  for (double v : vals)
    updateHash(h, v);
  return h;
}

uint64_t LeveledRawValues::getSignature(const vector<complex<double>>& vals)
{
  uint64_t h = 17;
  updateHash(h, static_cast<double>(vals.size()));
  for (const complex<double>& v : vals) {
    updateHash(h, v.real());
    updateHash(h, v.imag());
  }
  return h;
}

uint64_t LeveledRawValues::getSignature() const
{
  // A packed set contributes 512 doubles, not 32768, so signatures are comparable between sets
  // that were compressed alike.
  uint64_t h = type != COMPLEX_VALUES ? getSignature(doubleVals) : getSignature(complexVals);
  updateHash(h, static_cast<double>(ci));
  return h;
}

bool LeveledRawValues::equals(const LeveledRawValues& other) const
{
  if (ci != other.ci)
    return false;
  if (type != COMPLEX_VALUES)
    return doubleVals == other.doubleVals;
  return complexVals == other.complexVals;
}

void LeveledRawValues::print(ostream& os) const
{
  ios_base::fmtflags flags = os.flags();
  os << dec;
  os.precision(16);
  os << " CI=" << ci << " (";
  bool first = true;
  auto put = [&](const complex<double>& v) {
    if (!first)
      os << ", ";
    first = false;
    os << v;
  };
  // Real layouts are printed as complex numbers with a zero imaginary part, and a packed one in
  // full, so the text keeps one form whatever the compression.
  if (type == COMPLEX_VALUES)
    for (const auto& v : complexVals)
      put(v);
  else if (type == DOUBLE_VALUES)
    for (double v : doubleVals)
      put(complex<double>(v, 0));
  else
    for (double v : unpack8dup64())
      put(complex<double>(v, 0));
  os << ")";
  os.flags(flags);
}

void LeveledRawValues::debugPrint(const string& title, Verbosity verbosity, ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << " ";
  out << "LeveledRawValues: ci=" << ci << " type=" << type << " numVals=" << complexVals.size() << " complex, "
      << doubleVals.size() << " doubles." << endl;
  out << "complexArray=" << vectorToString<complex<double>>(complexVals) << endl;
  out << "doubleArray=" << vectorToString<double>(doubleVals) << endl;
}

void LeveledRawValues::saveImpl(ostream& out) const
{
  // The type goes first because loadImpl needs it to know which vector follows.
  BinIoUtils::writeInt32(out, type);
  if (type != COMPLEX_VALUES)
    BinIoUtils::writeDoubleVector(out, doubleVals);
  else
    BinIoUtils::writeComplexVector(out, complexVals);
  BinIoUtils::writeInt32(out, ci);
}

void LeveledRawValues::loadImpl(istream& in)
{
  // Read into locals first: a refused load leaves these values as they were.
  const int32_t loadedType = BinIoUtils::readInt32(in);
  vector<double> doubles;
  vector<complex<double>> complexes;
  if (loadedType != COMPLEX_VALUES)
    doubles = BinIoUtils::readDoubleVector(in, MAX_VALUES);
  else
    complexes = BinIoUtils::readComplexVector(in, MAX_VALUES);
  const int32_t loadedCi = BinIoUtils::readInt32(in);
  requireContentReadWhole(in);
  type = loadedType;
  doubleVals = std::move(doubles);
  complexVals = std::move(complexes);
  ci = loadedCi;
}

} // namespace circuit
} // namespace ulvarix
