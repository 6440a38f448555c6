/*
 * Checks how a set of model measurements survives its JSON and binary forms, how a memory total is
 * derived from it and how it prints. One helper fills an object with known values and another
 * compares two objects field by field. The round-trip tests write the filled object, read it into
 * a fresh one and compare the two. Rotation steps are checked apart from the shared comparison,
 * because the binary form restores them and the JSON form does not.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "ai/ModelMeasures.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/JsonWrapper.h"

using namespace std;
using namespace ulvarix;

namespace {

// The values differ from one another, so a field stored or read under another field's key shows up
// as a mismatch. inFlightMemory is left at its default and is set by the test that needs it.
ModelMeasures sampleMeasures()
{
  ModelMeasures m;
  m.predictCpuTime = 1;
  m.fitCpuTime = 2;
  m.initModelCpuTime = 3;
  m.decryptModelCpuTime = 4;
  m.encryptInputCpuTime = 5;
  m.decryptAesInputCpuTime = 6;
  m.packAesInputCpuTime = 7;
  m.adjustGenericInputCpuTime = 8;
  m.decryptOutputCpuTime = 9;
  m.modelMemory = 10;
  m.inputMemory = 11;
  m.outputMemory = 12;
  // 2^40 does not fit in 32 bits, so narrowing this field anywhere in a round trip would change
  // it.
  m.contextMemory = 1LL << 40;
  m.clientLatency = 14;
  m.serverLatency = 15;
  m.clientUploadTime = 16;
  m.serverUploadTime = 17;
  m.latency = 18;
  m.throughput = 19.5;
  m.chainIndexConsumedByModel = 20;
  m.chainIndexConsumedTotal = 21;
  m.bootstraps = 22;
  m.rotationSteps = {1, 2, 8};
  return m;
}

// Leaves out rotationSteps and inFlightMemory. A new measure needs a line both here and in
// sampleMeasures(), or the round trips will not notice that it was lost.
void expectSameValues(const ModelMeasures& a, const ModelMeasures& b)
{
  EXPECT_EQ(a.predictCpuTime, b.predictCpuTime);
  EXPECT_EQ(a.fitCpuTime, b.fitCpuTime);
  EXPECT_EQ(a.initModelCpuTime, b.initModelCpuTime);
  EXPECT_EQ(a.decryptModelCpuTime, b.decryptModelCpuTime);
  EXPECT_EQ(a.encryptInputCpuTime, b.encryptInputCpuTime);
  EXPECT_EQ(a.decryptAesInputCpuTime, b.decryptAesInputCpuTime);
  EXPECT_EQ(a.packAesInputCpuTime, b.packAesInputCpuTime);
  EXPECT_EQ(a.adjustGenericInputCpuTime, b.adjustGenericInputCpuTime);
  EXPECT_EQ(a.decryptOutputCpuTime, b.decryptOutputCpuTime);
  EXPECT_EQ(a.modelMemory, b.modelMemory);
  EXPECT_EQ(a.inputMemory, b.inputMemory);
  EXPECT_EQ(a.outputMemory, b.outputMemory);
  EXPECT_EQ(a.contextMemory, b.contextMemory);
  EXPECT_EQ(a.clientLatency, b.clientLatency);
  EXPECT_EQ(a.serverLatency, b.serverLatency);
  EXPECT_EQ(a.clientUploadTime, b.clientUploadTime);
  EXPECT_EQ(a.serverUploadTime, b.serverUploadTime);
  EXPECT_EQ(a.latency, b.latency);
  EXPECT_EQ(a.throughput, b.throughput);
  EXPECT_EQ(a.chainIndexConsumedByModel, b.chainIndexConsumedByModel);
  EXPECT_EQ(a.chainIndexConsumedTotal, b.chainIndexConsumedTotal);
  EXPECT_EQ(a.bootstraps, b.bootstraps);
}

} // namespace

TEST(ModelMeasuresTest, JsonRoundTripKeepsValuesButNotRotations)
{
  ModelMeasures m = sampleMeasures();
  JsonWrapper jw;
  jw.init();
  m.toJson(jw, "measures.");
  EXPECT_EQ(jw.getInt64("measures.context_memory"), 1LL << 40);
  EXPECT_EQ(jw.getInt("measures.bootstraps"), 22);

  ModelMeasures back;
  // The preset step has to survive the load: fromJson neither clears the list nor fills it with
  // the {1, 2, 8} of m.
  back.rotationSteps = {5};
  back.fromJson(jw, "measures.");
  expectSameValues(m, back);
  EXPECT_EQ(back.rotationSteps, vector<int32_t>({5}));
}

// The memory a prediction holds in flight is kept by the text form; a text written before it was kept reads -1.
TEST(ModelMeasuresTest, InFlightMemoryInTheTextAndTheInferenceTotal)
{
  ModelMeasures m = sampleMeasures();
  m.inFlightMemory = 12345;
  JsonWrapper jw;
  jw.init();
  m.toJson(jw, "measures.");
  ModelMeasures back;
  back.fromJson(jw, "measures.");
  EXPECT_EQ(back.inFlightMemory, 12345);

  // The pattern removes the comma in front of the key together with the value, so what remains is
  // still valid JSON. It accepts the number with or without quotes.
  const string text = regex_replace(jw.toString(), regex(R"(,\s*"in_flight_memory"\s*:\s*"?-?[0-9]+"?)"), "");
  // If the pattern stopped matching, the key would stay in the text and the check for -1 below
  // would no longer be about an absent key.
  ASSERT_EQ(text.find("in_flight_memory"), string::npos);
  JsonWrapper older;
  older.load(text);
  ModelMeasures old;
  // A preset other than -1 shows that the load itself writes the -1.
  old.inFlightMemory = 7;
  old.fromJson(older, "measures.");
  EXPECT_EQ(old.inFlightMemory, -1);

  ModelMeasures w;
  w.modelMemory = 100;
  w.contextMemory = 20;
  w.inputMemory = 3;
  w.outputMemory = 5;
  EXPECT_EQ(w.getInferenceMemory(), 128);  // not counted: the outputs alone
  w.inFlightMemory = 4;
  EXPECT_EQ(w.getInferenceMemory(), 128);  // the outputs are held in flight as well
  w.inFlightMemory = 50;
  // The larger of output and in-flight memory is counted, not their sum: 100 + 20 + 3 + 50 = 173.
  // With 4 in flight the outputs' 5 is larger, so the total stays 128.
  EXPECT_EQ(w.getInferenceMemory(), 173);
}

TEST(ModelMeasuresTest, BinaryRoundTripKeepsEverything)
{
  ModelMeasures m = sampleMeasures();
  stringstream ss;
  m.save(ss);
  ModelMeasures back;
  back.load(ss);
  expectSameValues(m, back);
  EXPECT_EQ(back.rotationSteps, m.rotationSteps);

  // Through the registry of loaders that need no context.
  stringstream ss2;
  m.save(ss2);
  // The caller names no type when loading, so the cast gives null if the stream led to a different
  // class, and the assertion stops the test before the pointer is used.
  auto loaded = dynamic_pointer_cast<ModelMeasures>(Saveable::loadWithoutContext(ss2));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->rotationSteps, m.rotationSteps);
}

TEST(ModelMeasuresTest, JsonNeedsInitialisedDocument)
{
  // Unlike the tests above, init() is not called, and both directions have to refuse the wrapper.
  JsonWrapper jw;
  ModelMeasures m;
  EXPECT_THROW(m.toJson(jw, ""), assert_error);
  EXPECT_THROW(m.fromJson(jw, ""), assert_error);
}

TEST(ModelMeasuresTest, Print)
{
  stringstream def;
  ModelMeasures().debugPrint("", VERBOSITY_REGULAR, def);
  EXPECT_EQ(def.str().rfind("Model measures", 0), 0u);
  // After the heading, a default object prints its bootstrap count even at -1, while its other
  // unset measures give no line.
  EXPECT_EQ(def.str().substr(def.str().find('\n') + 1), "Required bootstrap operations: -1\n");

  stringstream none;
  sampleMeasures().debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  stringstream line;
  // The number format comes from the stream, so it is set here. 2500000 is printed divided by a
  // million, as 2.50, and the -1 of Y produces no output.
  line << fixed;
  line.precision(2);
  ModelMeasures::printMeasure(line, "X", 2500000);
  ModelMeasures::printMeasure(line, "Y", -1);
  EXPECT_EQ(line.str(), "X: 2.50\n");

  // Latency lines only when the end-to-end latency is present.
  ModelMeasures m;
  m.clientLatency = 1000000;
  stringstream noLatency;
  m.debugPrint("", VERBOSITY_REGULAR, noLatency);
  EXPECT_EQ(noLatency.str().find("client-side latency"), string::npos);
  m.latency = 2000000;
  stringstream withLatency;
  m.debugPrint("", VERBOSITY_REGULAR, withLatency);
  EXPECT_NE(withLatency.str().find("Estimated client-side latency (s): 1.00"), string::npos);
  EXPECT_NE(withLatency.str().find("Estimated end-to-end inference latency (s): 2.00"), string::npos);
}
