/*
 * Pairs CTile calls with plain arithmetic on clear vectors, so that one parameterized test can
 * check ciphertext results slot by slot. A ContextCase builds the context and an OpCase supplies
 * the call: apply leaves its result in operand a, while expected works out the same result from
 * the unencrypted inputs through zipWith, mapValues, rotated and windowSums. The fixture at the
 * end receives one of each as a tuple and holds no state, so a test shares nothing with the next
 * one through it. The functions are inline because more than one test source may include the
 * header.
 */
#ifndef ULVARIX_TESTS_HEBASE_CTILEOPCASES_H_
#define ULVARIX_TESTS_HEBASE_CTILEOPCASES_H_

// The CTile operations as a table of cases that any back end can run: each
// case applies one operation to tiles encrypting known values and states the
// expected slot values and how many chain indexes the operation consumes.

#include <complex>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"

namespace ulvarix {
namespace testing_cases {

using Values = std::vector<std::complex<double>>;

/// A context under test: how to make it and how precise its results are.
struct ContextCase
{
  // Ends up in the generated test name, so it must be unique among the contexts and made of
  // letters, digits and underscores.
  std::string name;
  // A factory and not a ready context: the parameters are collected before any test runs, and a
  // test calls this to get a context of its own.
  std::function<std::shared_ptr<HeContext>()> make;
  // Largest error accepted when decrypted values are compared; it plays no part for a context that
  // holds no data.
  double eps;
};

// GoogleTest prints parameters through this operator; without it a failure would show the raw
// bytes of the struct.
inline std::ostream& operator<<(std::ostream& out, const ContextCase& c) { return out << c.name; }

/// Operands of one case: a and b are encrypted, p encoded, all at the same
/// chain index.
struct Operands
{
  // The one operand that may change. An operation that returns a new tile has to assign it back
  // here, since the checks read a.
  CTile& a;
  const CTile& b;
  const PTile& p;
};

// One row of the table. Rows are brace-initialized in member order, and needsValues comes last
// with a default so that a row may leave it out.
struct OpCase
{
  std::string name;
  std::function<void(Operands&)> apply;
  // Expected values of a, slot by slot, from the inputs a, b and p.
  std::function<Values(const Values& a, const Values& b, const Values& p)> expected;
  // Chain indexes the operation consumes; -1 when it depends on the back end.
  int levels;
  // Refused by back ends without data, which cannot scale values.
  bool needsValues = false;
};

inline std::ostream& operator<<(std::ostream& out, const OpCase& c) { return out << c.name; }

// The result takes its length from x and y is indexed without a check, so y must be at least as
// long.
inline Values zipWith(const Values& x, const Values& y,
                      const std::function<std::complex<double>(std::complex<double>, std::complex<double>)>& f)
{
  Values res(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    res[i] = f(x[i], y[i]);
  return res;
}

// Passes x as both inputs of zipWith and drops the second value, which keeps the loop in one
// place.
inline Values mapValues(const Values& x, const std::function<std::complex<double>(std::complex<double>)>& f)
{
  return zipWith(x, x, [&](std::complex<double> u, std::complex<double>) { return f(u); });
}

// A positive n moves values towards slot 0: {10, 20, 30, 40} with n = 1 gives {20, 30, 40, 10},
// and with n = -1 it gives {40, 10, 20, 30}. An empty x never reaches the remainder by zero.
inline Values rotated(const Values& x, int n)
{
  int size = static_cast<int>(x.size());
  Values res(size);
  // The remainder in C++ takes the sign of the dividend, so size is added and a second remainder
  // taken. For i = 0, n = -1 and size 8: -1 % 8 = -1, plus 8 is 7, the last slot.
  for (int i = 0; i < size; ++i)
    res[i] = x[(((i + n) % size) + size) % size];
  return res;
}

/// Slot i gets the sum of the n cyclically consecutive slots starting at i.
inline Values windowSums(const Values& x, int n)
{
  // Adds up the rotations by 0 to n - 1. {1, 2, 3, 4} with n = 2 gives {3, 5, 7, 5}, the last slot
  // wrapping round to 4 + 1; with n equal to the size every slot holds the total.
  Values res(x.size(), 0.0);
  for (int k = 0; k < n; ++k) {
    Values r = rotated(x, k);
    for (size_t i = 0; i < x.size(); ++i)
      res[i] += r[i];
  }
  return res;
}

using C = std::complex<double>;

// The lambdas at the top turn a function on single values into the three-vector signature of
// OpCase::expected, ignoring the inputs that the operation does not use. A new row needs a name
// not yet taken, because the names become test names.
inline std::vector<OpCase> ctileOpCases()
{
  auto plus = [](C u, C v) { return u + v; };
  auto minus = [](C u, C v) { return u - v; };
  auto times = [](C u, C v) { return u * v; };
  // f is captured by value, since the returned lambda is stored in the table and outlives this
  // call.
  auto withB = [](std::function<C(C, C)> f) {
    return [f](const Values& a, const Values& b, const Values&) { return zipWith(a, b, f); };
  };
  auto withP = [](std::function<C(C, C)> f) {
    return [f](const Values& a, const Values&, const Values& p) { return zipWith(a, p, f); };
  };
  auto unary = [](std::function<C(C)> f) {
    return [f](const Values& a, const Values&, const Values&) { return mapValues(a, f); };
  };
  // Uses the sign convention of rotated: rot(1) expects a left rotation, rot(-1) a right one.
  auto rot = [](int n) {
    return [n](const Values& a, const Values&, const Values&) { return rotated(a, n); };
  };
  return {
      {"add", [](Operands& o) { o.a.add(o.b); }, withB(plus), 0},
      {"addRaw", [](Operands& o) { o.a.addRaw(o.b); }, withB(plus), 0},
      {"sub", [](Operands& o) { o.a.sub(o.b); }, withB(minus), 0},
      {"subRaw", [](Operands& o) { o.a.subRaw(o.b); }, withB(minus), 0},
      {"multiply", [](Operands& o) { o.a.multiply(o.b); }, withB(times), 1},
      {"multiplyRawRelinRescale",
       [](Operands& o) {
         // The three steps together must match a plain multiply: relinearizing reduces the larger
         // ciphertext that the product leaves, and rescaling consumes the one chain index.
         o.a.multiplyRaw(o.b);
         o.a.relinearize();
         o.a.rescaleRaw();
       },
       withB(times), 1},
      {"getMultiply", [](Operands& o) { o.a = o.a.getMultiply(o.b); }, withB(times), 1},
      {"addTo", [](Operands& o) { o.b.addTo(o.a); }, withB(plus), 0},
      {"subFrom", [](Operands& o) { o.b.subFrom(o.a); }, withB(minus), 0},
      {"multiplyTo", [](Operands& o) { o.b.multiplyTo(o.a); }, withB(times), 1},
      {"addPlain", [](Operands& o) { o.a.addPlain(o.p); }, withP(plus), 0},
      {"addPlainRaw", [](Operands& o) { o.a.addPlainRaw(o.p); }, withP(plus), 0},
      {"subPlain", [](Operands& o) { o.a.subPlain(o.p); }, withP(minus), 0},
      {"subPlainRaw", [](Operands& o) { o.a.subPlainRaw(o.p); }, withP(minus), 0},
      {"multiplyPlain", [](Operands& o) { o.a.multiplyPlain(o.p); }, withP(times), 1},
      {"multiplyPlainRawRescale",
       [](Operands& o) {
         // A plaintext factor does not enlarge the ciphertext, so the rescale follows with no
         // relinearization between.
         o.a.multiplyPlainRaw(o.p);
         o.a.rescale();
       },
       withP(times), 1},
      {"addTileCipher", [](Operands& o) { o.a.addTile(o.b); }, withB(plus), 0},
      {"subTilePlain", [](Operands& o) { o.a.subTile(o.p); }, withP(minus), 0},
      {"multiplyTilePlain", [](Operands& o) { o.a.multiplyTile(o.p); }, withP(times), 1},
      {"addScalarInt", [](Operands& o) { o.a.addScalar(3); }, unary([](C u) { return u + 3.0; }), 0},
      {"addScalarDouble", [](Operands& o) { o.a.addScalar(-1.25); }, unary([](C u) { return u - 1.25; }), 0},
      {"addScalarRealComplex", [](Operands& o) { o.a.addScalar(C(0.5, 0)); },
       unary([](C u) { return u + 0.5; }), 0},
      {"multiplyScalarInt", [](Operands& o) { o.a.multiplyScalar(-2); }, unary([](C u) { return u * -2.0; }),
       0},
      {"multiplyScalarIntegralDouble", [](Operands& o) { o.a.multiplyScalar(3.0); },
       unary([](C u) { return u * 3.0; }), 0},
      {"multiplyScalarDouble", [](Operands& o) { o.a.multiplyScalar(0.5); }, unary([](C u) { return u * 0.5; }),
       1},
      {"multiplyScalarRawRescale",
       [](Operands& o) {
         // 1.5 is not integral and has to be encoded at a scale, hence the rescale and the one
         // chain index; the integral factors in the rows above cost none.
         o.a.multiplyScalarRaw(1.5);
         o.a.rescale();
       },
       unary([](C u) { return u * 1.5; }), 1},
      {"square", [](Operands& o) { o.a.square(); }, unary([](C u) { return u * u; }), 1},
      {"squareRawRelinRescale",
       [](Operands& o) {
         o.a.squareRaw();
         o.a.relinearize();
         o.a.rescale();
       },
       unary([](C u) { return u * u; }), 1},
      {"negate", [](Operands& o) { o.a.negate(); }, unary([](C u) { return -u; }), 0},
      {"conjugateOfReals", [](Operands& o) { o.a.conjugate(); }, unary([](C u) { return u; }), 0},
      {"getConjugate", [](Operands& o) { o.a = o.a.getConjugate(); }, unary([](C u) { return u; }), 0},
      {"nullifyImaginaryPartOfReals", [](Operands& o) { o.a.nullifyImaginaryPart(); },
       unary([](C u) { return u; }), -1},
      {"multiplyByChangingScale", [](Operands& o) { o.a.multiplyByChangingScale(2.0); },
       unary([](C u) { return u * 2.0; }), 0, true},
      {"rotateLeft", [](Operands& o) { o.a.rotate(1); }, rot(1), 0},
      {"rotateRight", [](Operands& o) { o.a.rotate(-1); }, rot(-1), 0},
      {"rotateBeyondSlots", [](Operands& o) { o.a.rotate(o.a.slotCount() + 2); }, rot(2), 0},
      {"rotateFullCircle", [](Operands& o) { o.a.rotate(-o.a.slotCount()); }, rot(0), 0},
      {"innerSum", [](Operands& o) { o.a.innerSum(); },
       [](const Values& a, const Values&, const Values&) { return windowSums(a, static_cast<int>(a.size())); }, 0},
      {"innerSumRange", [](Operands& o) { o.a.innerSum(1, 4, false); },
       [](const Values& a, const Values&, const Values&) { return windowSums(a, 4); }, 0},
      {"sumExpBySquaringLeftToRight", [](Operands& o) { o.a.sumExpBySquaringLeftToRight(3); },
       [](const Values& a, const Values&, const Values&) { return windowSums(a, 3); }, 0},
      {"sumExpBySquaringRightToLeft", [](Operands& o) { o.a.sumExpBySquaringRightToLeft(5); },
       [](const Values& a, const Values&, const Values&) { return windowSums(a, 5); }, 0},
      {"clearLastNSlots", [](Operands& o) { o.a.clearLastNSlots(3); },
       [](const Values& a, const Values&, const Values&) {
         Values res = a;
         // The subtraction is unsigned, so the input needs at least three slots. With eight, slots
         // 5, 6 and 7 become zero.
         for (size_t i = res.size() - 3; i < res.size(); ++i)
           res[i] = 0;
         return res;
       },
       1},
  };
}

/// Runs one case of the table on one context (TEST_P in CTileOpsTest.cpp);
/// a back end's tests instantiate it with their own ContextCase.
class CTileOpTest : public ::testing::TestWithParam<std::tuple<ContextCase, OpCase>>
{
};

} // namespace testing_cases
} // namespace ulvarix

#endif
