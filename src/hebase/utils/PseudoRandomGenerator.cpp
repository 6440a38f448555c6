/*
 * Draws bytes and 64-bit values from one shared ckks stream, so the order of calls decides what
 * each gets.
 */
#include "hebase/utils/PseudoRandomGenerator.h"

#include <stdexcept>

#include "ckks/word/RandomGenerator.h"

namespace ulvarix {

PseudoRandomGenerator::PseudoRandomGenerator()
    : generator(std::make_shared<ckks::RandomGenerator>(ckks::randomSeed()))
{
}

PseudoRandomGenerator::PseudoRandomGenerator(const std::vector<unsigned long long>& seed)
{
  if (seed.size() > 8)
    throw std::invalid_argument("seed must be at most 8 elements long");
  // Zeroed first, so the seeds {5} and {5, 0} give the same stream.
  ckks::Seed words{};
  for (size_t i = 0; i < seed.size(); ++i)
    words[i] = seed[i];
  generator = std::make_shared<ckks::RandomGenerator>(words);
}

void PseudoRandomGenerator::generate(unsigned char* buffer, unsigned long count)
{
  generator->generate(buffer, count);
}

unsigned long long PseudoRandomGenerator::generate()
{
  unsigned char bytes[8];
  generator->generate(bytes, sizeof(bytes));
  unsigned long long value = 0;
  // Last byte first, so bytes[0] ends lowest on any host: 1, 2, then zeros give 513.
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | bytes[i];
  return value;
}

} // namespace ulvarix
