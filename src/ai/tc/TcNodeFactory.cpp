/*
 * Maps a node type value to a new, default-constructed node of the matching class. It is the one
 * place here that knows the concrete classes, while callers work with the shared base. The name
 * lookup goes through the same switch, so both accept exactly the same types. A new kind needs its
 * own case.
 */
#include <stdexcept>

#include "ai/tc/TcNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/BinaryOpNodes.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/MatMulNodes.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNodes.h"
#include "ai/tc/nodes/ShapeNodes.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "ai/tc/nodes/UnaryOpNodes.h"

using namespace std;

namespace ulvarix {

shared_ptr<TcNode> TcNode::constructByType(const NodeType& type)
{
  switch (type) {
  case NODE_INPUT:
    return make_shared<InputNode>();
  case NODE_ADD_BINARY:
    return make_shared<AddBinaryNode>();
  case NODE_ADD_UNARY:
    return make_shared<AddUnaryNode>();
  case NODE_SUB_BINARY:
    return make_shared<SubBinaryNode>();
  case NODE_SUB_UNARY:
    return make_shared<SubUnaryNode>();
  case NODE_MUL_BINARY:
    return make_shared<MulBinaryNode>();
  case NODE_MUL_UNARY:
    return make_shared<MulUnaryNode>();
  case NODE_MATMUL_BINARY:
    return make_shared<MatMulBinaryNode>();
  case NODE_MATMUL_UNARY:
    return make_shared<MatMulUnaryNode>();
  case NODE_CONCAT:
    return make_shared<ConcatNode>();
  case NODE_RESHAPE:
    return make_shared<ReshapeNode>();
  case NODE_FLATTEN:
    return make_shared<FlattenNode>();
  case NODE_TRANSPOSE:
    return make_shared<TransposeNode>();
  case NODE_SQUEEZE:
    return make_shared<SqueezeNode>();
  case NODE_UNSQUEEZE:
    return make_shared<UnsqueezeNode>();
  case NODE_REDUCE_SUM:
    return make_shared<ReduceSumNode>();
  case NODE_REDUCE_MEAN:
    return make_shared<ReduceMeanNode>();
  case NODE_POLYNOMIAL:
    return make_shared<PolyNode>();
  case NODE_POLY_APPROX:
    return make_shared<PolyApproxNode>();
  case CONV_2D_NODE:
    return make_shared<ConvolutionNode>();
  case NODE_AVERAGE_POOLING:
    return make_shared<AveragePoolingNode>();
  case NODE_BATCH_NORM:
    return make_shared<BatchNormNode>();
  case FULLY_CONNECTED_NODE:
    return make_shared<FcNode>();
  case NODE_SLICE:
    return make_shared<SliceNode>();
  default:
    break;
  }
  // Tells a declared type without a case from a number outside the enum: 1 (NODE_UNSUPPORTED)
  // gives the first message, 25 the second. The bound names the last enumerator, so it must move
  // when a type is appended.
  if (type >= 0 && type <= NODE_SLICE)
    throw runtime_error("not supported yet");
  throw runtime_error("Unknown or unsupported node type " + to_string(static_cast<int>(type)));
}

// Builds a temporary node just to ask for its name, which keeps the text in the node class alone.
// It throws for each type that constructByType refuses.
string TcNode::convertTypeToString(NodeType type) { return constructByType(type)->getTypeAsString(); }

} // namespace ulvarix
