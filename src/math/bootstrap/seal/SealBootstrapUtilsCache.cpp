/*
 * Fills the encoded plaintexts that the coefficient-to-slot and slot-to-coefficient transforms
 * multiply by, from cache files where allowed and found, else by computing them. For each
 * direction the configuration picks joined FFT layers, held in fftUtils, or the diagonals of one
 * full matrix, held in this class. The constructor gets here through setEncodingMatrices after the
 * chain indices, the factors and fftUtils are set, since all of them are read here. File names
 * carry the chain index, so a plan that moves a transform to another level looks for another file.
 */
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSection.h"
#include "hebase/utils/FileUtils.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/FunctionalMatrix.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace std;

namespace ulvarix {

namespace {

void readPlaintexts(const HeContext& he, const string& path, int count, shared_ptr<vector<PTile>>& target,
                    bool progress)
{
  // Tiles go into a local vector that is moved to target only after the last one loads. A throw
  // part way leaves target as it was, which matters because setEncodingRealsMatrices takes a
  // non-null decoding matrix as a sign that the work is done.
  auto loaded = make_shared<vector<PTile>>(count, PTile(he));
  SealBootstrapUtils::readCacheFile(path, [&](istream& in) {
    for (int i = 0; i < count; ++i) {
      if (progress && i > 0 && i % 256 == 0)
        cout << i << " " << flush;
      (*loaded)[i].load(in);
    }
  });
  if (progress)
    cout << endl;
  target = std::move(loaded);
}

void writePlaintexts(const string& path, const vector<PTile>& plaintexts, bool progressFromZero)
{
  ofstream out = FileUtils::openOfstream(path, ios::binary, ios::failbit | ios::badbit);
  // The tiles are saved back to back with no count in front, so readPlaintexts has to be told how
  // many to expect.
  for (size_t i = 0; i < plaintexts.size(); ++i) {
    if (i % 256 == 0 && (i > 0 || progressFromZero))
      cout << i << " " << flush;
    plaintexts[i].save(out);
  }
  cout << endl;
  out.close();
}

} // namespace

void SealBootstrapUtils::readCacheFile(const string& path, const function<void(istream&)>& read)
{
  ifstream in = FileUtils::openIfstream(path, ios::binary, ios::failbit | ios::badbit);
  // At the end of a stream peek sets eofbit but not failbit or badbit, so an empty file gets its
  // own message here instead of failing inside read.
  if (in.peek() == char_traits<char>::eof())
    throw runtime_error("Cannot read the cached bootstrap transforms in " + path +
                        ": the file is empty; delete it to compute them again");
  try {
    read(in);
  } catch (const exception& e) {
    throw runtime_error("Cannot read the cached bootstrap transforms in " + path +
                        ": the file is truncated or corrupt (" + e.what() + "); delete it to compute them again");
  }
}

string SealBootstrapUtils::factorTag(double factor)
{
  // The tag is -1000 ln(factor) cut to an integer, which keeps tiny factors short in a file name:
  // 0.5 gives 693 and 2 gives -693. One step is a change of about 0.1 % in the factor, and the
  // factor must be positive.
  return to_string(static_cast<int32_t>(log(factor) * (-1000)));
}

string SealBootstrapUtils::getCacheDir() const
{
  string signature = context.getSignature();
  replace(signature.begin(), signature.end(), ':', '_');
  return "./output/" + signature;
}

void SealBootstrapUtils::setEncodingRealsMatrices()
{
  // A repeated call returns at once when the slot-to-coefficient side is filled; the
  // coefficient-to-slot side is not tested on its own.
  if (configuration.slot2coefViaFFT) {
    if (fftUtils && !fftUtils->s2cLayers.empty())
      return;
  } else if (encodedDecodingRealsMatrix) {
    return;
  }
  TimerSection timer("setEncodingRealsMatrices");
  const int e = encodingChainIndex;
  const int d = decodingChainIndex;
  const double fe = encodingFactor;
  const double fd = decodingFactor;
  const bool verbose = configuration.verbosity >= 1;

  EncodingMatrix encoding(*this, slots);
  encoding.crop(0, 0, slots - 1, slots - 1);
  encoding.diagonal = true;
  if (verbose) {
    cout << "EncodingFactor=" << fe << endl;
    cout << "DecodingFactor=" << fd << endl;
  }
  DecodingRealsMatrix decoding(*this, slots);
  decoding.diagonal = true;
  decoding.bitReverse = configuration.coef2slotViaFFT;

  string dir = getCacheDir();
  // The directory only serves the files: nothing is made when they are neither read nor written.
  if (configuration.loadEncMatrices || configuration.storeEncMatrices) {
    FileUtils::createDir("./output");
    FileUtils::createDir(dir);
  }

  auto prepareLayers = [&](vector<FFTLayer>& layers, const string& name, const string& what,
                           const string& encodingLine, int ci, bool isCoef2Slot,
                           void (FFTUtils::*calculate)(vector<FFTLayer>&, double), double factor) {
    if (!(configuration.loadEncMatrices && fftUtils->loadEncodedLayersFromFile(layers, name))) {
      if (verbose) {
        cout << what << endl;
        cout << "calculating layers" << endl;
      }
      (fftUtils.get()->*calculate)(layers, factor);
      if (verbose)
        cout << "joining layers" << endl;
      // Each factor costs a level, hence the joining. The min covers small slot counts: 2 layers
      // with slot2coefFactors at 3 make 2 factors. The file name does not show the count; the
      // constructor keeps it at 2 whenever the cache is in use.
      fftUtils->joinLayers(layers, isCoef2Slot ? fftUtils->coef2slotFactors(static_cast<int>(layers.size()), ci)
                                               : min(slot2coefFactors, static_cast<int>(layers.size())));
      if (verbose)
        cout << encodingLine << ci << endl;
      fftUtils->encodeLayers(layers, ci, isCoef2Slot);
      if (configuration.storeEncMatrices)
        fftUtils->storeEncodedLayersToFile(layers, name);
    }
    fftUtils->createRotationDependencyMaps(layers);
  };

  if (configuration.coef2slotViaFFT)
    prepareLayers(fftUtils->c2sLayers, dir + "/ENC_FFT_CI" + to_string(e) + "_F" + factorTag(fe) + ".bin",
                  "computing encoding FFT layers", "encoding coef2slot layers at ", e, true,
                  &FFTUtils::calculateLayersCoef2Slot, fe);
  if (configuration.slot2coefViaFFT) {
    prepareLayers(fftUtils->s2cLayers, dir + "/DEC_FFT_CI" + to_string(d) + "_F" + factorTag(fd) + ".bin",
                  "computing decoding FFT slot2coef layers", "encoding slot2coef layers at ", d, false,
                  &FFTUtils::calculateLayersSlot2Coef, fd);
    // Real data takes a second set of layers. Without the cache it is the halved-constant one,
    // whose name argument goes unused because both cache flags are off; with the cache it is the
    // mirror one, which has its own file.
    bool cached = configuration.loadEncMatrices || configuration.storeEncMatrices;
    if (!configuration.supportComplexData && !cached)
      prepareLayers(fftUtils->s2cHalvedConstantLayers, "", "computing decoding FFT slot2coef layers for real data",
                    "encoding slot2coef layers for real data at ", d, false,
                    &FFTUtils::calculateLayersSlot2CoefHalvedConstant, fd);
    else if (!configuration.supportComplexData)
      prepareLayers(fftUtils->s2cMirrorLayers,
                  dir + "/DEC_FFT_CI_MIRROR" + to_string(d) + "_F" + factorTag(fd) + ".bin",
                  "computing decoding FFT slot2coef mirror layers", "encoding slot2coefMirror layers at ", d, false,
                  &FFTUtils::calculateLayersSlot2CoefMirror, fd);
  }

  if (!configuration.coef2slotViaFFT) {
    string name = dir + "/ENC_CI" + to_string(e) + "_F" + factorTag(fe) + ".bin";
    if (configuration.loadEncMatrices && FileUtils::fileExists(name)) {
      if (verbose)
        cout << "loading encoding matrix from " << name << endl;
      readPlaintexts(context, name, slots, encodedEncodingMatrix, true);
    } else {
      // Chosen so that a tile at getAccurateScale(0), once multiplied and divided by the primes at
      // e and e - 1, lands on getAccurateScale(e - 2). With scales and primes all at 2^40 it is
      // 2^80: the product is at 2^120, and two rescales, the two levels getExpectedBSCost counts
      // here, bring back 2^40.
      double scale = isMockup() ? context.getDefaultScale()
                                : context.getAccurateScale(e - 2) / context.getAccurateScale(0) * primeAt(e - 1) *
                                      primeAt(e);
      if (verbose) {
        cout << "EncodingScale =" << scale << endl;
        cout << "computing encoding matrix" << endl;
      }
      encodedEncodingMatrix = getEncodedVectorsFromFunctionalMatrix(encoding, e, fe, scale);
      if (configuration.storeEncMatrices) {
        if (verbose)
          cout << "storing encoding matrix in " << name << endl;
        writePlaintexts(name, *encodedEncodingMatrix, false);
        cout << "encoding matrix stored" << endl;
      }
    }
  }

  if (!configuration.slot2coefViaFFT && !configuration.supportComplexData) {
    // The prefix keeps apart the matrices for bit-reversed and natural coefficient order, which
    // differ even at the same chain index.
    string name = dir + (configuration.coef2slotViaFFT ? "/DEC_FFT_CI" : "/DEC_CI") + to_string(d) + ".bin";
    if (configuration.loadEncMatrices && FileUtils::fileExists(name)) {
      TimerSection loadTimer("load decoding matrix");
      if (verbose)
        cout << "loading decoding matrix from " << name << endl;
      readPlaintexts(context, name, slots, encodedDecodingRealsMatrix, false);
    } else {
      cout << "computing decoding matrix" << endl;
      encodedDecodingRealsMatrix = getEncodedVectorsFromFunctionalMatrix(decoding, d, fd, -1);
      if (configuration.storeEncMatrices) {
        if (verbose)
          cout << "storing decoding matrix in " << name << endl;
        writePlaintexts(name, *encodedDecodingRealsMatrix, true);
        cout << "decoding matrix stored" << endl;
      }
    }
  }
}

} // namespace ulvarix
