// Real CKKS from end to end: the data owner makes a context and encrypts, a server that holds only the
// public keys computes, and the owner decrypts the result.
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/FileUtils.h"

#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <vector>

using namespace ulvarix;
using namespace std;

namespace {

// Prints the first count entries, so count must not exceed values.size(). The width set by setw
// lasts for one output only and is repeated per value, while fixed and the precision stay set on
// cout after the return.
void show(const string& label, const vector<double>& values, size_t count)
{
  cout << "  " << setw(22) << left << label << ":";
  for (size_t i = 0; i < count; ++i)
    cout << " " << setw(9) << right << fixed << setprecision(4) << values[i];
  cout << endl;
}

} // namespace

int main()
{
  string dir = FileUtils::createUniqueTempDir();
  const size_t shown = 6;

  // The owner: 128-bit security, 4096 slots, 2 multiplications, 40 fractional and 10 integer bits.
  HeConfigRequirement req = HeConfigRequirement::insecure(4096, 2, 40, 10);
  // Has to be set before create() receives req, since insecure() builds a requirement without a
  // security level.
  req.securityLevel = 128;
  auto start = chrono::steady_clock::now();
  shared_ptr<HeContext> owner = HeContext::create("SEAL_CKKS", req);
  double seconds = chrono::duration<double>(chrono::steady_clock::now() - start).count();
  cout << "Owner: " << owner->getSignature() << ", keys made in " << setprecision(2) << fixed << seconds << " s"
       << endl;

  vector<double> x(4096), y(4096);
  // x cycles through 0.5 to 2.0 and y through 1.5 down to 1.0. The sum before squaring therefore
  // stays below 4.5 and the result below 20.25, well within 10 integer bits.
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.5 + 0.25 * static_cast<double>(i % 7);
    y[i] = 1.5 - 0.125 * static_cast<double>(i % 5);
  }
  Encoder ownerEncoder(*owner);
  CTile cx(*owner), cy(*owner);
  ownerEncoder.encodeEncrypt(cx, x);
  ownerEncoder.encodeEncrypt(cy, y);
  owner->saveToFile(dir + "/context.bin");
  // Kept apart from context.bin, the only context file the server loads.
  owner->saveSecretKeyToFile(dir + "/secret_key.bin");
  {
    // The block closes the stream, so the data is flushed before the file is opened for reading.
    ofstream out = FileUtils::openOfstream(dir + "/inputs.bin");
    cx.save(out);
    cy.save(out);
  }
  show("x", x, shown);
  show("y", y, shown);

  // The server: the public keys only.
  shared_ptr<HeContext> server = HeContext::getRegisteredHeContext("SEAL_CKKS");
  server->loadFromFile(dir + "/context.bin");
  cout << "Server: secret key present: " << (server->hasSecretKey() ? "yes" : "no") << endl;
  CTile sx(*server), sy(*server);
  {
    ifstream in = FileUtils::openIfstream(dir + "/inputs.bin");
    // Same order as the saves: x first, then y.
    sx.load(in);
    sy.load(in);
  }
  // x * y + rotate(x, 1) - 0.5, then squared.
  CTile r = sx.getMultiply(sy);
  CTile shifted = sx;
  shifted.rotate(1);
  r.add(shifted);
  r.addScalar(-0.5);
  // The second multiplication after x * y, which uses up the depth of 2 requested above.
  r.square();
  {
    ofstream out = FileUtils::openOfstream(dir + "/result.bin");
    r.save(out);
  }
  cout << "Server: result at chain index " << r.getChainIndex() << endl;

  // The owner decrypts.
  CTile result(*owner);
  {
    ifstream in = FileUtils::openIfstream(dir + "/result.bin");
    result.load(in);
  }
  vector<double> expected(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // The index wraps as the rotation does: slot 4095 takes x[0] = 0.5, giving 0.5 * 1.5 + 0.5 -
    // 0.5 = 0.75, squared 0.5625.
    double v = x[i] * y[i] + x[(i + 1) % x.size()] - 0.5;
    expected[i] = v * v;
  }
  vector<double> decrypted = ownerEncoder.decryptDecodeDouble(result);
  show("(x*y + rot(x,1) - 0.5)^2", decrypted, shown);
  show("expected", expected, shown);
  double worst = 0;
  for (size_t i = 0; i < x.size(); ++i)
    worst = max(worst, abs(decrypted[i] - expected[i]));
  cout << "Largest error over " << x.size() << " slots: " << scientific << worst << endl;
  FileUtils::removeDir(dir);
  // The exit status lets a script check the accuracy.
  return worst < 1e-3 ? 0 : 1;
}
