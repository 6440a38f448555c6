/*
 * Passes block and era marks on to the circuit being recorded; each call first casts the context
 * to CircuitContext and does nothing when the context is of another kind.
 */
#include "circuit/SchedulerHints.h"

#include "hebase/mockup/CircuitContext.h"

using namespace std;

namespace ulvarix {
namespace circuit {

const string SchedulerHints::EMBARRASSINGLY_PARALLEL = "embarrassingly parallel";

namespace {

const CircuitContext* recording(const HeContext& he) { return dynamic_cast<const CircuitContext*>(&he); }

} // namespace

void SchedulerHints::startBlock(const HeContext& he, const string& name, bool unique)
{
  if (const CircuitContext* c = recording(he))
    c->getCircuit().startGroup(name, unique);
}

void SchedulerHints::endBlock(const HeContext& he, const string& name)
{
  if (const CircuitContext* c = recording(he))
    c->getCircuit().endGroup(name);
}

// A prefix test, so a group name may continue after the block name: "embarrassingly parallel 2"
// matches "embarrassingly parallel", while a shorter group name does not.
bool SchedulerHints::isBlock(const string& groupName, const string& blockName)
{
  return groupName.compare(0, blockName.size(), blockName) == 0 && groupName.size() >= blockName.size();
}

void SchedulerHints::startEra(const HeContext& he, const EraInfo& era)
{
  if (const CircuitContext* c = recording(he))
    c->getCircuit().addEra(era);
}

} // namespace circuit
} // namespace ulvarix
