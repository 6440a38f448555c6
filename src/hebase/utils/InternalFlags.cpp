/*
 * Holds one process-wide set of switches, created on first use by ulvarixInternalFlags() and
 * changed by name through setParameter. The constructor supplies the defaults that need code: a
 * path under the output directory and the help table. setParameter turns text into a value and
 * writes it to the shared instance, while printHelp lists the table. setParameter does not consult
 * that table, so a new settable flag needs an entry in both.
 */
#include "hebase/utils/InternalFlags.h"

#include "hebase/utils/FileUtils.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace ulvarix {

InternalFlags::InternalFlags()
{
  // Computed once, when the object is built; a later change of the output directory does not alter
  // the stored path.
  cachedCircuitPath = getOutputDir() + "/cached_circuit.bin";
  paramHelp = {
      {"transformerUseSplitDims", "Whether transformer runs pack data with split dims."},
      {"timeEachTcNodeSeparately", "Whether internal timer profiling is applied to each node separately."},
      {"allowPolyNormalization", "Whether polynomial nodes may be normalized to save multiplication depth."},
      {"multiTcNodeActivationCompression",
       "Whether packing compression is performed before groups of activation nodes."},
      {"leveledRawValuesSimpleDupCompression",
       "Whether to compress circuit InputPtxt nodes using repeated real values."},
      {"transformerComplexPackedMode", "Type of complex packing used."},
  };
}

bool InternalFlags::stringToBool(const std::string& value, const std::string& name)
{
  if (value == "true")
    return true;
  if (value == "false")
    return false;
  throw std::invalid_argument("Received illegal value '" + value + "' for boolean parameter " + name +
                              ". Expecting 'true' or 'false'");
}

void InternalFlags::setParameter(const std::string& name, const std::string& value)
{
  InternalFlags& flags = ulvarixInternalFlags();
  if (name == "transformerComplexPackedMode") {
    if (value == "TRANSFORMER_COMPLEX_PACKED_NONE")
      flags.transformerComplexPackedMode = TRANSFORMER_COMPLEX_PACKED_NONE;
    else if (value == "TRANSFORMER_COMPLEX_PACKED_OTHER_DIM")
      flags.transformerComplexPackedMode = TRANSFORMER_COMPLEX_PACKED_OTHER_DIM;
    else if (value == "TRANSFORMER_COMPLEX_PACKED_COMMON_DIM")
      flags.transformerComplexPackedMode = TRANSFORMER_COMPLEX_PACKED_COMMON_DIM;
    else
      throw std::invalid_argument("Illegal value '" + value +
                                  "' supplied to parameter transformerComplexPackedMode");
    return;
  }
  // Selects the member first and parses afterwards, so an unknown name is reported whatever its
  // value. stringToBool throws before the assignment happens, which leaves the flag as it was.
  bool* target = nullptr;
  if (name == "transformerUseSplitDims")
    target = &flags.transformerUseSplitDims;
  else if (name == "timeEachTcNodeSeparately")
    target = &flags.timeEachTcNodeSeparately;
  else if (name == "leveledRawValuesSimpleDupCompression")
    target = &flags.leveledRawValuesSimpleDupCompression;
  else if (name == "allowPolyNormalization")
    target = &flags.allowPolyNormalization;
  else if (name == "multiTcNodeActivationCompression")
    target = &flags.multiTcNodeActivationCompression;
  else
    throw std::invalid_argument("Unknown parameter '" + name + "'");
  *target = stringToBool(value, name);
}

void InternalFlags::printHelp()
{
  for (const auto& entry : ulvarixInternalFlags().paramHelp)
    std::cout << "\t" << entry.first << "\t\t" << entry.second << std::endl;
}

InternalFlags& ulvarixInternalFlags()
{
  // A function-local static is built on the first call, so static initialisers in other source
  // files can use the flags whatever the order in which those files are initialised.
  static InternalFlags flags;
  return flags;
}

namespace {
// Builds the instance during static initialisation, so the environment is read at load.
[[maybe_unused]] const InternalFlags& loadTimeFlags = ulvarixInternalFlags();
} // namespace

} // namespace ulvarix
