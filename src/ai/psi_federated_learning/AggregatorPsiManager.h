#ifndef SRC_AI_PSI_FEDERATED_LEARNING_AGGREGATORPSIMANAGER_H_
#define SRC_AI_PSI_FEDERATED_LEARNING_AGGREGATORPSIMANAGER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "ai/psi_federated_learning/PsiMessageCheck.h"
#include "hebase/utils/Printable.h"

namespace ulvarix {

class CTileTensor;
class HeContext;

/// The aggregator of the private set intersection: it holds both contexts' keys and moves a client's
/// masked indicator from that client's bin order (PSI context) into its sample order (federated-learning
/// context). The values it decrypts are masked by the clients' one-time pads and carry flooded noise.
/// On the checked route, an answer comes with the producing client's check value and leaves with one that adds
/// the digests of the mapping used and of the re-ordered tensor, so that the receiving client refuses a
/// misrouted one; lastMessageCheck gives that check value again.
class AggregatorPsiManager
{
  const HeContext& psiHe;
  const HeContext& flHe;
  /// The check value of the vector last re-ordered by each calling thread, absent when it was re-ordered unchecked.
  PerThreadLastCheck lastChecks;
  int32_t verbosity = VERBOSITY_NONE;

  /// Both routes: without indicatorCheck (nullptr) nothing is checked and no check value is made.
  void rearrange(CTileTensor& out, std::string* outCheck, const CTileTensor& indicator,
                 const std::string* indicatorCheck, const std::vector<size_t>& mapping) const;

public:
  AggregatorPsiManager(const HeContext& psiHe, const HeContext& flHe) : psiHe(psiHe), flHe(flHe) {}

  /// mapping[j] is the bin of the receiving client's sample j; entries beyond the indicator are refused
  /// with std::invalid_argument. Each bin is rounded to the bit it encodes; a bin that rounds to anything
  /// else is refused with std::runtime_error.
  void rearrangeIndicatorVector(CTileTensor& out, const CTileTensor& indicator,
                                const std::vector<size_t>& mapping) const;
  /// The checked route: the same, after checking the answer's check value.
  /// indicatorCheck is the check value the producing client gave with the indicator (PsiMessageCheck); outCheck
  /// receives the check value that goes with out to the receiving client: the answer's, the digest of this
  /// mapping and that of out. The aggregator cannot verify the answer's MAC (it lacks the clients' secret); it
  /// refuses, with std::invalid_argument before any work, a missing check value, one of another tensor, or
  /// one of another table size.
  void rearrangeIndicatorVector(CTileTensor& out, std::string& outCheck, const CTileTensor& indicator,
                                const std::string& indicatorCheck, const std::vector<size_t>& mapping) const;
  /// The check value of the vector this aggregator last re-ordered in the calling thread (the outCheck the checked
  /// form gave with it).
  /// @throws std::runtime_error when this thread has re-ordered none yet, or its last one unchecked.
  std::string lastMessageCheck() const;
  const HeContext& getPsiHe() const { return psiHe; }
  const HeContext& getFlHe() const { return flHe; }
  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return static_cast<Verbosity>(verbosity); }
};

} // namespace ulvarix

#endif /* SRC_AI_PSI_FEDERATED_LEARNING_AGGREGATORPSIMANAGER_H_ */
