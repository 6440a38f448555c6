#ifndef SRC_HEBASE_UTILS_INTERNALFLAGS_H
#define SRC_HEBASE_UTILS_INTERNALFLAGS_H

#include <map>
#include <string>

namespace ulvarix {

// Values of InternalFlags::transformerComplexPackedMode.
enum TransformerComplexPackedMode
{
  TRANSFORMER_COMPLEX_PACKED_NONE = 0,
  TRANSFORMER_COMPLEX_PACKED_OTHER_DIM = 1,
  TRANSFORMER_COMPLEX_PACKED_COMMON_DIM = 2
};

// Process-wide tuning switches. They change how some algorithms run, never their
// interfaces. Read them through ulvarixInternalFlags(); a few can be set by name.
// Not synchronised: set them between operations only.
class InternalFlags
{
public:
  bool lazyGpu = false;
  bool useTileMappings = false;
  bool nonDefaultBootstrapRange = false;
  bool transformerUseSplitDims = true;
  bool circuitEncodeWithMTile = false;
  bool useGpuOptimizedMatVec = true;
  bool timeEachTcNodeSeparately = true;
  bool saveCircuitToFile = false;
  bool loadCircuitFromFile = false;
  std::string cachedCircuitPath;
  bool leveledRawValuesSimpleDupCompression = false;
  bool allowPolyNormalization = true;
  bool multiTcNodeActivationCompression = true;
  int numGpus = 4;
  int transformerComplexPackedMode = TRANSFORMER_COMPLEX_PACKED_COMMON_DIM;
  // Name -> help text of every flag settable through setParameter.
  std::map<std::string, std::string> paramHelp;

  // Reads ULVARIX_OUTPUT_DIR for cachedCircuitPath.
  InternalFlags();

  // Sets a flag of the process-wide instance by name. Throws std::invalid_argument for an
  // unknown name or an illegal value, leaving every flag unchanged.
  static void setParameter(const std::string& name, const std::string& value);

  // "true" or "false", exactly; anything else throws std::invalid_argument naming the flag.
  static bool stringToBool(const std::string& value, const std::string& name);

  // Lists the settable flags with their help texts on standard output.
  static void printHelp();
};

// The process-wide instance.
InternalFlags& ulvarixInternalFlags();

} // namespace ulvarix

#endif
