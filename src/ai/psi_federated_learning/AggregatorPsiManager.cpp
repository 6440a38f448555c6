#include "ai/psi_federated_learning/AggregatorPsiManager.h"
#include "ai/psi_federated_learning/PsiMessageCheck.h"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace ulvarix {

void AggregatorPsiManager::rearrangeIndicatorVector(CTileTensor& out, const CTileTensor& indicator,
                                                    const std::vector<size_t>& mapping) const
{
  rearrange(out, nullptr, indicator, nullptr, mapping);
}

void AggregatorPsiManager::rearrangeIndicatorVector(CTileTensor& out, std::string& outCheck,
                                                    const CTileTensor& indicator, const std::string& indicatorCheck,
                                                    const std::vector<size_t>& mapping) const
{
  rearrange(out, &outCheck, indicator, &indicatorCheck, mapping);
}

std::string AggregatorPsiManager::lastMessageCheck() const
{
  const std::optional<std::string> found = lastChecks.get();
  if (!found)
    throw std::runtime_error("AggregatorPsiManager::lastMessageCheck - the last indicator vector this thread "
                             "re-ordered came without a check value, or there is none yet: only "
                             "rearrange_indicator_vector given the answer's indicator_check makes one.");
  return *found;
}

void AggregatorPsiManager::rearrange(CTileTensor& out, std::string* outCheck, const CTileTensor& indicator,
                                     const std::string* indicatorCheck, const std::vector<size_t>& mapping) const
{
  if (mapping.empty())
    throw std::invalid_argument("The sample-to-bin mapping is empty.");
  // An indicator has one bit per bin, [bins, 1]; a hash table or another tensor would be read as other bins.
  const TTShape& given = indicator.getShape();
  if (given.getNumDims() != 2 || given.getDim(1).getOriginalSize() != 1)
    throw std::invalid_argument("AggregatorPsiManager::rearrangeIndicatorVector - the indicator must have two dims, "
                                "[bins, 1], as generate_indicator_vector returns it.");
  // The receiving client checks where the answer belongs; here, that the check value is this tensor's, so
  // that the one passed on names the answer actually re-ordered. Without a check value (the documented call
  // form) nothing is verified and no check value is made.
  PsiMessageCheck check;
  if (indicatorCheck) {
    check = PsiMessageCheck::fromBytes(*indicatorCheck, PsiMessageCheck::ANSWER, "The indicator vector");
    if (check.contentDigest != PsiMessageCheck::digestOf(indicator))
      throw std::invalid_argument("AggregatorPsiManager::rearrangeIndicatorVector - the check value given is that "
                                  "of another tensor than the indicator vector: pass each answer with its own.");
    if (static_cast<int64_t>(check.bins) != given.getDim(0).getOriginalSize())
      throw std::invalid_argument("AggregatorPsiManager::rearrangeIndicatorVector - the check value says " +
                                  std::to_string(check.bins) + " bins, but the indicator has " +
                                  std::to_string(given.getDim(0).getOriginalSize()) + ".");
  }
  TTEncoder psiEncoder(psiHe, NONE);
  const DoubleTensor bins = psiEncoder.decryptDecodeDouble(indicator);
  const size_t numBins = static_cast<size_t>(bins.size());
  const int m = static_cast<int>(mapping.size());
  DoubleTensor samples({m, 1});
  for (int j = 0; j < m; ++j) {
    const size_t bin = mapping[static_cast<size_t>(j)];
    if (bin >= numBins)
      throw std::invalid_argument("Mapping entry " + std::to_string(j) + " names bin " + std::to_string(bin) +
                                  ", but the indicator has " + std::to_string(numBins) + " bins.");
    // A bin carries one masked bit under noise the client flooded: its rounding is the bit, and only the
    // bit moves on, so the noise reaches neither the federated-learning context nor the client.
    const double bit = std::nearbyint(bins.data()[bin]);
    if (bit != 0 && bit != 1)
      throw std::runtime_error("AggregatorPsiManager::rearrangeIndicatorVector - bin " + std::to_string(bin) +
                               " does not decrypt to a bit: the indicator is not a client's answer.");
    samples.at(j, 0) = bit;
  }
  TTShape shape;
  shape.addDim(TTDim(m, flHe.slotCount(), 1, false, true));
  shape.addDim(TTDim(1, 1));
  TTEncoder flEncoder(flHe, NONE);
  CTileTensor result(flHe);
  flEncoder.encodeEncrypt(result, shape, samples);
  std::string made;
  if (indicatorCheck) {
    check.mappingDigest = PsiMessageCheck::digestOf(mapping);
    check.rearrangedDigest = PsiMessageCheck::digestOf(result);
    made = check.toRearrangedBytes();
  }
  // An unchecked re-ordering leaves no check value that an earlier vector's could be taken for.
  if (indicatorCheck)
    lastChecks.set(made);
  else
    lastChecks.clear();
  if (outCheck)
    *outCheck = std::move(made);
  out = std::move(result);
}

} // namespace ulvarix
