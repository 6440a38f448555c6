// Read-only services of plaintext tile tensors: the integrity check against the shape.

#include <cmath>
#include <complex>
#include <iostream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTEncoder.h"
#include "math/TTIterator.h"

using namespace std;

namespace ulvarix {

namespace {

template <typename T>
double checkSlots(const TTShape& shape, const T* expected, double eps,
                  const function<vector<T>(int)>& decodeTile)
{
  double maxDiff = 0;
  TTIterator it(shape);
  for (int t = 0; t < shape.getNumUsedTiles(); ++t) {
    it.setTile(t);
    vector<T> actual = decodeTile(t);
    do {
      if (!it.isUsed() && it.isUnknown())
        continue;
      T exp = it.isUsed() ? expected[it.getOriginalPos()] : T();
      T act = actual.at(it.getInternalPos());
      double diff = abs(act - exp);
      if (diff > eps) {
        cout << "Tile tensor integrity check failed." << endl;
        if (!it.isUsed())
          cout << "At an unused slot location" << endl;
        cout << "Tile tensor iterator at current position:" << endl;
        it.debugPrint(cout);
        cout.precision(8);
        cout << "Actual value: " << act << endl;
        cout << "Expected value: " << exp << endl;
        cout << "Diff: " << diff << endl;
        cout << "Epsilon: " << eps << endl;
        throw runtime_error("Tile tensor integrity check failed.");
      }
      maxDiff = max(maxDiff, diff);
    } while (it.nextInTile());
  }
  return maxDiff;
}

} // namespace

double PTileTensor::assertIntegrity(double eps) const
{
  if (!packed)
    return 0;
  shape.validate();
  TTEncoder ttEnc(*he, NONE);
  ttEnc.getEncoder().setDecryptAddedNoiseEnabled(false);
  DoubleTensor expected = ttEnc.decodeDouble(*this);
  Encoder enc(*he);
  enc.setDecryptAddedNoiseEnabled(false);
  int c = shape.getComplexPackedDim();
  if (c < 0) {
    function<vector<double>(int)> decode = [&](int t) { return enc.decodeDouble(getTileByFlatIndex(t)); };
    return checkSlots<double>(shape, expected.data(), eps, decode);
  }
  ComplexTensor packed =
      ComplexTensor::createPacked(expected, c, TTComplexPackUtils::getComplexBlockSize(shape, c));
  TTShape preprocessed = TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  function<vector<complex<double>>(int)> decode = [&](int t) {
    return enc.decodeComplex(getTileByFlatIndex(t));
  };
  return checkSlots<complex<double>>(preprocessed, packed.data(), eps, decode);
}

} // namespace ulvarix
