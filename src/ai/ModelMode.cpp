/*
 * Describes how a model uses its tile dimensions: how many there are, which are degenerate, and
 * which one, if any, is the batch dimension of the inputs and of the outputs. The batch queries
 * first assert the rule linking those two optionals, and save and load move the fields in one
 * shared order that must stay matched.
 */
#include "ai/ModelMode.h"

#include <algorithm>
#include <iostream>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"

using namespace std;

namespace ulvarix {

const string ModelMode::TRANSFORMER_MODE = "transformer_3d";
const int ModelMode::TRANSFORMER_ORDER = 3;

bool ModelMode::usesTransformerSplitDims(bool fitMode)
{
  return ulvarixInternalFlags().transformerUseSplitDims && !fitMode;
}

void ModelMode::assertBatchDimsConsistent() const
{
  // Outputs may have a batch dimension only if inputs do: both set, both empty or inputs alone
  // pass, while outputs alone fails.
  always_assert(!(outputsBatchDim.has_value() && !inputsBatchDim.has_value()));
}

bool ModelMode::hasInputsBatchDim() const
{
  assertBatchDimsConsistent();
  return inputsBatchDim.has_value();
}

bool ModelMode::hasOutputsBatchDim() const
{
  assertBatchDimsConsistent();
  return outputsBatchDim.has_value();
}

// The presence test must stay on the left, since dereferencing an empty optional is undefined
// behaviour.
bool ModelMode::isInputsBatchDim(int dim) const { return hasInputsBatchDim() && *inputsBatchDim == dim; }

bool ModelMode::isDimDegenerate(int dim) const
{
  always_assert(dim < tileDims);
  return find(degenerateDims.begin(), degenerateDims.end(), dim) != degenerateDims.end();
}

bool ModelMode::hasNonDegenerateInputsBatchDim() const
{
  if (!hasInputsBatchDim())
    return false;
  return !isDimDegenerate(*inputsBatchDim);
}

streamoff ModelMode::save(ostream& out) const
{
  streampos start = out.tellp();
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeDimInt(out, tileDims);
  BinIoUtils::writeDimInt(out, minNumSlotsInTile);
  BinIoUtils::writeDimIntVector(out, degenerateDims);
  BinIoUtils::writeOptionalDimInt(out, inputsBatchDim);
  BinIoUtils::writeOptionalDimInt(out, outputsBatchDim);
  // The difference of the two stream positions is the number of bytes written, so the stream has
  // to support position queries.
  return out.tellp() - start;
}

streamoff ModelMode::load(istream& in)
{
  streampos start = in.tellg();
  name = BinIoUtils::readString(in, 10240);
  tileDims = BinIoUtils::readDimInt(in);
  minNumSlotsInTile = BinIoUtils::readDimInt(in);
  degenerateDims = BinIoUtils::readDimIntVector(in, 100000);
  inputsBatchDim = BinIoUtils::readOptionalDimInt(in);
  outputsBatchDim = BinIoUtils::readOptionalDimInt(in);
  return in.tellg() - start;
}

} // namespace ulvarix
