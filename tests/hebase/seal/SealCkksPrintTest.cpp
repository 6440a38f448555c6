// The printouts of the real back end: the fields a reader looks for, and no crash at any verbosity.
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/PrintUtils.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ulvarix {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SealCkksPrintTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The expected texts below follow from these numbers: 512 slots need a ring of twice that
    // degree, 1024, and the two 40s reappear as the middle moduli of the chain. Changing them
    // means changing the literals in both tests.
    HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 40, 10);
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = FALSE;
    he.init(req);
  }

  SealCkksContext he;
};

TEST_F(SealCkksPrintTest, Context)
{
  std::ostringstream uninitialised;
  // A context on which init was never called must still print, as one fixed line.
  SealCkksContext().debugPrint("", VERBOSITY_REGULAR, uninitialised);
  EXPECT_EQ(uninitialised.str(), "uninitialized SEAL CKKS context\n");

  std::ostringstream regular;
  he.debugPrint("mine", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str(), "context SealCkksContext mine: slots=512, security=0\n");

  std::ostringstream detailed;
  he.debugPrint("", VERBOSITY_EXTRA_DETAILED, detailed);
  EXPECT_TRUE(contains(detailed.str(), std::string(53, '=') + "\nSEAL-CKKS-SDK Context\n"));
  EXPECT_TRUE(contains(detailed.str(), "polyDegree                   : 1024\n"));
  // The chain has four moduli, indexed from 0, so the key level that SEAL keeps above the data
  // levels is 3, while the ciphertext in the next test starts at 2.
  EXPECT_TRUE(contains(detailed.str(), "chain index                  : 3\n"));
  EXPECT_TRUE(contains(detailed.str(), "modulusChainBits={ 51 40 40 50 }\n"));
  EXPECT_TRUE(contains(detailed.str(), "total_coeff_modulus={"));

  std::ostringstream printed;
  he.print(printed);
  // The total is the sum of the listed moduli: 51 + 40 + 40 + 50 = 181.
  EXPECT_EQ(printed.str(), "CKKS\n\tpoly_modulus_degree: 1024\n\tcoeff_modulus size: 181 (51 + 40 + 40 + 50) bits\n"
                           "\tslot count: 512\n");
}

TEST_F(SealCkksPrintTest, CiphertextAndPlaintext)
{
  SealCkksCiphertext c(he);
  SealCkksEncoder(he).encodeEncrypt(c, std::vector<double>{1, -2, 3}, 2);
  std::ostringstream detailed;
  c.debugPrint("c", VERBOSITY_EXTRA_DETAILED, detailed);
  EXPECT_TRUE(contains(detailed.str(), "chain index         : 2\n"));
  EXPECT_TRUE(contains(detailed.str(), "size (polys)        : 2\n"));
  // A fresh ciphertext has two polynomials, so index 1 is the last one.
  EXPECT_TRUE(contains(detailed.str(), "Poly[1]:\n"));
  EXPECT_TRUE(contains(detailed.str(), "SEAL-CKKS Plaintext"));
  EXPECT_TRUE(contains(detailed.str(), "post remod coefs:\n"));
  EXPECT_FALSE(contains(detailed.str(), "ERROR:"));

  // The options are shared state reached through a reference, so a copy is kept and put back to
  // leave other tests' printouts unchanged.
  PrintOptions saved = getPrintOptions();
  getPrintOptions().printEncryptedContent = true;
  std::ostringstream raw;
  c.debugPrint("c", VERBOSITY_REGULAR, raw);
  getPrintOptions() = saved;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(raw.str().rfind("CIPHERTEXT [", 0), 0u);

  // The centred lifts of the coefficients: the constant 3 at scale 1 is 3, its other coefficients 0.
  SealCkksEncoder enc(he);
  enc.setDefaultScale(1.0);
  SealCkksPlaintext p(he);
  enc.encode(p, 3.0, 1);
  std::ostringstream coefs;
  // The argument 2 asks for the first two coefficients; the last one, 1024 - 1 = 1023, follows the
  // ellipsis.
  p.printLongCoefs(2, coefs);
  EXPECT_EQ(coefs.str(), "coefsCRT:\n  coefCRT[0]=3\n  coefCRT[1]=0\n ... \n  coefCRT[1023]=0\n");
}

} // namespace
} // namespace ulvarix
