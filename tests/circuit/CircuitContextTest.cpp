/*
 * Checks that a CircuitContext turns the operations on its tiles into circuit nodes, and that its
 * ciphertexts keep track of ids, chain indexes and devices meanwhile. Each ciphertext carries the
 * id of a node, which is how later operations and labels refer to it. The tests call flush before
 * they walk the node list or print the gate list. Contexts that do not record serve as a contrast:
 * their tiles cannot be labeled, and scheduler hints have no effect on them.
 */
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "circuit/CircuitTestUtils.h"
#include "circuit/OperationNodes.h"
#include "circuit/SchedulerHints.h"
#include "circuit/TensorRepository.h"
#include "math/DoubleTensor.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/SimContexts.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/CircuitEncoder.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::circuit;
using namespace ulvarix::circuit::test;

namespace {

class CircuitContextTest : public testing::Test
{
protected:
  CircuitContext he;
  // Bound while the fixture is constructed, before SetUp initializes the context, so init must
  // keep the same Circuit object. It also has to be declared after the context it refers to.
  Circuit& c = he.getCircuit();

  void SetUp() override { he.init(sim::requirement(8, 6)); }

  CTile encrypt(const vector<double>& vals, int ci = -1)
  {
    CTile t(he);
    Encoder(he).encodeEncrypt(t, vals, ci);
    return t;
  }

  // Gives the id of the node the tile currently stands for. A tile of a context that does not
  // record fails the cast with bad_cast.
  static uint64_t idOf(const CTile& t) { return dynamic_cast<const CircuitCiphertext&>(t.getImpl()).getId(); }

  string gateList()
  {
    ostringstream out;
    c.writeGateList(out);
    return out.str();
  }
};

} // namespace

TEST_F(CircuitContextTest, ContextFacts)
{
  EXPECT_EQ(he.getLibraryName(), "Circuit");
  EXPECT_EQ(he.getSecurityLevel(), 0);
  EXPECT_EQ(he.getSignature(), "Circuit_DEG16");
  EXPECT_TRUE(he.getTraits().getIsCircuit());
  // Each call hands out an encoder of its own.
  EXPECT_NE(he.getEncoder(), he.getEncoder());
  EXPECT_EQ(he.getEncoder()->getDefaultScale(3), 1.0);
  auto cl = dynamic_pointer_cast<CircuitContext>(he.clone());
  ASSERT_NE(cl, nullptr);
  // A clone still has to be initialized before use.
  EXPECT_FALSE(cl->isInitialized());

  CircuitContext secure;
  HeConfigRequirement req = sim::requirement(8, 6);
  // Recording offers no security, so a request for level 128 is turned down instead of being
  // lowered silently.
  req.securityLevel = 128;
  EXPECT_EQ(errorOrEmpty([&] { secure.init(req); }), "Given configuration requirement is not feasible");
  auto real = sim::mockup(sim::requirement(16, 5, true, -1));
  CircuitContext imitating;
  HeConfigRequirement bsReq = sim::requirement(16, 5, true, -1);
  bsReq.bootstrapConfig->targetChainIndex = 4;
  auto realBs = sim::mockup(bsReq);
  // Slot count and bootstrapping indexes are taken over from the imitated context, here the target
  // index 4, while the security level stays 0.
  imitating.imitate(*realBs);
  EXPECT_EQ(imitating.slotCount(), 16);
  EXPECT_EQ(imitating.getCircuit().getHeConfigRequirement().securityLevel, 0);
  EXPECT_EQ(imitating.getMinChainIndexForBootstrapping(), 0);
  EXPECT_EQ(imitating.getChainIndexAfterBootstrapping(), 4);
  // The fixture's context was set up without bootstrapping, so it has no such index to give.
  EXPECT_THROW(he.getMinChainIndexForBootstrapping(), assert_error);
}

TEST_F(CircuitContextTest, OperationsRecordNodesAndTrackChainIndexes)
{
  CTile a = encrypt({1, 2, 3}, 3);
  CTile b = encrypt({4, 5, 6}, 3);
  EXPECT_EQ(c.getUnlabeledInputs().size(), 2u);
  CircuitCiphertext& ca = dynamic_cast<CircuitCiphertext&>(a.getImpl());
  // A full multiplication uses up one chain index, 3 to 2, while multiplyRaw below leaves it at 2.
  ca.multiply(ca);
  EXPECT_EQ(ca.getChainIndex(), 2);
  ca.multiplyRaw(b.getImpl());
  EXPECT_EQ(ca.getChainIndex(), 2);
  // The index is taken as given, even above the present one.
  ca.setChainIndex(7);
  EXPECT_EQ(ca.getChainIndex(), 7);
  ca.toDevice(DEVICE_GPU, 1);
  EXPECT_EQ(ca.getCurrentDevice(), DeviceId(DEVICE_GPU, 1));
  ca.setScale(1024);
  // The scale set just before is ignored; a recorded ciphertext reports 1.0.
  EXPECT_EQ(ca.getScale(), 1.0);
  shared_ptr<AbstractCiphertext> copy = ca.doClone();
  // Cloning records nothing, so both ciphertexts refer to the same node until one of them is
  // operated on.
  EXPECT_EQ(dynamic_cast<CircuitCiphertext&>(*copy).getId(), ca.getId());
  // Summing 8 slots by doubling rotates by 1, 2 and 4; the gate list below must contain the last
  // of these as -4.
  ca.innerSum(1, 8, true);
  vector<complex<double>> valuesBefore = ca.getRawVals();
  EXPECT_THROW(ca.multiplyByChangingScale(2), runtime_error);
  EXPECT_EQ(ca.getRawVals(), valuesBefore); // refused before the values change
  EXPECT_THROW(ca.innerSum(0, 4, false), invalid_argument);
  he.flush();
  string list = gateList();
  EXPECT_NE(list.find("MUL (" ), string::npos);
  EXPECT_NE(list.find("ROTATE"), string::npos);
  EXPECT_NE(list.find(" -4\n"), string::npos);
  // The square's node names its input twice.
  bool foundSquare = false;
  for (const auto& n : c.getNodes())
    if (string(n->getGateListName()) == "MUL" && n->getInputIds()[0] == n->getInputIds()[1])
      foundSquare = true;
  EXPECT_TRUE(foundSquare);
  for (const auto& n : c.getNodes()) {
    if (string(n->getGateListName()) == "TO_DEVICE") {
      // The move is recorded with the device the tile was on before it, although the tile itself
      // already reports the GPU.
      EXPECT_EQ(n->getRecordedDevice(), DeviceId(DEVICE_CPU, 0));
    }
  }
}

TEST_F(CircuitContextTest, PlaintextsAndLabels)
{
  CTile a = encrypt({1, 2, 3}, 3);
  PTile p(he);
  Encoder(he).encode(p, vector<double>{1, 1, 1}, 3);
  CircuitCiphertext& ca = dynamic_cast<CircuitCiphertext&>(a.getImpl());
  ca.addPlain(p.getImpl());
  ca.subPlain(p.getImpl());
  auto& cp = dynamic_cast<CircuitPlaintext&>(p.getImpl());
  EXPECT_EQ(cp.getRawVals().size(), 8u);
  // Staying at index 3 is accepted, while raising the plaintext to 4 is refused.
  cp.setChainIndex(3);
  EXPECT_THROW(cp.setChainIndex(4), invalid_argument);
  he.labelCtxt(a, "out");
  CTile x = encrypt({5, 6, 7});
  he.labelCtxt(x, "in");
  he.flush();
  int plainInputs = 0;
  for (const auto& n : c.getNodes())
    if (string(n->getGateListName()) == "SET")
      ++plainInputs;
  // The plaintext was used by an addition and a subtraction, yet it enters the circuit as one
  // input node.
  EXPECT_EQ(plainInputs, 1);
  EXPECT_EQ(c.getUnlabeledInputs().size(), 1u);
  // Labeling a computed tile adds an output node, while labeling a fresh input names the input's
  // own node. That leaves the input behind the first tile as the only unlabeled one.
  EXPECT_EQ(string(c.getNodeById(c.getNodeIdByLabel("out"))->getGateListName()), "OUTPUT");
  EXPECT_EQ(c.getNodeIdByLabel("in"), idOf(x));
  EXPECT_THROW(he.logOperator(make_shared<AddPlainNode>(99)), runtime_error);

  CircuitContext other;
  other.init(sim::requirement(8, 6));
  CTile y(other);
  Encoder(other).encodeEncrypt(y, vector<double>{1});
  // Another recording context is refused by message; a mockup tile fails earlier, at the cast.
  EXPECT_EQ(errorOrEmpty([&] { he.labelCtxt(y, "y"); }), "Can't label a CTile of a different context");
  auto mock = sim::mockup(sim::requirement(8, 6));
  CTile z(*mock);
  EXPECT_THROW(he.labelCtxt(z, "z"), bad_cast);
}

TEST_F(CircuitContextTest, EncoderAndTensorLabels)
{
  CircuitEncoder enc(he);
  auto p = he.createAbstractPlain();
  enc.encode(*p, vector<double>{1, 2, 3}, 2);
  EXPECT_EQ(enc.decodeComplex(*p).size(), 8u);
  EXPECT_EQ(enc.decodeComplex(*p)[7], complex<double>(0, 0));
  // Nine values do not fit into 8 slots, whereas three were padded with zeros above.
  EXPECT_THROW(enc.encode(*p, vector<double>(9, 1), 2), assert_error);
  int before = c.nextNodeId.load();
  auto cipher = he.createAbstractCipher();
  enc.encodeEncrypt(*cipher, vector<double>{1, 2}, 2);
  // Encoding and encrypting takes three ids in a row, and the ciphertext gets the last one, before
  // + 2.
  EXPECT_EQ(c.nextNodeId.load() - before, 3);
  EXPECT_EQ(dynamic_cast<CircuitCiphertext&>(*cipher).getId(), static_cast<uint64_t>(before + 2));
  cipher->negate();
  EXPECT_EQ(enc.decryptDecodeDouble(*cipher)[1], 2);

  DoubleTensor t(vector<int>{4, 4});
  t.init(vector<int>{4, 4}, 1.0);
  auto q1 = he.createAbstractPlain();
  auto q2 = he.createAbstractPlain();
  // A 4 x 4 tensor in tiles of 2 x 4 needs 16 / 8 = 2 tiles, encoded one at a time below.
  TTShape shape({2, 4});
  shape.setOriginalSizes({4, 4});
  enc.encodeWithMTile(*q1, 1, t, shape, 0, 3);
  enc.encodeWithMTile(*q2, 1, t, shape, 1, 3);
  // Both tiles come from the same tensor, which is stored once and not per tile.
  EXPECT_EQ(c.getTensorRepository()->size(), 1);
  int nodesBefore = c.nextNodeId.load();
  cipher->addPlain(*q1);
  EXPECT_EQ(c.nextNodeId.load() - nodesBefore, 1);

  TTEncoder tenc(he, NONE);
  CTileTensor tt(he);
  DoubleTensor vals(vector<int>{4, 4});
  vals.init(vector<int>{4, 4}, 2.0);
  tenc.encodeEncrypt(tt, shape, vals);
  // Nodes stand for single tiles, so a labeled tensor keeps its shape under the given name and its
  // tiles get derived labels such as output-tensor-2.
  he.labelCtxt(tt, "output");
  he.flush();
  EXPECT_EQ(c.getTensorMetadataShape("output"), shape);
  EXPECT_NO_THROW(c.getNodeIdByLabel("output-tensor-2"));
  enc.setDefaultScale(2.0);
  EXPECT_EQ(enc.getDefaultScale(3), 2.0);
  enc.restoreDefaultScale();
  EXPECT_EQ(enc.getDefaultScale(3), 1.0);
}

TEST(SchedulerHintsTest, GroupsOnlyOnRecordingContexts)
{
  auto mock = sim::mockup(sim::requirement(8, 6));
  EXPECT_NO_THROW(SchedulerHints::startBlock(*mock, "b", true));
  // Without recording there are no blocks to keep track of, so even closing one that was never
  // opened passes.
  EXPECT_NO_THROW(SchedulerHints::endBlock(*mock, "never opened"));
  SchedulerHints::startEra(*mock, EraInfo("e"));

  CircuitContext rec;
  rec.init(sim::requirement(8, 6));
  SchedulerHints::startBlock(rec, SchedulerHints::EMBARRASSINGLY_PARALLEL, true);
  // Nested blocks are kept from the outermost inwards: the node recorded inside lists this one
  // second. They are closed in reverse order.
  SchedulerHints::startBlock(rec, "other", false);
  CTile t(rec);
  Encoder(rec).encodeEncrypt(t, vector<double>{1});
  SchedulerHints::endBlock(rec, "other");
  SchedulerHints::endBlock(rec, SchedulerHints::EMBARRASSINGLY_PARALLEL);
  SchedulerHints::startEra(rec, EraInfo("late"));
  rec.flush();
  shared_ptr<Node> n = rec.getCircuit().getNodes().at(0);
  EXPECT_TRUE(SchedulerHints::isBlock(n->getGroups().at(0), SchedulerHints::EMBARRASSINGLY_PARALLEL));
  EXPECT_EQ(n->getGroups().at(1), "other");
  EXPECT_EQ(rec.getCircuit().getEras().back()->name, "late");
  EXPECT_FALSE(SchedulerHints::isBlock("emb", SchedulerHints::EMBARRASSINGLY_PARALLEL));
  // An empty block name matches whatever the group is called.
  EXPECT_TRUE(SchedulerHints::isBlock("anything", ""));
}
