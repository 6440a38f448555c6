// Tile tensors end to end on the real CKKS back end.
#include <sstream>

#include <gtest/gtest.h>

#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"

using namespace std;
using namespace ulvarix;
using namespace ulvarix::tt;

TEST(TileTensorSealTest, ArithmeticSumsRotationsAndSaves)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(512, 4, 40, 10);
  SealCkksContext he;
  he.init(req);
  TTEncoder enc(he, NONE);
  DoubleTensor a = counting({32, 10}, -100);
  a.multiplyScalar(0.01);
  DoubleTensor b = counting({32, 10}, 5);
  b.multiplyScalar(0.02);
  CTileTensor ca(he), cb(he);
  enc.encodeEncrypt(ca, TTShape({32, 16}), a);
  enc.encodeEncrypt(cb, TTShape({32, 16}), b);

  CTileTensor prod = ca.getMultiply(cb);
  DoubleTensor expected(a);
  expected.elementMultiply(b);
  expectNear(enc.decryptDecodeDouble(prod), expected, 1e-3);

  prod.sumOverDim(1);
  DoubleTensor summed(expected);
  summed.sumOverDim(1);
  expectNear(enc.decryptDecodeDouble(prod), summed, 1e-3);

  ca.rotateAlongDim(0, 3);
  DoubleTensor rotated(a);
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 10; ++j)
      rotated.at(i, j) = a.at((i + 3) % 32, j);
  expectNear(enc.decryptDecodeDouble(ca), rotated, 1e-3);

  stringstream ss;
  prod.save(ss);
  CTileTensor back(he);
  back.load(ss);
  expectNear(enc.decryptDecodeDouble(back), summed, 1e-3);
}
