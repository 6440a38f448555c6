/*
 * Checks that loading refuses enum values outside the known range, with an error naming the field
 * and the value. For each field, two objects differing in that enum alone are saved, and the first
 * differing byte locates the enum in the data. Forged numbers are then written at that offset, the
 * bytes are resealed so that the checksum does not hide the enum check, and the result is loaded.
 * Node types of a tensor circuit are tested separately, at an offset computed from the parts saved
 * before them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ai/completely_random_forest/CrfPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/TcTestUtils.h"
#include "hebase/TestUtils.h"
#include "math/aes/NumberConfig.h"

using namespace std;
using namespace ulvarix;

namespace {

using hetest::errorOf;
using hetest::resealed;
using hetest::savedBytes;

// Builds a small forest with one tree of a single leaf and one predictor over columns 0 and 1, so
// that two calls differ in just the method or the predictor type. Any method other than
// PREDICTION_METHOD_SUM selects voting.
CrfPlain forest(CrfPredictionMethod method, PredictorType firstPredictor)
{
  CrfLeafPlain leaf;
  leaf.partitionSubsets = {{0}};
  leaf.sampleCounters = {3, 1};
  CrfPlain f;
  f.addTree({leaf});
  f.setPredictors({PredictorDescription(firstPredictor, {0, 1})});
  f.setNumCols(2);
  f.setPredictionMethod(method == PREDICTION_METHOD_SUM ? "sum" : "voting");
  return f;
}

TensorCircuit circuit(PerFeatureScalesPropagation propagation)
{
  TensorCircuit tc{TensorCircuitConfig()};
  addInput(tc, NnDataShape({0, 2}, true, false));
  tc.getNode(0).perFeatureScalesPropagation = propagation;
  return tc;
}

// One saved enum: the bytes of an object holding each of two valid values (they differ only there),
// and a load that must refuse a forged value (into an initialised object, which keeps its saved bytes).
struct SavedEnumCase
{
  // Becomes part of the expected error, so it must match the wording used by the load.
  string field;
  // False saves the first valid value, true the second.
  function<string(bool)> savedWith;
  function<string(const string&)> loadIntoInitialised;
};

// Captures the target by value and loads into a fresh copy on each call, so one forged load cannot
// influence the next. After a failure the copy must still save to the same bytes as the target.
template <typename T>
function<string(const string&)> loadInto(T target)
{
  return [target](const string& bytes) {
    T copy = target;
    stringstream in(bytes);
    string error = errorOf([&] { copy.load(in); });
    if (!error.empty()) {
      EXPECT_EQ(savedBytes(copy), savedBytes(target));
    }
    return error;
  };
}

vector<SavedEnumCase> cases()
{
  return {
      {"forest prediction method",
       [](bool second) { return savedBytes(forest(second ? PREDICTION_METHOD_VOTING : PREDICTION_METHOD_SUM,
                                                  PREDICTOR_CATEGORICAL)); },
       loadInto(forest(PREDICTION_METHOD_VOTING, PREDICTOR_ORDINAL))},
      {"predictor type",
       [](bool second) {
         return savedBytes(forest(PREDICTION_METHOD_SUM, second ? PREDICTOR_ORDINAL : PREDICTOR_CATEGORICAL));
       },
       loadInto(forest(PREDICTION_METHOD_VOTING, PREDICTOR_ORDINAL))},
      {"number size",
       [](bool second) { return savedBytes(NumberConfig::integer(second ? SIZE_16_BIT : SIZE_8_BIT, SIGNED)); },
       loadInto(NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 7))},
      {"number signedness",
       [](bool second) { return savedBytes(NumberConfig::integer(SIZE_8_BIT, second ? UNSIGNED : SIGNED)); },
       loadInto(NumberConfig::fixedPoint(SIZE_32_BIT, UNSIGNED, 7))},
      {"per-feature scales propagation",
       [](bool second) { return savedBytes(circuit(second ? BACKWARD_PROPAGATION : FORWARD_PROPAGATION)); },
       [](const string& bytes) {
         TensorCircuit target{TensorCircuitConfig()};
         stringstream in(bytes);
         return errorOf([&] { target.load(in); });
       }},
  };
}

// If one string is a prefix of the other, the result is the length of the shorter one.
size_t firstDifference(const string& a, const string& b)
{
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i])
    ++i;
  return i;
}

// Overwrites four bytes in a copy of the data, in the machine's byte order. The caller must ensure
// that offset + 4 does not exceed the size.
string withInt32(string bytes, size_t offset, int32_t value)
{
  memcpy(&bytes[offset], &value, sizeof(value));
  return bytes;
}

} // namespace

TEST(SavedEnumValuesTest, UnknownValuesAreRefusedNamingTheField)
{
  for (const SavedEnumCase& c : cases()) {
    SCOPED_TRACE(c.field);
    string first = c.savedWith(false), second = c.savedWith(true);
    ASSERT_EQ(first.size(), second.size());
    size_t offset = firstDifference(first, second);
    ASSERT_LT(offset + 4, first.size());
    // Only the enum differs between the two saved forms (and so the checksum of a saved object).
    int32_t secondValue;
    memcpy(&secondValue, &second[offset], sizeof(secondValue));
    // Proves that the offset is right: putting the second value into the first form and resealing
    // it must reproduce the second form exactly.
    ASSERT_EQ(resealed(withInt32(first, offset, secondValue)), second);
    for (int32_t forged : {-1, 99, 1 << 30}) {
      string error = c.loadIntoInitialised(resealed(withInt32(first, offset, forged)));
      EXPECT_NE(error.find("Invalid " + c.field + " in the saved data: " + to_string(forged)), string::npos) << error;
    }
    // The genuine second value loads into the same kind of target, so the refusals above come from
    // the forged number.
    EXPECT_EQ(c.loadIntoInitialised(second), "");
  }
}

TEST(SavedEnumValuesTest, UnknownNodeTypeIsRefusedBeforeANodeIsBuilt)
{
  TensorCircuit tc = circuit(NO_PROPAGATION);
  // The node types follow the graph, the configuration and the node count.
  size_t offset = savedBytes(tc.graph).size() + savedBytes(tc.getConfig()).size() + 8;
  string good = savedBytes(tc);
  int32_t saved;
  memcpy(&saved, &good[offset], sizeof(saved));
  // Confirms the computed offset before anything is forged, since a wrong one would corrupt some
  // other field.
  ASSERT_EQ(saved, NODE_INPUT);
  // Covers both ends of the range: just below 0 and just above NODE_SLICE, the highest accepted
  // value. These bytes are not resealed, yet the node type error is the one expected.
  for (int32_t forged : {-1, NODE_SLICE + 1}) {
    TensorCircuit target{TensorCircuitConfig()};
    stringstream in(withInt32(good, offset, forged));
    EXPECT_EQ(errorOf([&] { target.load(in); }),
              "Invalid tensor circuit node type in the saved data: " + to_string(forged) + ", expected a value in [0, " +
                  to_string(NODE_SLICE) + "]");
  }
}
