/*
 * Feeds hand-built ONNX tensor messages to NeuralNetOnnxParser::parseTensorContent and checks what
 * comes out. One table lists messages that must convert, with the expected shape and row-major
 * values; the other lists messages that must throw, with the expected start of the error text.
 * Cases are either typed value lists or raw bytes, and the raw ones are laid out low byte first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ai/nn/OnnxTestUtils.h"

using namespace std;
using namespace ulvarix;

namespace {

// Does not compare the length of raw with dims or type, which lets the tables below build messages
// whose bytes and shape disagree.
onnx::TensorProto rawTensor(int type, const vector<int64_t>& dims, const string& raw)
{
  onnx::TensorProto t;
  t.set_data_type(type);
  for (int64_t d : dims)
    t.add_dims(d);
  t.set_raw_data(raw);
  return t;
}

// Writes each float low byte first by shifting, so the result is the same on any host byte order.
// For example 1.0f has the bits 0x3f800000 and becomes the bytes 00 00 80 3f.
string floatBytes(const vector<float>& values)
{
  string s(values.size() * 4, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t u;
    memcpy(&u, &values[i], 4);
    for (int b = 0; b < 4; ++b)
      s[i * 4 + b] = static_cast<char>((u >> (8 * b)) & 0xff);
  }
  return s;
}

} // namespace

TEST(OnnxTensorImportTest, ValuesAndShapes)
{
  struct Case
  {
    string name;
    onnx::TensorProto tensor;
    vector<int> shape;
    vector<double> values; // row-major
  };
  const vector<float> six = {1, 2, 3, 4, 5, 6.5f};
  onnx::TensorProto dbl;
  dbl.set_data_type(onnx::TensorProto::DOUBLE);
  dbl.add_dims(2);
  dbl.add_double_data(0.1);
  dbl.add_double_data(-2);
  // Sixteen bytes is exactly two doubles, so the raw data would also fit the shape; only the
  // precedence of the typed list yields 0.1 and -2.
  dbl.set_raw_data(string(16, '\x7f')); // typed values win
  // No dims are added, which makes this a scalar: an empty shape that still holds one value.
  onnx::TensorProto i64;
  i64.set_data_type(onnx::TensorProto::INT64);
  i64.add_int64_data(-5);
  // Byte strings that may contain zeros pass an explicit length, since a plain literal would end
  // at the first zero byte. In the int16 case fe ff reads as 0xfffe, which is -2, and 02 01 as
  // 0x0102, which is 258.
  vector<Case> cases = {
      {"float list", OnnxBuilder::floatTensor("", {2, 3}, six), {2, 3}, {1, 2, 3, 4, 5, 6.5}},
      {"float raw", rawTensor(onnx::TensorProto::FLOAT, {2, 3}, floatBytes(six)), {2, 3}, {1, 2, 3, 4, 5, 6.5}},
      {"float raw with surplus bytes", rawTensor(onnx::TensorProto::FLOAT, {2, 3}, floatBytes(six) + "xy"), {2, 3},
       {1, 2, 3, 4, 5, 6.5}},
      {"bool", rawTensor(onnx::TensorProto::BOOL, {3}, string("\x00\x01\x02", 3)), {3}, {0, 1, 1}},
      {"uint8", rawTensor(onnx::TensorProto::UINT8, {1}, "\xff"), {1}, {255}},
      {"int8", rawTensor(onnx::TensorProto::INT8, {1}, "\xff"), {1}, {-1}},
      {"int16", rawTensor(onnx::TensorProto::INT16, {2}, string("\xfe\xff\x02\x01", 4)), {2}, {-2, 258}},
      {"uint32", rawTensor(onnx::TensorProto::UINT32, {1}, string("\xff\xff\xff\xff", 4)), {1}, {4294967295.0}},
      {"int64 raw", rawTensor(onnx::TensorProto::INT64, {1}, string("\xfd\xff\xff\xff\xff\xff\xff\xff", 8)), {1}, {-3}},
      {"double list", dbl, {2}, {0.1, -2}},
      {"scalar", i64, {}, {-5}},
      {"empty vector", rawTensor(onnx::TensorProto::FLOAT, {0}, ""), {0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleTensor out;
    NeuralNetOnnxParser::parseTensorContent(c.tensor, out);
    EXPECT_EQ(out.getShape(), c.shape);
    EXPECT_EQ(out.order(), static_cast<int>(c.shape.size()));
    // Exact comparison works because the float inputs, 6.5 included, have exact binary forms, and
    // 0.1 is stored as a double from the start.
    EXPECT_EQ(out.getFlattened(false), c.values);
  }
}

TEST(OnnxTensorImportTest, Refusals)
{
  const string bad = "Bad data type 10 for a tensor. Expecting one of the following types: ";
  const string count = "Error when parsing tensor: tensor declares a shape with ";
  // The raw field is set but empty while four values sit in the int32 list, so the expected error
  // counts 0 values found.
  onnx::TensorProto int8List = rawTensor(onnx::TensorProto::INT8, {4}, "");
  for (int v : {1, 2, 3, 4})
    int8List.add_int32_data(v);
  struct Case
  {
    string name;
    onnx::TensorProto tensor;
    string message;
  };
  // Counts come from whole elements: 20 bytes of float are 5 values. The huge shape multiplies to
  // 2^90, too large for 64 bits, and the expected message reports 2^62 instead. The last
  // dimension, 2^32 + 1, would become 1 if cut to 32 bits and would then match the single float in
  // "abcd", so it must be caught before narrowing.
  vector<Case> cases = {
      {"short raw data", rawTensor(onnx::TensorProto::FLOAT, {2, 3}, string(20, '\0')),
       count + "6 values but the actual number of values found is 5"},
      {"int8 values only in a typed list", int8List, count + "4 values but the actual number of values found is 0"},
      {"float16 without data", rawTensor(onnx::TensorProto::FLOAT16, {1}, ""), bad},
      {"float16 with data", rawTensor(onnx::TensorProto::FLOAT16, {1}, "ab"), bad},
      // A huge declared shape is refused from the counts, before anything is allocated.
      {"huge shape", rawTensor(onnx::TensorProto::FLOAT, {1 << 30, 1 << 30, 1 << 30}, "abcd"),
       count + "4611686018427387904 values but the actual number of values found is 1"},
      {"empty dimension of a matrix", rawTensor(onnx::TensorProto::FLOAT, {2, 0}, ""),
       "Error when parsing tensor: tensor  has an empty dimension"},
      {"negative dimension", rawTensor(onnx::TensorProto::FLOAT, {-1}, "abcd"), "Error when parsing tensor: tensor"},
      {"dimension beyond 32 bits", rawTensor(onnx::TensorProto::FLOAT, {(int64_t(1) << 32) + 1}, "abcd"),
       "Error when parsing tensor: tensor  declares a dimension size 4294967297, outside the 32-bit integer range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleTensor out;
    string msg = errorOf([&] { NeuralNetOnnxParser::parseTensorContent(c.tensor, out); });
    // Only the start of the message is compared, so an expected text may stop before a variable
    // tail such as the list of accepted types. If nothing is thrown, msg is empty and the check
    // fails.
    EXPECT_EQ(msg.substr(0, c.message.size()), c.message) << msg;
  }
}
