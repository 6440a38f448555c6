#include "hebase/mockup/EmptyEncoder.h"

#include <algorithm>

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyContext.h"

namespace ulvarix {

EmptyEncoder::EmptyEncoder(const EmptyContext& context) : context(context) {}

const HeContext& EmptyEncoder::getHeContext() const { return context; }

void EmptyEncoder::encodeAt(AbstractPlaintext& res, int chainIndex, RunStats::OperationType type) const
{
  context.increaseOpCounter(type, chainIndex, defaultDeviceType, 1);
  res.setChainIndex(chainIndex);
  res.toDevice(defaultDeviceType, defaultDeviceId);
}

// One real number in every slot, as the real back end encodes it: without the transform.
void EmptyEncoder::encode(AbstractPlaintext& res, int, int chainIndex) const
{
  encodeAt(res, chainIndex, RunStats::ENCODE_SCALAR);
}

void EmptyEncoder::encode(AbstractPlaintext& res, double, int chainIndex) const
{
  encodeAt(res, chainIndex, RunStats::ENCODE_SCALAR);
}

void EmptyEncoder::encode(AbstractPlaintext& res, const std::vector<double>&, int chainIndex) const
{
  encodeAt(res, chainIndex);
}

void EmptyEncoder::encode(AbstractPlaintext& res, const std::vector<std::complex<double>>&, int chainIndex) const
{
  encodeAt(res, chainIndex);
}

std::vector<double> EmptyEncoder::decodeDouble(const AbstractPlaintext& src) const
{
  context.increaseOpCounter(RunStats::DECODE_DOUBLE, src.getChainIndex(), src.getCurrentDevice().first, 1);
  return std::vector<double>(context.slotCount(), 0.0);
}

std::vector<std::complex<double>> EmptyEncoder::decodeComplex(const AbstractPlaintext& src) const
{
  context.increaseOpCounter(RunStats::DECODE_DOUBLE, src.getChainIndex(), src.getCurrentDevice().first, 1);
  return std::vector<std::complex<double>>(context.slotCount(), 0.0);
}

void EmptyEncoder::encrypt(AbstractCiphertext& dst, const AbstractPlaintext& src) const
{
  // Encryption runs at the key level, then drops primes: it costs what encrypting a chain ending at the
  // input's chain index does. A bootstrappable chain's inputs, encrypted low to be bootstrapped first, still
  // cost the encryption of the whole chain.
  int pricedAt = src.getChainIndex();
  if (context.getBootstrappable())
    pricedAt = std::max(pricedAt, context.getTopChainIndex());
  context.increaseOpCounter(RunStats::ENCRYPT, pricedAt, src.getCurrentDevice().first, 1);
  // An encryption replaces the ciphertext: nothing is lowered.
  dynamic_cast<EmptyCiphertext&>(dst).moveToChainIndex(src.getChainIndex());
  std::pair<DeviceType, int> dev = src.getCurrentDevice();
  dst.toDevice(dev.first, dev.second);
}

void EmptyEncoder::decrypt(AbstractPlaintext& dst, const AbstractCiphertext& src) const
{
  context.increaseOpCounter(RunStats::DECRYPT, src.getChainIndex(), src.getCurrentDevice().first, 1);
  dst.setChainIndex(src.getChainIndex());
  std::pair<DeviceType, int> dev = src.getCurrentDevice();
  dst.toDevice(dev.first, dev.second);
}

} // namespace ulvarix
