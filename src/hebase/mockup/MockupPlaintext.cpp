/*
 * Stores, copies and serializes the clear values of a mockup plaintext. The saved form is the
 * tracking part followed by scale, count and values, and load must read them in that same order.
 * Loading and changing the chain index both report the values to the context, since the index they
 * are seen at may be new.
 */
#include "hebase/mockup/MockupPlaintext.h"

#include <stdexcept>
#include <string>

#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace ulvarix {

namespace mockup_io {

// Bounds what a saved body may claim before anything is allocated.
constexpr uint64_t MAX_SAVED_VALUES = 100000;

// Gives the bytes written as the distance the stream position moved, so the stream has to support
// tellp.
std::streamoff saveValues(std::ostream& out, double scale, const std::vector<std::complex<long double>>& vals)
{
  std::streampos start = out.tellp();
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeSizeT(out, vals.size());
  for (const auto& v : vals) {
    BinIoUtils::writeLongDouble(out, v.real());
    BinIoUtils::writeLongDouble(out, v.imag());
  }
  return out.tellp() - start;
}

// Reads everything into locals and assigns at the end, so a read that throws leaves the caller's
// scale and values as they were.
void loadValues(std::istream& in, double& scale, std::vector<std::complex<long double>>& vals)
{
  double loadedScale = BinIoUtils::readDouble(in);
  uint64_t n = BinIoUtils::readSizeTChecked(in, MAX_SAVED_VALUES);
  // Two stored doubles a value.
  BinIoUtils::checkCountFitsInput(in, static_cast<int64_t>(n), 16);
  std::vector<std::complex<long double>> loaded(n);
  for (auto& v : loaded) {
    long double re = BinIoUtils::readLongDouble(in);
    long double im = BinIoUtils::readLongDouble(in);
    v = std::complex<long double>(re, im);
  }
  scale = loadedScale;
  vals = std::move(loaded);
}

} // namespace mockup_io

MockupPlaintext::MockupPlaintext(const MockupContext& context) : TrackingPlaintext(context), mockupContext(context)
{}

// The copy refers to the same context as the original.
std::shared_ptr<AbstractPlaintext> MockupPlaintext::doClone() const
{
  return std::make_shared<MockupPlaintext>(*this);
}

std::streamoff MockupPlaintext::save(std::ostream& stream) const
{
  std::streamoff res = TrackingPlaintext::save(stream);
  return res + mockup_io::saveValues(stream, scale, rawVals);
}

std::streamoff MockupPlaintext::load(std::istream& stream)
{
  std::streampos start = stream.tellg();
  // The base load can replace the chain index before the values are read. If reading them fails,
  // the old index is put back so that it still matches the old values.
  int previousChainIndex = chainIndex;
  TrackingPlaintext::load(stream);
  try {
    mockup_io::loadValues(stream, scale, rawVals);
  } catch (...) {
    chainIndex = previousChainIndex;
    throw;
  }
  mockupContext.updateSeenValues(rawVals, getChainIndex());
  return stream.tellg() - start;
}

// Does nothing when the context has no explicit chain indices. Otherwise the range is checked
// before anything changes: with a top index of 5, 0 to 5 are accepted and 6 throws, leaving the
// plaintext untouched.
void MockupPlaintext::setChainIndex(int ci)
{
  if (!mockupContext.getTraits().supports_explicit_chain_indices)
    return;
  int top = mockupContext.getTopChainIndex();
  if (ci < 0 || ci > top)
    throw std::invalid_argument("Given chain index is out of range. Given chain index: " + std::to_string(ci) +
                                ", allowed range: [0, " + std::to_string(top) + "]");
  chainIndex = ci;
  mockupContext.updateSeenValues(rawVals, ci);
  mockupContext.addChainIndex(ci);
}

} // namespace ulvarix
