/*
 * Writes a Circuit to a binary stream, reads it back, and prints it as a text gate list or as
 * counts. The binary layout has no field tags, so loadContent() must read the sections in the
 * order saveImpl() writes them: nodes, unlabeled inputs, labels, tensor metadata, configuration
 * requirement, tensor repository, groups, eras. Edges and the next node id are rebuilt after
 * reading. A change to one side of the format needs the same change on the other.
 */
#include <ostream>
#include <stdexcept>

#include "circuit/Circuit.h"
#include "circuit/SpecialNodes.h"
#include "circuit/TensorRepository.h"
#include "hebase/utils/BinIoUtils.h"

using namespace std;

namespace ulvarix {
namespace circuit {

namespace {

// Upper limits for lengths and counts read from the stream, applied before the matching data is
// read.
constexpr int64_t MAX_STRING = 10240;
constexpr uint64_t MAX_GROUPS = 10000;
constexpr uint64_t MAX_GROUP_SIZE = 1000000;
constexpr uint64_t MAX_ERAS = 1000000;

} // namespace

void Circuit::saveImpl(ostream& out) const
{
  // Nodes may still sit in the per-shard building maps, which getNodes() is not asked to cover, so
  // a single non-empty shard refuses the save before anything is written. Each shard's mutex is
  // held just while that shard is looked at.
  for (int i = 0; i < NUM_SHARDS; ++i) {
    lock_guard<mutex> lock(buildingMutexes[i]);
    if (!nodeByIdWhenBuilding[i].empty())
      throw runtime_error("Circuit::saveImpl - can't save a circuit before calling CircuitContext::flush().");
  }
  vector<shared_ptr<Node>> nodes = getNodes();
  BinIoUtils::writeSizeT(out, nodes.size());
  for (const auto& n : nodes)
    n->save(out);
  BinIoUtils::writeSizeT(out, unlabeledInputs.size());
  for (const auto& e : unlabeledInputs) {
    BinIoUtils::writeUint64(out, e.first);
    e.second.save(out);
  }
  BinIoUtils::writeSizeT(out, labels.size());
  for (const auto& e : labels) {
    BinIoUtils::writeString(out, e.first);
    BinIoUtils::writeUint64(out, e.second);
  }
  BinIoUtils::writeSizeT(out, tensorMetadata.size());
  for (const auto& e : tensorMetadata) {
    BinIoUtils::writeString(out, e.first);
    e.second.save(out);
  }
  heConfigRequirement.save(out);
  tensorRepository->save(out);
  BinIoUtils::writeSizeT(out, nodeIdsByGroup.size());
  for (const auto& g : nodeIdsByGroup) {
    BinIoUtils::writeString(out, g.first);
    BinIoUtils::writeSizeT(out, g.second.size());
    for (uint64_t id : g.second)
      BinIoUtils::writeUint64(out, id);
  }
  BinIoUtils::writeSizeT(out, eras.size());
  for (const auto& e : eras)
    e->save(out);
}

void Circuit::loadImpl(istream& in)
{
  // Built aside and taken over whole: a refused load leaves this circuit as it was.
  Circuit loaded;
  loaded.loadContent(in);
  // Comes before takeOver(), so that a stream with content left over is refused while this circuit
  // is still untouched.
  requireContentReadWhole(in);
  takeOver(std::move(loaded));
}

void Circuit::loadContent(istream& in)
{
  uint64_t n = BinIoUtils::readSizeT(in);
  for (uint64_t k = 0; k < n; ++k) {
    shared_ptr<Saveable> obj = Saveable::loadWithoutContext(in);
    auto node = dynamic_pointer_cast<Node>(obj);
    // The stream can hold any Saveable class, so the type is checked before the object is used as
    // a node.
    if (node == nullptr)
      throw runtime_error("Expected input to contain an object of type Node. Instead found " +
                          obj->getClassNameImpl());
    // A repeated node id replaces the node read before it.
    nodeById[node->getId()] = node;
  }
  uint64_t u = BinIoUtils::readSizeT(in);
  for (uint64_t k = 0; k < u; ++k) {
    uint64_t id = BinIoUtils::readUint64(in);
    unlabeledInputs[id].load(in);
  }
  uint64_t l = BinIoUtils::readSizeT(in);
  for (uint64_t k = 0; k < l; ++k) {
    string label = BinIoUtils::readString(in, MAX_STRING);
    labels[label] = BinIoUtils::readUint64(in);
  }
  uint64_t m = BinIoUtils::readSizeT(in);
  for (uint64_t k = 0; k < m; ++k) {
    string label = BinIoUtils::readString(in, MAX_STRING);
    tensorMetadata[label].load(in);
  }
  heConfigRequirement.load(in);
  // Starts from a new repository, so that the load fills an object of this circuit's own.
  tensorRepository = make_shared<TensorRepository>();
  tensorRepository->load(in);
  uint64_t g = BinIoUtils::readSizeTChecked(in, MAX_GROUPS);
  for (uint64_t k = 0; k < g; ++k) {
    string name = BinIoUtils::readString(in, MAX_STRING);
    uint64_t size = BinIoUtils::readSizeTChecked(in, MAX_GROUP_SIZE);
    set<uint64_t> ids;
    for (uint64_t j = 0; j < size; ++j)
      ids.insert(BinIoUtils::readUint64(in));
    // emplace keeps the first set when a group name comes twice, whereas a repeated label above
    // takes the later id.
    nodeIdsByGroup.emplace(name, std::move(ids));
  }
  // A corrupt count must not turn into a huge allocation.
  int32_t e = static_cast<int32_t>(BinIoUtils::readSizeTChecked(in, MAX_ERAS));
  eras.resize(e);
  for (int32_t i = 0; i < e; ++i) {
    eras[i] = make_shared<EraInfo>();
    eras[i]->load(in);
  }
  // Needs the complete node table, so it cannot run inside the node loop.
  buildEdges();
  // The map is ordered by id, so its last key is the highest: ids 3, 7, 12 give 13 as the next id.
  // An empty circuit starts at 1.
  nextNodeId = nodeById.empty() ? 1 : static_cast<int32_t>(nodeById.rbegin()->first) + 1;
  populateGroupsToNodes();
}

// Text form, one item per line: parameters, labels with the id before the name, tensor shapes,
// nodes, then groups. Topological order puts each node after the nodes it reads from.
void Circuit::writeGateList(ostream& out) const
{
  for (const auto& e : unlabeledInputs) {
    out << "PARAM " << e.first;
    e.second.print(out);
    out << endl;
  }
  for (const auto& e : labels)
    out << "LABEL " << e.second << " " << e.first << endl;
  for (const auto& e : tensorMetadata)
    out << "META_SHAPE " << e.first << " " << e.second << endl;
  for (const auto& n : getNodesInTopologicalOrder()) {
    n->writeGateListString(out);
    out << endl;
  }
  for (const auto& g : nodeIdsByGroup) {
    out << "GROUP \"" << g.first << "\"";
    for (uint64_t id : g.second)
      out << " " << id;
    out << endl;
  }
}

// Classifies nodes by their exact class name. Plaintext inputs that are neither packed doubles nor
// complex values count as real, and nodes of other classes add just to the total.
void Circuit::printStats(ostream& out) const
{
  int complexCount = 0;
  int realCount = 0;
  int packedCount = 0;
  int mtiles = 0;
  for (const auto& n : getNodes()) {
    string cls = n->getClassNameImpl();
    if (cls == "InputPtxtNode") {
      int type = dynamic_cast<const InputPtxtNode&>(*n).getValues().getType();
      if (type == LeveledRawValues::PACKED_DOUBLE_VALUES)
        ++packedCount;
      else if (type == LeveledRawValues::COMPLEX_VALUES)
        ++complexCount;
      else
        ++realCount;
    } else if (cls == "ExtractMTileNode") {
      ++mtiles;
    }
  }
  out << "Circuit stats: " << endl;
  out << "Number of nodes         : " << getNumNodes() << endl;
  out << "Input PTiles complex    : " << complexCount << endl;
  out << "Input PTiles real       : " << realCount << endl;
  out << "Input PTiles real 8dup64: " << packedCount << endl;
  out << "Input MTiles            : " << mtiles << endl;
}

} // namespace circuit
} // namespace ulvarix
