/*
 * Exercises the search for an HE profile without real encryption: FakeCandidateContext offers slot
 * counts, depths and a price table that a test sets, and OptFakePlainModel a model whose depth
 * follows its number of squarings. The optimiser goes through the model's modes, simulates tile
 * layouts, drops candidates that throw or lack a price, and compares the others by target and
 * limits. Tests of single helpers come first, whole searches after. The context is shared by
 * pointer between a test and its requirements, so changing its fields or refilling its prices
 * affects later searches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "ai/FakeCandidateContext.h"
#include "ai/HeProfileOptimizer.h"
#include "ai/OptimizerFakeModels.h"
#include "hebase/utils/Assert.h"
#include "math/aes/NumberConfig.h"

using namespace std;
using namespace ulvarix;

namespace {

// Reduces shapes to their tile sizes, which gtest can compare and print as plain vectors; the
// order of the candidates is kept and is part of what the tests check.
vector<vector<int>> tileSizesOf(const vector<TTShape>& shapes)
{
  vector<vector<int>> res;
  for (const auto& s : shapes)
    res.push_back(s.getTileSizes());
  return res;
}

// A plain model of one [features, batch] input with the batch in dim 1.
shared_ptr<OptFakePlainModel> batchModel(vector<ModelMode> modes, int features = 3)
{
  return make_shared<OptFakePlainModel>(PlainTensorMetadata({features, -1}, false, 1), std::move(modes));
}

// A plain model of one input without a batch dimension.
shared_ptr<OptFakePlainModel> matrixModel(vector<ModelMode> modes, vector<int> shape)
{
  return make_shared<OptFakePlainModel>(PlainTensorMetadata(shape, false, nullopt), std::move(modes));
}

HeRunRequirements requirementsFor(shared_ptr<FakeCandidateContext> he)
{
  HeRunRequirements r;
  r.setHeContextOptions({he});
  return r;
}

HeProfile profileWith(int64_t predictTime, int64_t modelMemory)
{
  HeProfile p;
  p.measures.predictCpuTime = predictTime;
  p.measures.modelMemory = modelMemory;
  return p;
}

} // namespace

TEST(HeProfileOptimizerTest, StaticLayoutHelpers)
{
  // The arguments are the number of dimensions, how many of them share the slots, and the slot
  // count. The sharing ones are the last, and a remainder goes to the later of them: 32 = 2^5 over
  // three gives exponents 1, 2, 2, so 2 x 4 x 4. More sharing dimensions than dimensions is an
  // assertion failure.
  EXPECT_EQ(HeProfileOptimizer::getDimsSizes(3, 3, 32), vector<int>({2, 4, 4}));
  EXPECT_EQ(HeProfileOptimizer::getDimsSizes(3, 1, 32), vector<int>({1, 1, 32}));
  EXPECT_EQ(HeProfileOptimizer::getDimsSizes(2, 1, 16), vector<int>({1, 16}));
  EXPECT_EQ(HeProfileOptimizer::getDimsSizes(2, 2, 1), vector<int>({1, 1}));
  EXPECT_THROW(HeProfileOptimizer::getDimsSizes(1, 2, 4), assert_error);

  // Ordered factorisations count separately, with the first dimension going from large to small.
  EXPECT_EQ(HeProfileOptimizer::getDimSizesOptionsRecursive(2, 4),
            vector<vector<int>>({{4, 1}, {2, 2}, {1, 4}}));

  // Degenerate dim 1 gets 1, the batch dim 2 its batch size.
  ModelMode mode = makeMode("m", 4, 2, {1});
  EXPECT_EQ(HeProfileOptimizer::buildShape(mode, {4, 8}, 2).getTileSizes(), vector<int>({4, 1, 2, 8}));
  // With batch size -1 the batch dimension is not filled in separately, so the list must bring a
  // size for it too: three sizes fit, two leave a dimension open and fail.
  EXPECT_EQ(HeProfileOptimizer::buildShape(mode, {4, 2, 8}, -1).getTileSizes(), vector<int>({4, 1, 2, 8}));
  EXPECT_THROW(HeProfileOptimizer::buildShape(mode, {4, 8}, -1), assert_error);
  // 4 x 8 x 2 = 64; a batch size of -1 adds no factor, leaving 32.
  EXPECT_EQ(HeProfileOptimizer::getNumSlotsInTile({4, 8}, 2), 64);
  EXPECT_EQ(HeProfileOptimizer::getNumSlotsInTile({4, 8}, -1), 32);

  // A tile of 32768 slots with two equal sides: 32768 / 8 = 64 x 64 and 32768 / 2 = 128 x 128.
  // 32768 / 4 = 8192 is not a square, and 3 does not divide the slots, so both are refused.
  EXPECT_EQ(HeProfileOptimizer::getTransformerLayout(8).getTileSizes(), vector<int>({64, 64, 8}));
  EXPECT_EQ(HeProfileOptimizer::getTransformerLayout(2).getTileSizes(), vector<int>({128, 128, 2}));
  EXPECT_THROW(HeProfileOptimizer::getTransformerLayout(3), assert_error);
  EXPECT_THROW(HeProfileOptimizer::getTransformerLayout(4), assert_error);

  // Dims 1 (batch) and 3 (degenerate) are out, leaving 0 and 2, of which only 2 lies after the
  // batch.
  UnrestrictedDimsLocations loc = HeProfileOptimizer::getUnrestrictedDimsLocations(makeMode("m", 4, 1, {3}));
  EXPECT_EQ(loc.firstUnrestrictedDim, 0);
  EXPECT_EQ(loc.lastUnrestrictedDim, 2);
  EXPECT_EQ(loc.numUnrestrictedDimsAfterBatchDim, 1);
}

TEST(HeProfileOptimizerTest, SlotOptionsAndNeighbours)
{
  auto he = make_shared<FakeCandidateContext>();
  he->minSlots = 4096;
  he->maxSlots = 32768;
  he->fillMeasures(0);
  ModelMode batchMode = makeMode("b", 2, 1);
  auto plain = batchModel({batchMode});
  HeRunRequirements req = requirementsFor(he);
  req.optimizeForBatchSize(8192);
  HeProfileOptimizer withBatch(*plain, req);
  EXPECT_EQ(withBatch.getBatchTileSize(batchMode), 8192);
  // 4096 is missing although the context allows it: a batch tile of 8192 would not fit.
  EXPECT_EQ(withBatch.getNumSlotsOptions(batchMode), vector<int>({8192, 16384, 32768}));
  // A slot count the back end supports but its estimated measures do not price is not offered.
  he->maxSlots = 16384;
  he->fillMeasures(0);
  // The order matters: filling the prices after this line would price 32768 as well.
  he->maxSlots = 32768;
  EXPECT_EQ(HeProfileOptimizer(*plain, req).getNumSlotsOptions(batchMode), vector<int>({8192, 16384}));
  // Prices 32768 again for the neighbour check: 2 x 8192 can move only in dim 0, to 1 or 4 rows,
  // that is to 8192 or 32768 slots.
  he->fillMeasures(0);
  // The batch trades are not generated while the batch tile size is fixed.
  EXPECT_EQ(withBatch.getNeighbourStates(batchMode, TTShape({2, 8192})).size(), 2u);

  auto small = make_shared<FakeCandidateContext>();
  small->minSlots = 4;
  small->maxSlots = 64;
  ModelMode free2 = makeMode("f", 2, nullopt);
  auto matrix = matrixModel({free2}, {8, 8});
  HeRunRequirements fixed = requirementsFor(small);
  fixed.setFixedNumSlots(16);
  // A fixed slot count rules out growing and shrinking: only trades of a factor 2 between the dims
  // remain, each with a product of 16.
  EXPECT_EQ(tileSizesOf(HeProfileOptimizer(*matrix, fixed).getNeighbourStates(free2, TTShape({4, 4}))),
            vector<vector<int>>({{2, 8}, {8, 2}}));

  HeProfileOptimizer opt(*matrix, requirementsFor(small));
  // In order: the trade to 2 x 4, the growth of the smaller dim to 16 slots, and the shrinking of
  // the larger to 4.
  EXPECT_EQ(tileSizesOf(opt.getNeighbourStates(free2, TTShape({1, 8}))),
            vector<vector<int>>({{2, 4}, {2, 8}, {1, 4}}));
  ModelMode free3 = makeMode("f3", 3, nullopt);
  auto cube = matrixModel({free3}, {4, 4, 4});
  HeProfileOptimizer opt3(*cube, requirementsFor(small));
  vector<vector<int>> n3 = tileSizesOf(opt3.getNeighbourStates(free3, TTShape({4, 8, 8})));
  // Shrink halves the first largest entry; growing to 512 slots is beyond
  // the context's 64.
  EXPECT_EQ(n3.back(), vector<int>({4, 4, 8}));
  EXPECT_EQ(count(n3.begin(), n3.end(), vector<int>({8, 8, 8})), 0);

  EXPECT_EQ(tileSizesOf(opt.getAllLayouts(free2, 4)), vector<vector<int>>({{4, 1}, {2, 2}, {1, 4}}));
  // The flag picks between spreading the slots over the dims, 32 as 4 x 8, and putting them all in
  // the last one, 1 x 32.
  EXPECT_EQ(opt.getStartState(free2, 32, true)->getTileSizes(), vector<int>({4, 8}));
  EXPECT_EQ(opt.getStartState(free2, 32, false)->getTileSizes(), vector<int>({1, 32}));
}

TEST(HeProfileOptimizerTest, Comparison)
{
  auto he = make_shared<FakeCandidateContext>();
  auto plain = batchModel({makeMode("b", 2, 1)});
  HeRunRequirements req = requirementsFor(he);
  req.setMaxPredictCpuTime(1000);
  req.setMaxModelMemory(100);
  HeProfileOptimizer opt(*plain, req);

  // The largest of the ratios decides: 500 / 1000 = 0.5 against 80 / 100 = 0.8 gives 0.8, and 1500
  // / 1000 gives 1.5. A ratio of exactly 1 still satisfies the limits, as the next checks show.
  EXPECT_DOUBLE_EQ(opt.getMaxMeasuredToRequiredRatio(profileWith(500, 80)), 0.8);
  EXPECT_DOUBLE_EQ(opt.getMaxMeasuredToRequiredRatio(profileWith(1500, 80)), 1.5);
  EXPECT_TRUE(opt.doesProfileSatisfiesLimitations(profileWith(1000, 100)));
  EXPECT_FALSE(opt.doesProfileSatisfiesLimitations(profileWith(1001, 100)));
  // Unmeasured values never break a limit.
  EXPECT_TRUE(opt.doesProfileSatisfiesLimitations(HeProfile()));

  struct Case
  {
    optional<HeProfile> a, b;
    // Whether a should replace b. Equal profiles give false, so a tie is no reason to replace b.
    bool better;
  };
  vector<Case> cases = {
      {nullopt, profileWith(1, 1), false},
      {profileWith(1, 1), nullopt, true},
      {nullopt, nullopt, false},
      {profileWith(400, 1), profileWith(500, 1), true},  // both within: the target decides
      {profileWith(500, 1), profileWith(500, 1), false}, // equal keeps b
      {profileWith(900, 1), profileWith(2000, 1), true}, // only a within
      {profileWith(2000, 1), profileWith(900, 1), false},
      {profileWith(1200, 1), profileWith(1500, 1), true}, // both over: the smaller ratio
      {profileWith(1500, 1), profileWith(1500, 1), false},
  };
  // In the cases over the limit, time alone sets the ratio, since memory is 1 of 100: 1200 / 1000
  // = 1.2 beats 1500 / 1000 = 1.5.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(opt.isBetter(cases[i].a, cases[i].b), cases[i].better) << "case " << i;
}

TEST(HeProfileOptimizerTest, ReasonsKeepTheLowestDepth)
{
  auto he = make_shared<FakeCandidateContext>();
  auto plain = batchModel({makeMode("b", 2, 1)});
  HeProfileOptimizer opt(*plain, requirementsFor(he));
  // One entry is kept per reason text. Depth 9 replaces 12, and the equal 9 that follows does not
  // replace it, so the 4 x 4 layout is the one printed.
  opt.storeReason("too deep", TTShape({2, 2}), nullopt, 12);
  opt.storeReason("too deep", TTShape({4, 4}), nullopt, 9);
  opt.storeReason("too deep", TTShape({8, 8}), nullopt, 9);
  opt.storeReason("another", nullopt, nullopt, nullopt);
  stringstream out;
  opt.printReasons(out);
  string s = out.str();
  EXPECT_EQ(s.rfind("Printing representative reasons for not finding a feasible HE profile:\n\n**********\nanother\n",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("Multiplication depth required: 9"), string::npos);
  EXPECT_EQ(s.find("Multiplication depth required: 12"), string::npos);
  EXPECT_NE(s.find(TTShape({4, 4}).toString(VERBOSITY_REGULAR)), string::npos);
  EXPECT_EQ(s.find(TTShape({8, 8}).toString(VERBOSITY_REGULAR)), string::npos);
}

TEST(HeProfileOptimizerTest, ChoosesTheCheapestLayout)
{
  auto he = make_shared<FakeCandidateContext>();
  auto plain = batchModel({makeMode("b", 2, 1)});
  HeProfileOptimizer opt(*plain, requirementsFor(he));
  stringstream out;
  optional<HeProfile> p = opt.getOptimizedProfile(false, out);
  ASSERT_TRUE(p.has_value()) << out.str();
  // With verbose off, a successful search writes nothing; reasons go to the stream when no profile
  // is returned.
  EXPECT_EQ(out.str(), "");

  // Three features and one sample fit the smallest tile; one squaring
  // consumes one chain index.
  EXPECT_EQ(p->tileLayout.getTileSizes(), vector<int>({4, 1}));
  EXPECT_EQ(p->optimalBatchSize, 1);
  EXPECT_EQ(p->modeName, "b");
  EXPECT_EQ(p->contextName, "FAKE_CKKS");
  const HeConfigRequirement& req = p->heConfReq;
  EXPECT_EQ(req.numSlots, 4);
  EXPECT_EQ(req.multiplicationDepth, 1);
  EXPECT_EQ(req.securityLevel, 128);
  EXPECT_EQ(req.fractionalPartPrecision, 40); // the best feasible one
  EXPECT_FALSE(req.bootstrappable);
  EXPECT_EQ(req.publicFunctions.rotate, CUSTOM_ROTATIONS);
  EXPECT_TRUE(req.publicFunctions.rotationSteps.empty());
  // One squaring needs one level, so inputs start at 1 and outputs end at 0; a higher start would
  // make each tile bigger, as the sizes below show.
  EXPECT_EQ(p->baseChainIndex, 1);
  const ModelMeasures& m = p->measures;
  EXPECT_EQ(m.chainIndexConsumedByModel, 1);
  EXPECT_EQ(m.chainIndexConsumedTotal, 1);
  EXPECT_EQ(m.bootstraps, 0);
  EXPECT_GT(m.predictCpuTime, 0);
  EXPECT_GT(m.encryptInputCpuTime, 0);
  EXPECT_GT(m.decryptOutputCpuTime, 0);
  // Times are in microseconds and a run handles one sample, so the throughput is runs per second.
  EXPECT_DOUBLE_EQ(m.throughput, 1000000.0 / m.predictCpuTime);
  // Inputs at chain index 1 and outputs at 0, one tile each, priced
  // slots * (chain index + 1); the context has no rotation keys.
  EXPECT_EQ(m.inputMemory, 8);
  // 4 slots x (0 + 1) here, against 4 x (1 + 1) = 8 for the input. The context below counts like
  // one tile at the top of its chain, 4 x 2 = 8, with nothing added for keys.
  EXPECT_EQ(m.outputMemory, 4);
  EXPECT_EQ(m.contextMemory, 8);

  // A larger layout is never cheaper for this model.
  EXPECT_GT(opt.getNumProfilesEvaluated(), 1);

  stringstream verbose;
  ASSERT_TRUE(opt.getOptimizedProfile(true, verbose).has_value());
  const string v = verbose.str();
  for (const string line : {"*** Searching profiles for mode b ***\n", "Current best layout: ( 4 x 1 )\n",
                            "*** Search summary for mode b ***\n", "Best profile:\n",
                            "Recommending the following HE profile:\nHE profile"})
    EXPECT_NE(v.find(line), string::npos) << line;
  EXPECT_EQ(v.find("Warning: the recommended profile"), string::npos);
}

TEST(HeProfileOptimizerTest, LatencyWithSystemSpecification)
{
  auto he = make_shared<FakeCandidateContext>();
  auto plain = batchModel({makeMode("b", 2, 1)});
  HeRunRequirements req = requirementsFor(he);
  req.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
  // The output's 4 bytes are divided by 2.0 and the input's 8 by 4.0; the server's time is divided
  // by 4 and the client's by 2. With these rates each transfer takes two seconds, which gives the
  // 4000000 in the total.
  req.setSystemSpec(2.0, 4.0, 4, 2);
  optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile(false, cout);
  ASSERT_TRUE(p.has_value());
  const ModelMeasures& m = p->measures;
  ASSERT_EQ(m.inputMemory, 8);
  ASSERT_EQ(m.outputMemory, 4);
  // Bytes over bytes per second, in microseconds: 8 bytes at 4 bytes/s take two seconds.
  EXPECT_EQ(m.clientUploadTime, 2000000);
  EXPECT_EQ(m.serverUploadTime, 2000000);
  EXPECT_EQ(m.clientLatency, (m.encryptInputCpuTime + m.decryptOutputCpuTime) / 2);
  EXPECT_EQ(m.serverLatency, m.predictCpuTime / 4);
  EXPECT_EQ(m.latency, m.clientLatency + m.serverLatency + 4000000);
}

TEST(HeProfileOptimizerTest, LocalSearchAgreesWithExhaustiveSearch)
{
  auto he = make_shared<FakeCandidateContext>();
  he->maxSlots = 256;
  he->fillMeasures();
  ModelMode mode = makeMode("m", 2, nullopt);
  auto plain = matrixModel({mode}, {8, 16});
  plain->sumDim = 0;

  HeRunRequirements req = requirementsFor(he);
  optional<HeProfile> local = HeProfileOptimizer(*plain, req).getOptimizedProfile(false, cout);
  // The exhaustive run is the yardstick for the local one. Only times are compared below, so two
  // different layouts of equal cost still agree.
  req.setExhaustiveSearch(true);
  HeProfileOptimizer exhaustive(*plain, req);
  optional<HeProfile> best = exhaustive.getOptimizedProfile(false, cout);
  ASSERT_TRUE(local.has_value());
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(local->measures.predictCpuTime, best->measures.predictCpuTime);
  // Every factorisation of 4 .. 256 slots into two powers of two.
  EXPECT_EQ(exhaustive.getNumProfilesEvaluated(), 3 + 4 + 5 + 6 + 7 + 8 + 9);

  // Summing over dim 0 inside tiles of 8 rotates by 1, 2 and 4: those keys,
  // and their memory, go into the profile.
  HeRunRequirements fixed = requirementsFor(he);
  fixed.setFixedTileLayout(TTShape({8, 16}));
  optional<HeProfile> rotating = HeProfileOptimizer(*plain, fixed).getOptimizedProfile(false, cout);
  ASSERT_TRUE(rotating.has_value());
  const HeConfigRequirement& r = rotating->heConfReq;
  EXPECT_EQ(r.publicFunctions.rotate, CUSTOM_ROTATIONS);
  EXPECT_FALSE(rotating->measures.rotationSteps.empty());
  EXPECT_FALSE(r.publicFunctions.rotationSteps.empty());
  // 128 slots times the number of chain indexes is the price of one tile at the top; the context
  // counts it once for itself and once per rotation key.
  EXPECT_EQ(rotating->measures.contextMemory,
            128LL * (r.multiplicationDepth + 1) * (1 + static_cast<long long>(r.publicFunctions.rotationSteps.size())));
}

TEST(HeProfileOptimizerTest, TooDeepModelReportsReasons)
{
  auto he = make_shared<FakeCandidateContext>();
  // Two squarings do not fit a chain of depth 1: the ordinary simulation fails for depth, and the
  // bootstrappable one is not possible because this context does not support it. Both reasons are
  // recorded, so both are expected in the output.
  he->maxDepth = 1;
  auto plain = batchModel({makeMode("b", 2, 1)});
  plain->numSquares = 2;
  HeProfileOptimizer opt(*plain, requirementsFor(he));
  stringstream out;
  EXPECT_FALSE(opt.getOptimizedProfile(false, out).has_value());
  string s = out.str();
  EXPECT_EQ(s.rfind("Couldn't find any feasible HE profile. Consider using a different library, relaxing your "
                    "security and precision requirements and/or simplifying your model.\n"
                    "Printing representative reasons for not finding a feasible HE profile:\n",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("Bootstrappable simulation not possible, HE context FAKE_CKKS does not support bootstrap"),
            string::npos);
  EXPECT_NE(s.find("Model's multiplication depth is too high for non-bootstrappable computation (with 4 slots, "
                   "security level 128, fractional precision 36 and integer precision 10). Maximal depth feasible "
                   "for FAKE_CKKS is 1"),
            string::npos);
  EXPECT_NE(s.find("Multiplication depth required: 2"), string::npos);
}

TEST(HeProfileOptimizerTest, ThrowingCandidatesAreRecordedAndSkipped)
{
  auto he = make_shared<FakeCandidateContext>();
  auto plain = batchModel({makeMode("b", 2, 1)});
  // The model throws in this mode for tiles of fewer than 8 rows. The exception drops that
  // candidate only, and the search goes on to layouts with 8 rows or more.
  plain->refusedMode = "b";
  plain->minRowsInTile = 8;
  stringstream out;
  optional<HeProfile> p = HeProfileOptimizer(*plain, requirementsFor(he)).getOptimizedProfile(false, out);
  ASSERT_TRUE(p.has_value()) << out.str();
  EXPECT_GE(p->tileLayout.getDim(0).getTileSize(), 8);

  // A mode that refuses every layout is skipped for the next one.
  plain = batchModel({makeMode("all-refused", 2, 1), makeMode("b", 2, 1)});
  plain->refusedMode = "all-refused";
  plain->minRowsInTile = 1 << 20;
  p = HeProfileOptimizer(*plain, requirementsFor(he)).getOptimizedProfile(false, out);
  ASSERT_TRUE(p.has_value()) << out.str();
  EXPECT_EQ(p->modeName, "b");

  // With no mode left, the refusal is reported with its layout.
  plain = batchModel({makeMode("all-refused", 2, 1)});
  plain->refusedMode = "all-refused";
  plain->minRowsInTile = 1 << 20;
  stringstream none;
  EXPECT_FALSE(HeProfileOptimizer(*plain, requirementsFor(he)).getOptimizedProfile(false, none).has_value());
  EXPECT_NE(none.str().find("**********\nSimulation failed: Too few rows in a tile\nTile layout:\n"), string::npos)
      << none.str();
}

TEST(HeProfileOptimizerTest, AesInputsAreSimulated)
{
  auto he = make_shared<FakeCandidateContext>();
  // With AES inputs the profile comes out bootstrappable although the model's single squaring
  // would not ask for it, so the context has to support bootstrapping.
  he->setSupportsBootstrapping(true);
  auto plain = batchModel({makeMode("b", 2, 1)});
  HeRunRequirements req = requirementsFor(he);
  req.setUseAesInputs(true);
  // Unsigned 16-bit numbers need 17 integer bits, one more than their width, just as 8 unsigned
  // bits give 9 in the table of the next test. The last check below rests on this.
  req.setAesNumberConfig(NumberConfig::integer(SIZE_16_BIT, UNSIGNED));
  stringstream out;
  optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile(false, out);
  ASSERT_TRUE(p.has_value()) << out.str();
  EXPECT_TRUE(p->useAesInputs);
  EXPECT_TRUE(p->heConfReq.bootstrappable);
  const ModelMeasures& m = p->measures;
  EXPECT_GT(m.decryptAesInputCpuTime, 0);
  EXPECT_GT(m.packAesInputCpuTime, 0);
  // -1 marks a measure not taken: the inputs arrive under AES here, so decrypting and packing them
  // replace the usual input encryption.
  EXPECT_EQ(m.encryptInputCpuTime, -1);
  // The numbers are summed from their bits in the slots: the chain holds their range.
  EXPECT_GE(p->heConfReq.integerPartPrecision, 17);
}

TEST(HeProfileOptimizerTest, AesNumbersSetTheIntegerPrecision)
{
  // Signed numbers take their width less the fraction bits, 16 - 10 = 6; unsigned ones take one
  // more, 8 + 1 = 9 and 8 - 8 + 1 = 1. A single bit takes 1, and a float counts as 0.
  const pair<NumberConfig, int> cases[] = {
      {NumberConfig::bit(), 1},
      {NumberConfig::integer(SIZE_8_BIT, UNSIGNED), 9},
      {NumberConfig::integer(SIZE_16_BIT, SIGNED), 16},
      {NumberConfig::integer(SIZE_32_BIT, SIGNED), 32},
      {NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 10), 6},
      {NumberConfig::fixedPoint(SIZE_8_BIT, UNSIGNED, 8), 1},
      {NumberConfig::floatingPoint(SIZE_16_BIT), 0},
  };
  for (const auto& [config, bits] : cases)
    EXPECT_EQ(config.getIntegerPartBits(), bits);
  // The scale holds a fixed-point fraction or a float's mantissa with room for the extraction's rounding.
  const pair<NumberConfig, int> fractions[] = {
      {NumberConfig::integer(SIZE_32_BIT, SIGNED), 42},        {NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 0), 42},
      {NumberConfig::integer(SIZE_8_BIT, UNSIGNED), 22},       {NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 15), 29},
      {NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 16), 42}, {NumberConfig::floatingPoint(SIZE_16_BIT), 29},
      {NumberConfig::floatingPoint(SIZE_32_BIT), 42},
  };
  // In this table the result follows the width, 22 bits for 8, 29 for 16 and 42 for 32, whatever
  // the kind of number. The 32-bit fixed-point case with 31 fraction bits further down expects
  // more, at least 45.
  for (const auto& [config, bits] : fractions)
    EXPECT_EQ(config.getFractionalPartBits(), bits);

  // An explicit requirement too narrow for the numbers is refused with the reason.
  auto he = make_shared<FakeCandidateContext>();
  he->setSupportsBootstrapping(true);
  auto plain = batchModel({makeMode("b", 2, 1)});
  // 16 slots, depth 20, 30 fractional and 8 integer bits, 128-bit security. The 8 is what fails:
  // signed 16-bit integers need 16.
  HeConfigRequirement explicitReq(16, 20, 30, 8, 128);
  explicitReq.bootstrappable = true;
  explicitReq.automaticBootstrapping = true;
  explicitReq.bootstrapConfig = he->getBootstrapChainIndexes(explicitReq);
  HeRunRequirements req = requirementsFor(he);
  req.setExplicitHeConfigRequirement(explicitReq);
  req.setUseAesInputs(true);
  req.setAesNumberConfig(NumberConfig::integer(SIZE_16_BIT, SIGNED));
  stringstream out;
  EXPECT_FALSE(HeProfileOptimizer(*plain, req).getOptimizedProfile(false, out).has_value());
  EXPECT_NE(out.str().find("The AES inputs' numbers need integer precision 16, more than the explicit HE config "
                           "requirement's 8"),
            string::npos)
      << out.str();

  // So is one too narrow for their fraction; without an explicit requirement the profile widens both.
  HeConfigRequirement wide(16, 20, 30, 20, 128);
  wide.bootstrappable = true;
  wide.automaticBootstrapping = true;
  wide.bootstrapConfig = he->getBootstrapChainIndexes(wide);
  req.setExplicitHeConfigRequirement(wide);
  // A float asks for 0 integer bits, so 20 is enough and the refusal is about the fraction, where
  // 42 exceeds 30.
  req.setAesNumberConfig(NumberConfig::floatingPoint(SIZE_32_BIT));
  stringstream narrow;
  EXPECT_FALSE(HeProfileOptimizer(*plain, req).getOptimizedProfile(false, narrow).has_value());
  EXPECT_NE(narrow.str().find("The AES inputs' numbers need fractional precision 42, more than the explicit HE "
                              "config requirement's 30"),
            string::npos)
      << narrow.str();
  // Raised to 50 so that the 45 or more bits expected for 31 fraction bits are feasible; without
  // an explicit requirement the optimiser is free to choose them.
  he->bestFracPrec = 50;
  HeRunRequirements open = requirementsFor(he);
  open.setUseAesInputs(true);
  open.setAesNumberConfig(NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 31));
  stringstream fine;
  optional<HeProfile> p = HeProfileOptimizer(*plain, open).getOptimizedProfile(false, fine);
  ASSERT_TRUE(p.has_value()) << fine.str();
  EXPECT_GE(p->heConfReq.fractionalPartPrecision, 45);

  // A binary32 float takes 42 fractional bits, which the converter of the dry run requires: the profile holds
  // them where the context's best feasible precision is lower.
  he->bestFracPrec = 40;
  he->bootstrapTargetChainIndex = 14;
  open.setAesNumberConfig(NumberConfig::floatingPoint(SIZE_32_BIT));
  stringstream floats;
  p = HeProfileOptimizer(*plain, open).getOptimizedProfile(false, floats);
  ASSERT_TRUE(p.has_value()) << floats.str();
  EXPECT_EQ(p->heConfReq.fractionalPartPrecision, 42);
}

TEST(HeProfileOptimizerTest, MissingPricesDropTheCandidate)
{
  auto he = make_shared<FakeCandidateContext>();
  // Prices stop at chain index 1 while two squarings need 2. The context could build the chain, so
  // the message names the benchmarks and not the maximal depth.
  he->fillMeasures(1);
  auto plain = batchModel({makeMode("b", 2, 1)});
  plain->numSquares = 2;
  stringstream out;
  EXPECT_FALSE(HeProfileOptimizer(*plain, requirementsFor(he)).getOptimizedProfile(false, out).has_value());
  EXPECT_NE(out.str().find("Model requires multiplication depth higher than what's present in FAKE_CKKS benchmarks "
                           "(with 4 slots, security level 128, fractional precision 36 and integer precision 10)"),
            string::npos)
      << out.str();
}

TEST(HeProfileOptimizerTest, BrokenLimitReturnsNothing)
{
  auto he = make_shared<FakeCandidateContext>();
  auto plain = batchModel({makeMode("b", 2, 1)});
  optional<HeProfile> p = HeProfileOptimizer(*plain, requirementsFor(he)).getOptimizedProfile(false, cout);
  ASSERT_TRUE(p.has_value());

  HeRunRequirements req = requirementsFor(he);
  // One microsecond under the best time found without a limit, so no candidate is expected to meet
  // it. A feasible profile is still printed for the user, but not returned; setting the limit to
  // exactly that time below succeeds.
  req.setMaxPredictCpuTime(p->measures.predictCpuTime - 1);
  stringstream out;
  EXPECT_FALSE(HeProfileOptimizer(*plain, req).getOptimizedProfile(false, out).has_value());
  EXPECT_NE(out.str().find("Found the following feasible profile that does not meet the HE run requirements:\n"
                           "HE profile"),
            string::npos)
      << out.str();

  req.setMaxPredictCpuTime(p->measures.predictCpuTime);
  req.setCircuitOptimization(true, "heft", 3, 1 << 21, 0, -1);
  optional<HeProfile> withRunOptions = HeProfileOptimizer(*plain, req).getOptimizedProfile(false, cout);
  ASSERT_TRUE(withRunOptions.has_value());
  EXPECT_TRUE(withRunOptions->circuitOptimization);
  EXPECT_EQ(withRunOptions->circuitSchedulingStrategy, "heft");
  EXPECT_EQ(withRunOptions->circuitMemoryLimit, 1 << 21);
}

TEST(HeProfileOptimizerTest, ModeRefusals)
{
  auto he = make_shared<FakeCandidateContext>();
  HeRunRequirements req = requirementsFor(he);
  // A fixed 3D layout with size 2 in dim 2: the first mode needs four dims and the second needs
  // dim 2 degenerate, so each is refused with its own reason before a layout is evaluated.
  req.setFixedTileLayout(TTShape({4, 2, 2}));
  auto plain = matrixModel({makeMode("four", 4, nullopt), makeMode("deg", 3, nullopt, {2})}, {2, 2, 2, 2});
  HeProfileOptimizer opt(*plain, req);
  stringstream out;
  EXPECT_FALSE(opt.getOptimizedProfile(false, out).has_value());
  EXPECT_NE(out.str().find("Model defines mode four that requires 4D tiles, which are not compatible with a fixed "
                           "tile layout of " +
                           TTShape({4, 2, 2}).toString(VERBOSITY_REGULAR)),
            string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Model defines mode deg that requires dimension 2 to be degenerate"), string::npos);
  EXPECT_EQ(opt.getNumProfilesEvaluated(), 0);

  // The mode's only dim is degenerate, so there is nothing to lay the slots out on. That is thrown
  // as an error instead of being added to the reasons.
  auto degenerateOnly = matrixModel({makeMode("d", 1, nullopt, {0})}, {2});
  EXPECT_THROW(HeProfileOptimizer(*degenerateOnly, requirementsFor(he)).getOptimizedProfile(false, out),
               runtime_error);

  HeRunRequirements withBatch = requirementsFor(he);
  withBatch.optimizeForBatchSize(2);
  stringstream out2;
  auto noBatch = matrixModel({makeMode("nb", 2, nullopt)}, {2, 2});
  EXPECT_FALSE(HeProfileOptimizer(*noBatch, withBatch).getOptimizedProfile(false, out2).has_value());
  EXPECT_NE(out2.str().find("Model defines mode nb with no batch dimension, cannot include a requirement for batch "
                            "size"),
            string::npos);
}

TEST(HeProfileOptimizerTest, ExplicitRequirement)
{
  auto he = make_shared<FakeCandidateContext>();
  auto plain = batchModel({makeMode("b", 2, 1)});
  auto withExplicit = [&](const HeConfigRequirement& r) {
    HeRunRequirements req = requirementsFor(he);
    req.setExplicitHeConfigRequirement(r);
    return req;
  };

  HeConfigRequirement noConjugate(16, 20, 30, 8, 128);
  noConjugate.publicFunctions.conjugate = ConjugationSupport::FALSE;
  try {
    // The constructor itself checks the requirement, so ADD_FAILURE is reached only if it accepts
    // one without a conjugate key.
    HeProfileOptimizer(*plain, withExplicit(noConjugate));
    ADD_FAILURE();
  } catch (const runtime_error& e) {
    EXPECT_STREQ(e.what(), "Explicit HE config requirement in HE run requirements must contain conjugate key");
  }

  // The explicit depth bounds the model; the simulation reports a too deep
  // model against it.
  plain->numSquares = 2;
  stringstream out;
  EXPECT_FALSE(HeProfileOptimizer(*plain, withExplicit(HeConfigRequirement(16, 1, 30, 8, 128)))
                   .getOptimizedProfile(false, out)
                   .has_value());
  EXPECT_NE(out.str().find("Multiplication depth of the explicit HE config requirement is 1"), string::npos)
      << out.str();

  // Within the explicit depth, the explicit requirement is kept whole.
  HeConfigRequirement explicitReq(16, 20, 30, 8, 128);
  optional<HeProfile> p = HeProfileOptimizer(*plain, withExplicit(explicitReq)).getOptimizedProfile(false, cout);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->tileLayout.getNumSlotsInTile(), 16);
  EXPECT_TRUE(p->heConfReq == explicitReq);
  // The chain has 20 levels, but the two squarings use 2, so inputs start at 2 and not at the top.
  EXPECT_EQ(p->baseChainIndex, 2);
}

TEST(HeProfileOptimizerTest, BootstrappableCandidateWinsWhenTheModelIsTooDeep)
{
  auto he = make_shared<FakeCandidateContext>();
  he->setSupportsBootstrapping(true);
  he->maxDepth = 12;
  auto plain = batchModel({makeMode("b", 2, 1)});
  // 15 squarings exceed the deepest chain of 12, so no ordinary chain can hold the model.
  plain->numSquares = 15;
  stringstream out;
  optional<HeProfile> p = HeProfileOptimizer(*plain, requirementsFor(he)).getOptimizedProfile(false, out);
  ASSERT_TRUE(p.has_value()) << out.str();
  EXPECT_TRUE(p->heConfReq.bootstrappable);
  EXPECT_TRUE(p->heConfReq.automaticBootstrapping);
  EXPECT_EQ(p->heConfReq.multiplicationDepth, 12);
  // With bootstrapping the inputs start at 10, below the top of 12; 15 squarings from there cannot
  // finish without at least one bootstrap.
  EXPECT_EQ(p->baseChainIndex, 10);
  EXPECT_GE(p->measures.bootstraps, 1);
}

TEST(HeProfileOptimizerTest, LongComputationWarning)
{
  auto he = make_shared<FakeCandidateContext>();
  // The first argument is the highest chain index priced; the second raises the prices, here
  // enough for the total to pass a minute.
  he->fillMeasures(40, 10000000);
  auto plain = batchModel({makeMode("b", 2, 1)});
  stringstream out;
  optional<HeProfile> p = HeProfileOptimizer(*plain, requirementsFor(he)).getOptimizedProfile(true, out);
  ASSERT_TRUE(p.has_value());
  const ModelMeasures& m = p->measures;
  const long long c = m.predictCpuTime + m.encryptInputCpuTime + m.decryptOutputCpuTime;
  ASSERT_GT(c, 60000000);
  EXPECT_NE(out.str().find("Warning: the recommended profile computation time is expected to be long (" +
                           to_string(c / 1000000) + " seconds)\n"),
            string::npos)
      << out.str();
}

TEST(HeProfileOptimizerTest, TransformerModeKeepsTheBetterOfItsLayoutWithAndWithoutBootstrapping)
{
  auto he = make_shared<FakeCandidateContext>();
  he->setSupportsBootstrapping(true);
  he->maxDepth = 12;
  // The mode's name is what selects the transformer search; the mode itself is a 2D one here, and
  // the fixed 4 x 4 layout stands in for the usual 3D shapes.
  auto plain = matrixModel({makeMode(ModelMode::TRANSFORMER_MODE, 2, nullopt)}, {4, 4});
  HeRunRequirements req = requirementsFor(he);
  req.setFixedTileLayout(TTShape({4, 4}));
  // A network that fits an ordinary chain does not pay for bootstrapping; a deeper one bootstraps.
  for (int squares : {2, 15}) {
    plain->numSquares = squares;
    stringstream out;
    optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile(true, out);
    ASSERT_TRUE(p.has_value()) << out.str();
    EXPECT_NE(out.str().find("Starting transformer search for transformer_3d\nTrying shape: ( 4 x 4 )\n"),
              string::npos);
    // The chain holds 12 levels: 2 squarings fit and must not bootstrap, 15 do not fit and must.
    EXPECT_EQ(p->heConfReq.bootstrappable, squares > he->maxDepth) << squares;
    EXPECT_EQ(p->measures.bootstraps > 0, squares > he->maxDepth) << squares;
    EXPECT_EQ(p->tileLayout.getTileSizes(), vector<int>({4, 4}));
  }
}

TEST(HeProfileOptimizerTest, FitMode)
{
  auto he = make_shared<FakeCandidateContext>();
  PlainModelHyperParams hp;
  hp.trainable = true;
  // No batch size is required below, so the fit batch size supplies it: 4 becomes both the optimal
  // batch size and the tile size of the batch dim.
  hp.fitHyperParams.fitBatchSize = 4;
  hp.fitHyperParams.numberOfIterations = 3;
  auto plain =
      make_shared<OptFakePlainModel>(PlainTensorMetadata({3, -1}, false, 1), vector<ModelMode>{makeMode("b", 2, 1)}, hp);
  optional<HeProfile> p = HeProfileOptimizer(*plain, requirementsFor(he)).getOptimizedProfile(false, cout);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->fitMode);
  EXPECT_EQ(p->optimalBatchSize, 4);
  EXPECT_EQ(p->tileLayout.getDim(1).getTileSize(), 4);
  const ModelMeasures& m = p->measures;
  EXPECT_GT(m.fitCpuTime, 0);
  // Fit mode leaves the predict time and output memory at -1, since training yields a model and
  // not outputs.
  EXPECT_EQ(m.predictCpuTime, -1);
  EXPECT_EQ(m.outputMemory, -1);
  EXPECT_NE(m.decryptModelCpuTime, -1);
  // One timed fit covers 3 iterations of 4 samples, 12 samples in all, and the time is in
  // microseconds.
  EXPECT_DOUBLE_EQ(m.throughput, 4.0 * 3 * 1000000 / m.fitCpuTime);

  // Training that sinks to the abort mark ends the run as too deep.
  plain->numSquares = 60;
  stringstream out;
  EXPECT_FALSE(HeProfileOptimizer(*plain, requirementsFor(he)).getOptimizedProfile(false, out).has_value());
  EXPECT_NE(out.str().find("Model's multiplication depth is too high for non-bootstrappable computation"),
            string::npos)
      << out.str();
}

namespace {

// The fake context's cost table with every one-pass bootstrap free, or, as in a table measured before
// one-pass bootstraps were priced apart, without their entries.
void priceOnePassBootstraps(FakeCandidateContext& he, bool free)
{
  // Refilling first restores entries an earlier call erased, so calls can alternate between the
  // two tables in any order.
  he.fillMeasures();
  // The header has no increment because erase already returns the next element; stepping again
  // would skip an entry or run past the end.
  for (auto it = he.measures.begin(); it != he.measures.end();) {
    bool onePass = it->first.find("OnePass.") != string::npos;
    if (onePass && !free)
      it = he.measures.erase(it);
    else {
      if (onePass)
        it->second = 0;
      ++it;
    }
  }
}

} // namespace

// A model too deep for the chain bootstraps; with 1 integer bit at 40 fractional bits its declared range
// bootstraps in one pass (the first prime holds it 2^12 below), priced at the one-pass entry, which an older
// table lacks and prices as an ordinary bootstrap. At 10 integer bits the same model bootstraps in two passes
// and the one-pass entry is never used.
TEST(HeProfileOptimizerTest, OnePassSplitsPriceTheirBootstrapsAtTheOnePassEntry)
{
  auto he = make_shared<FakeCandidateContext>();
  he->setSupportsBootstrapping(true);
  he->maxDepth = 12;
  auto plain = batchModel({makeMode("b", 2, 1)});
  plain->numSquares = 15;
  for (int integerBits : {1, 10}) {
    HeRunRequirements req = requirementsFor(he);
    req.setIntegerPartPrecision(integerBits);
    map<bool, HeProfile> byTable;
    // The table without one-pass prices goes first: its layout is then fixed for the second run
    // through req, which is rebuilt for each number of integer bits.
    for (bool free : {false, true}) {
      priceOnePassBootstraps(*he, free);
      stringstream out;
      optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile(false, out);
      ASSERT_TRUE(p.has_value()) << out.str();
      ASSERT_TRUE(p->heConfReq.bootstrappable);
      EXPECT_EQ(p->heConfReq.fractionalPartPrecision, 40);
      EXPECT_EQ(p->heConfReq.integerPartPrecision, integerBits);
      // The same layout under both tables, so that only the bootstraps' prices differ.
      req.setFixedTileLayout(p->tileLayout);
      byTable[free] = *p;
    }
    const HeProfile& older = byTable[false];
    const HeProfile& current = byTable[true];
    ASSERT_GE(older.measures.bootstraps, 1);
    const int slots = older.heConfReq.numSlots;
    const long long ordinaryPrice = RunStats::getOperationTime(he->measures, RunStats::BOOTSTRAP, 10, slots, DEVICE_CPU);
    // With 1 integer bit each bootstrap drops from the ordinary price to zero, so the gain is
    // their number times that price. With 10 bits the one-pass entries are not used, so the two
    // tables give the same time.
    const long long saved = integerBits == 1 ? older.measures.bootstraps * ordinaryPrice : 0;
    EXPECT_EQ(older.measures.predictCpuTime - current.measures.predictCpuTime, saved) << integerBits;
  }
}

// Where the most fractional bits the chain holds leave the first prime no room for the reduction's headroom
// (55/1: q0 of 56 bits, two passes), a narrower split that still holds the requested precision takes one pass
// (47/1: q0 of 60 bits). The optimiser takes it when its bootstraps are priced lower, and keeps the most
// fractional bits when they cost the same.
TEST(HeProfileOptimizerTest, PrefersTheOnePassSplitWhenItIsFaster)
{
  auto he = make_shared<FakeCandidateContext>();
  he->setSupportsBootstrapping(true);
  he->maxDepth = 12;
  he->bestFracPrec = 55;
  auto plain = batchModel({makeMode("b", 2, 1)});
  plain->numSquares = 15;
  HeRunRequirements req = requirementsFor(he);
  req.setIntegerPartPrecision(1);
  // 30 is the least that is accepted and true asks for the most the chain can hold, so both 47 and
  // 55 qualify.
  req.setFractionalPartPrecision(30, true);
  for (bool free : {false, true}) {
    priceOnePassBootstraps(*he, free);
    stringstream out;
    optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile(false, out);
    ASSERT_TRUE(p.has_value()) << out.str();
    // Free one-pass bootstraps make 47 bits the faster split. Without their entries both splits
    // pay the ordinary price, and the tie goes to 55.
    EXPECT_EQ(p->heConfReq.fractionalPartPrecision, free ? 47 : 55) << free;
    EXPECT_EQ(p->heConfReq.integerPartPrecision, 1);
    EXPECT_GE(p->measures.bootstraps, 1);
  }
  // A requested precision above the one-pass split leaves the most fractional bits alone.
  req.setFractionalPartPrecision(48, true);
  // One-pass bootstraps are free again, so price favours 47; only the minimum of 48 rules it out.
  priceOnePassBootstraps(*he, true);
  stringstream out;
  optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile(false, out);
  ASSERT_TRUE(p.has_value()) << out.str();
  EXPECT_EQ(p->heConfReq.fractionalPartPrecision, 55);
}

// AES inputs bootstrap their bit tiles within 2^1. At 40/10 (q0 of 51 bits) those take two passes, and no
// narrower fraction widens the first prime from 10 integer bits; 12 integer bits put q0 13 bits above the scale,
// where bits take one pass. The optimiser takes the wider integer part when its bootstraps are priced lower.
TEST(HeProfileOptimizerTest, AesBitsPreferTheIntegerPartThatBootstrapsThemInOnePass)
{
  auto he = make_shared<FakeCandidateContext>();
  he->setSupportsBootstrapping(true);
  auto plain = batchModel({makeMode("b", 2, 1)});
  HeRunRequirements req = requirementsFor(he);
  req.setUseAesInputs(true);
  // Unsigned 8-bit integers need 9 integer bits, so both 10 and 12 hold them and the bootstrap
  // price decides.
  req.setAesNumberConfig(NumberConfig::integer(SIZE_8_BIT, UNSIGNED));
  map<bool, HeProfile> byTable;
  for (bool free : {false, true}) {
    priceOnePassBootstraps(*he, free);
    stringstream out;
    optional<HeProfile> p = HeProfileOptimizer(*plain, req).getOptimizedProfile(false, out);
    ASSERT_TRUE(p.has_value()) << out.str();
    EXPECT_EQ(p->heConfReq.integerPartPrecision, free ? 12 : 10) << free;
    EXPECT_EQ(p->heConfReq.fractionalPartPrecision, 40) << free;
    byTable[free] = *p;
  }
  // The gain has to show in the AES step, since that is where the bit tiles are bootstrapped.
  EXPECT_LT(byTable[true].measures.decryptAesInputCpuTime, byTable[false].measures.decryptAesInputCpuTime);
}
