/*
 * Builds and recognises the names of the packing modes, which can carry the number of tile
 * dimensions as a suffix. Each base name is a function-local static, made on first use, so the
 * returned reference stays valid until the program exits. The builders append the suffix through
 * withOrder, while the tests compare just the beginning, so a name passes with or without its
 * suffix.
 */
#include "ai/nn/NeuralNetModes.h"

using namespace std;

namespace ulvarix {

namespace {

// An order of -1 gives the bare base name; 4 on regular gives regular_4D.
string withOrder(const string& base, int tileOrder)
{
  return tileOrder == -1 ? base : base + "_" + to_string(tileOrder) + "D";
}

bool startsWith(const string& name, const string& base) { return name.rfind(base, 0) == 0; }

} // namespace

const string& NeuralNetModes::regular()
{
  static const string name = "regular";
  return name;
}

const string& NeuralNetModes::convImageToCol()
{
  static const string name = "conv_image_to_col";
  return name;
}

const string& NeuralNetModes::convInterExtSizePlan()
{
  static const string name = "conv_inter_ext_size_plan";
  return name;
}

const string& NeuralNetModes::convInternalStride()
{
  static const string name = "conv_internal_stride";
  return name;
}

const string& NeuralNetModes::convInternalStrideFlattening()
{
  static const string name = "conv_internal_stride_flattening";
  return name;
}

string NeuralNetModes::getRegularName(int tileOrder) { return withOrder(regular(), tileOrder); }
string NeuralNetModes::getConvInterExtSizePlanName(int tileOrder)
{
  return withOrder(convInterExtSizePlan(), tileOrder);
}
string NeuralNetModes::getConvInternalStrideName(int tileOrder) { return withOrder(convInternalStride(), tileOrder); }
string NeuralNetModes::getConvInternalStrideFlatteningName(int tileOrder)
{
  return withOrder(convInternalStrideFlattening(), tileOrder);
}

bool NeuralNetModes::isRegular(const string& mode) { return startsWith(mode, regular()); }
bool NeuralNetModes::isConvInterExtSizePlan(const string& mode) { return startsWith(mode, convInterExtSizePlan()); }
// The flattening mode's names begin with this base too, so they pass this test as well.
bool NeuralNetModes::isConvInternalStride(const string& mode) { return startsWith(mode, convInternalStride()); }
bool NeuralNetModes::isConvInternalStrideFlattening(const string& mode)
{
  return startsWith(mode, convInternalStrideFlattening());
}

} // namespace ulvarix
