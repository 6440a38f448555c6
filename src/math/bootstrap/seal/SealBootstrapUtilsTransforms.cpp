#include <iostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace std;

namespace ulvarix {

pair<CTile, CTile> SealBootstrapUtils::coef2slot(const CTile& ct) const
{
  TimerSection timer("coef2slot");
  if (configuration.coef2slotViaFFT)
    return coef2slotFFT(ct, configuration.supportComplexData);
  return getMulCipherWithDiagonalizedEncodingMatrix(ct, *encodedEncodingMatrix);
}

pair<CTile, CTile> SealBootstrapUtils::coef2slotFFT(const CTile& ct, bool withHigh) const
{
  if (configuration.verbosity >= 1)
    cout << "coef2slotFFT" << endl;
  // Three rescales in all, those of the factors below the first made inside them.
  const int outChainIndex = ct.getChainIndex() - 3;
  CTile t = ct;
  fftUtils->processCiphertextByLayers(fftUtils->c2sLayers, t);
  CTile u = t;
  u.conjugate();
  // The slots hold the low coefficients plus i times the high ones: twice the real part gives the low
  // ones and, for complex data, -i times twice the imaginary part the high ones (both exact steps).
  CTile high(context);
  if (withHigh) {
    high = t;
    high.sub(u);
    high.multiplyImaginaryUnit();
    high.negate();
  }
  t.add(u);
  for (CTile* part : {&t, &high}) {
    if (part->isEmpty())
      continue;
    while (part->getChainIndex() > outChainIndex)
      part->rescaleRaw();
    // Three factors' scales multiply to the table's scale up to the last bits of their rounding.
    if (!isMockup())
      part->assertCorrectScale("coef2slot out", 1e-14, 1e-10, true, -1);
  }
  return {t, high};
}

pair<CTile, CTile>
SealBootstrapUtils::getMulCipherWithDiagonalizedEncodingMatrix(const CTile& ct, const vector<PTile>& diagonals) const
{
  TimerSection timer("getMulCipherWithDiagonalizedEncodingMatrix");
  CTile a = getMulCipherWithDiagonalizedMatrix(ct, diagonals);
  CTile b = a;
  b.conjugate();
  if (!configuration.supportComplexData) {
    a.add(b);
    a.rescaleRaw();
    a.rescaleRaw();
    return {a, CTile(context)};
  }
  PTile p = getScale1Encoding(complex<double>(0, -1), a.getChainIndex());
  p.setChainIndex(a.getChainIndex());
  CTile c = a;
  c.multiplyPlainRaw(p);
  CTile d = c;
  d.conjugate();
  a.add(b);
  c.add(d);
  a.rescaleRaw();
  a.rescaleRaw();
  c.rescaleRaw();
  c.rescaleRaw();
  return {a, c};
}

CTile SealBootstrapUtils::slot2coef(CTile& ct1, CTile& ct2) const
{
  TimerSection timer("slot2coef");
  if (configuration.supportComplexData && configuration.slot2coefViaFFT)
    return slot2coefComplexFFT(ct1, ct2);
  if (configuration.supportComplexData) {
    CTile r = getMulCipherWithDiagonalizedDecodingMatrix(ct1, *encodedDecodingMatrixLow);
    r.add(getMulCipherWithDiagonalizedDecodingMatrix(ct2, *encodedDecodingMatrixHigh));
    r.rescaleRaw();
    return r;
  }
  if (configuration.slot2coefViaFFT)
    return slot2coefFFT(ct1);
  CTile r = getMulCipherWithDiagonalizedDecodingMatrix(ct1, *encodedDecodingRealsMatrix);
  r.rescaleRaw();
  return r;
}

CTile SealBootstrapUtils::slot2coefComplexFFT(const CTile& low, const CTile& high) const
{
  // The low coefficients plus i times the high ones.
  CTile a = high;
  a.multiplyImaginaryUnit();
  a.add(low);
  fftUtils->processCiphertextByLayers(fftUtils->s2cLayers, a);
  // Factors below the first rescale their inputs: what is left brings the result to the target.
  while (a.getChainIndex() > targetChainIndexUsed)
    a.rescaleRaw();
  a.assertCorrectScale("bootstrap out", 1e-14, 1e-10, true, -1);
  return a;
}

CTile SealBootstrapUtils::slot2coefFFT(const CTile& ct) const
{
  Verbosity verbosity = configuration.verbosity;
  if (verbosity >= 1)
    cout << "slot2coefFFT" << endl;
  CTile a = ct;
  CTile b = ct;
  if (!fftUtils->s2cHalvedConstantLayers.empty()) {
    // Real data: the high coefficients mirror the low ones, and the transform of both is the transform of
    // the low ones with the constant halved, plus its conjugate.
    fftUtils->processCiphertextByLayers(fftUtils->s2cHalvedConstantLayers, a);
    b = a;
    b.conjugate();
  } else {
    fftUtils->processCiphertextByLayers(fftUtils->s2cLayers, a);
    fftUtils->processCiphertextByLayers(fftUtils->s2cMirrorLayers, b);
  }
  if (verbosity >= 1) {
    a.debugPrint("FFT1", verbosity, cout);
    b.debugPrint("FFT2", verbosity, cout);
  }
  a.add(b);
  if (verbosity >= 1)
    a.debugPrint("FFT1+FFT2", verbosity, cout);
  while (a.getChainIndex() > targetChainIndexUsed)
    a.rescaleRaw();
  // Products of wide and narrow primes round differently from the table: a last-bit difference is no news.
  a.assertCorrectScale("bootstrap out", 1e-14, 1e-10, true, -1);
  return a;
}

CTile SealBootstrapUtils::getMulCipherWithDiagonalizedDecodingMatrix(const CTile& ct,
                                                                     const vector<PTile>& diagonals) const
{
  TimerSection timer("getMulCipherWithDiagonalizedDecodingMatrix");
  return getMulCipherWithDiagonalizedMatrix(ct, diagonals);
}

CTile SealBootstrapUtils::getMulCipherWithDiagonalizedMatrix(const CTile& ct, const vector<PTile>& diagonals) const
{
  TimerSection timer("getMulCipherWithDiagonalizedMatrix");
  const bool verbose = configuration.verbosity >= 1;
  vector<CTile> rotations(slots, CTile(context));
  getAllRotationsOf(ct, rotations);
  int count = static_cast<int>(diagonals.size());
  int jobs = count <= 32 ? 1 : 32;
  int jobSize = count <= 32 ? count : count / 32;
  int c = rotations[0].getChainIndex();
  if (verbose)
    cout << "chainIndex = " << c << endl;
  {
    TimerSection chainTimer("setChainIndex");
    int expected = diagonals.at(0).getChainIndex();
    if (c != expected) {
      cout << "Expecting chain-index = " << expected << " and got " << c << "." << endl;
      cout << "May need to fix default enc/decodingChainIndex indices in setEncodingMatrices()." << endl;
      throw runtime_error("Unexpected chain-index");
    }
  }
  if (verbose)
    cout << count << ": jobs=" << jobs << ", jobSize=" << jobSize << " : " << endl;
  vector<CTile> partial(jobs, CTile(context));
  for (int i = 0; i < jobs; ++i) {
    for (int k = i * jobSize; k < (i + 1) * jobSize; ++k) {
      if (i == 0 && verbose && k % 25 == 0)
        cout << " " << k;
      CTile term = rotations.at(k);
      term.multiplyPlainRaw(diagonals[k]);
      if (k == i * jobSize)
        partial[i] = std::move(term);
      else
        partial[i].add(term);
    }
    if (i == 0 && verbose)
      cout << endl;
  }
  CTile result = partial[0];
  for (int i = 1; i < jobs; ++i)
    result.add(partial[i]);
  return result;
}

void SealBootstrapUtils::getAllRotationsOf(const CTile& ct, vector<CTile>& rotations) const
{
  TimerSection timer("getAllRotationsOf");
  const bool verbose = configuration.verbosity >= 1;
  if (verbose)
    cout << "getAllRotationsOf:" << endl;
  queue<int> pending;
  pending.push(0);
  int remaining = slots;
  if (verbose)
    cout << "max number of threads = " << 1 << endl;
  mutex lock;
  rotJob(ct, rotations, pending, remaining, lock);
  if (verbose) {
    cout << endl;
    cout << "done creating rotations" << endl;
  }
}

void SealBootstrapUtils::rotJob(const CTile& ct, vector<CTile>& rotations, queue<int>& pending, int& remaining,
                                mutex&) const
{
  // One worker on the caller's thread: the lock is not taken.
  while (true) {
    int left = remaining;
    if (pending.empty()) {
      if (left == 0)
        return;
      // No other worker can add work: waiting would never end.
      throw runtime_error(to_string(left) + " rotations are not reachable from the rotation plan");
    }
    int c = pending.front();
    pending.pop();
    if (left == 0)
      return;
    if (rotationParent[c] != 0) {
      rotations[c] = rotations[rotationParent[c]];
      rotations[c].rotate(rotationStep[c]);
    } else {
      rotations[c] = ct;
      rotations[c].rotate(c);
    }
    for (int i = 1; i < slots; ++i)
      if (rotationParent[i] == c)
        pending.push(i);
    --remaining;
    if (configuration.verbosity >= 1 && remaining % 256 == 0)
      cout << remaining << " " << flush;
  }
}

} // namespace ulvarix
