#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "ai/HeProfile.h"
#include "hebase/mockup/MockupContext.h"

using namespace std;
using namespace ulvarix;

namespace {

HeProfile sampleProfile()
{
  HeProfile p;
  p.heConfReq = HeConfigRequirement(16, 7, 30, 8, 128);
  p.measures.predictCpuTime = 1000;
  p.measures.contextMemory = 555;
  p.measures.rotationSteps = {1, 4};
  p.contextName = "FAKE_CKKS";
  p.tileLayout = TTShape({2, 8});
  p.tileLayout.getDim(1).setOriginalSize(5);
  p.modeName = "m";
  p.optimalBatchSize = 4;
  p.isModelEncrypted = false;
  p.circuitOptimization = true;
  p.circuitSchedulingStrategy = "heft";
  p.circuitNumThreads = 3;
  p.circuitMemoryLimit = 123456;
  p.circuitGpuWorkers = 2;
  p.circuitGpuMemoryLimit = 99;
  p.lazyMode = LAZY_LOADING;
  p.lazyLoadDir = "/tmp/lazy";
  p.baseChainIndex = 7;
  p.useAesInputs = true;
  p.useGenericPackingInputs = true;
  p.optimizedDevice = DEVICE_GPU;
  p.hybridDeviceUtilization = true;
  return p;
}

void expectSameMembers(const HeProfile& a, const HeProfile& b)
{
  EXPECT_TRUE(a.heConfReq == b.heConfReq);
  EXPECT_EQ(a.measures.predictCpuTime, b.measures.predictCpuTime);
  EXPECT_EQ(a.measures.contextMemory, b.measures.contextMemory);
  EXPECT_EQ(a.contextName, b.contextName);
  EXPECT_EQ(a.fitMode, b.fitMode);
  EXPECT_EQ(a.tileLayout.getTileSizes(), b.tileLayout.getTileSizes());
  EXPECT_EQ(a.modeName, b.modeName);
  EXPECT_EQ(a.optimalBatchSize, b.optimalBatchSize);
  EXPECT_EQ(a.isModelEncrypted, b.isModelEncrypted);
  EXPECT_EQ(a.circuitOptimization, b.circuitOptimization);
  EXPECT_EQ(a.circuitSchedulingStrategy, b.circuitSchedulingStrategy);
  EXPECT_EQ(a.circuitNumThreads, b.circuitNumThreads);
  EXPECT_EQ(a.circuitMemoryLimit, b.circuitMemoryLimit);
  EXPECT_EQ(a.circuitGpuWorkers, b.circuitGpuWorkers);
  EXPECT_EQ(a.circuitGpuMemoryLimit, b.circuitGpuMemoryLimit);
  EXPECT_EQ(a.lazyMode, b.lazyMode);
  EXPECT_EQ(a.lazyLoadDir, b.lazyLoadDir);
  EXPECT_EQ(a.baseChainIndex, b.baseChainIndex);
  EXPECT_EQ(a.useAesInputs, b.useAesInputs);
  EXPECT_EQ(a.useGenericPackingInputs, b.useGenericPackingInputs);
  EXPECT_EQ(a.optimizedDevice, b.optimizedDevice);
  EXPECT_EQ(a.hybridDeviceUtilization, b.hybridDeviceUtilization);
}

string expectThrowMessage(const function<void()>& f)
{
  try {
    f();
  } catch (const exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return "";
}

} // namespace

TEST(HeProfileTest, JsonRoundTripKeepsOnlyTileSizes)
{
  HeProfile p = sampleProfile();
  p.circuitMemoryLimit = 1LL << 40; // the JSON form holds 64 bits
  HeProfile back;
  back.fromString(p.toString());
  expectSameMembers(p, back);
  for (int i = 0; i < back.tileLayout.getNumDims(); ++i)
    EXPECT_EQ(back.tileLayout.getDim(i).getOriginalSize(), -1);
  EXPECT_TRUE(back.measures.rotationSteps.empty());
}

TEST(HeProfileTest, JsonFileRoundTrip)
{
  HeProfile p = sampleProfile();
  string path = testing::TempDir() + "he_profile_test.json";
  p.toJsonFile(path);
  HeProfile back;
  back.fromJsonFile(path);
  expectSameMembers(p, back);
  remove(path.c_str());
  EXPECT_THROW(back.fromJsonFile(path), runtime_error);
}

TEST(HeProfileTest, BinaryRoundTrip)
{
  HeProfile p = sampleProfile();
  stringstream ss;
  p.save(ss);
  auto back = dynamic_pointer_cast<HeProfile>(Saveable::loadWithoutContext(ss));
  ASSERT_TRUE(back);
  expectSameMembers(p, *back);
  EXPECT_EQ(back->tileLayout, p.tileLayout);
  EXPECT_EQ(back->measures.rotationSteps, p.measures.rotationSteps);

  // A memory limit beyond 32 bits is refused rather than cut.
  p.circuitMemoryLimit = 1LL << 40;
  stringstream big;
  EXPECT_THROW(p.save(big), runtime_error);
}

TEST(HeProfileTest, FromStringFailures)
{
  HeProfile p = sampleProfile();
  string text = p.toString();
  size_t pos = text.find("\"lazy_mode\": \"2\"");
  if (pos == string::npos)
    pos = text.find("\"lazy_mode\":\"2\"");
  ASSERT_NE(pos, string::npos) << text;
  string bad = text;
  bad.replace(bad.find('2', pos + 10), 1, "3");
  HeProfile back;
  EXPECT_EQ(expectThrowMessage([&] { back.fromString(bad); }),
            "Loading HE profile from string failed: Invalid lazy mode: 3");
  string msg = expectThrowMessage([&] { back.fromString("{}"); });
  EXPECT_EQ(msg.rfind("Loading HE profile from string failed: ", 0), 0u) << msg;
}

TEST(HeProfileTest, OptimizationTargetValue)
{
  HeProfile p;
  p.measures.predictCpuTime = 1000;
  p.measures.encryptInputCpuTime = 10;
  p.measures.decryptOutputCpuTime = 30;
  p.measures.latency = 80;
  p.optimalBatchSize = 4;
  EXPECT_DOUBLE_EQ(p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 250.0);
  EXPECT_DOUBLE_EQ(p.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE), 10.0);
  EXPECT_DOUBLE_EQ(p.getOptimizationTargetValue(END_TO_END_LATENCY_PER_SAMPLE), 20.0);
  p.optimalBatchSize = -1;
  EXPECT_DOUBLE_EQ(p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 1000.0);
  p.useGenericPackingInputs = true;
  p.measures.adjustGenericInputCpuTime = 5;
  EXPECT_DOUBLE_EQ(p.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 1005.0);
  EXPECT_EQ(expectThrowMessage([&] { p.getOptimizationTargetValue(static_cast<OPTIMIZATION_TARGET>(7)); }),
            "Unknown optimization target: 7");

  p.useAesInputs = true;
  EXPECT_EQ(expectThrowMessage([&] { p.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE); }),
            "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only supported optimization target");
  p.fitMode = true;
  EXPECT_EQ(expectThrowMessage([&] { p.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE); }),
            "In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only supported optimization target");
}

TEST(HeProfileTest, Print)
{
  HeProfile p;
  stringstream plain;
  p.debugPrint("", VERBOSITY_REGULAR, plain);
  EXPECT_EQ(plain.str().find("Circuit "), string::npos);
  EXPECT_NE(plain.str().find("Optimal batch size: N/A\n"), string::npos);
  EXPECT_NE(plain.str().find("Lazy mode: none\n"), string::npos);
  EXPECT_EQ(plain.str().find("Lazy load dir"), string::npos);

  p = sampleProfile();
  p.circuitNumThreads = -1;
  stringstream full;
  p.debugPrint("", VERBOSITY_REGULAR, full);
  EXPECT_NE(full.str().find("Circuit number of CPU workers: Default\n"), string::npos);
  EXPECT_NE(full.str().find("Circuit scheduling strategy: heft\n"), string::npos);
  EXPECT_NE(full.str().find("Tile layout: ( 2 x 8 )\n"), string::npos);
  EXPECT_NE(full.str().find("Optimal batch size: 4\n"), string::npos);
  EXPECT_NE(full.str().find("Device optimized for: GPU\n"), string::npos);
  EXPECT_NE(full.str().find("Model measures"), string::npos);

  stringstream none;
  p.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(HeProfileTest, NotSecureMockupAndCreateForTest)
{
  HeProfile p = sampleProfile();
  HeProfile before = p;
  p.setNotSecureMockup();
  EXPECT_EQ(p.heConfReq.securityLevel, 0);
  EXPECT_EQ(p.contextName, MockupContext().getContextFileHeaderCode());
  p.heConfReq.securityLevel = before.heConfReq.securityLevel;
  p.contextName = before.contextName;
  expectSameMembers(before, p);

  HeConfigRequirement req = HeConfigRequirement::insecure(16, 9, 30, 8);
  HeProfile t = HeProfile::createForTest(req, TTShape({2, 8}), "mode", 1, false, true, LAZY_ENCODING, true, "X_Y");
  EXPECT_EQ(t.optimalBatchSize, 8);
  EXPECT_EQ(t.baseChainIndex, 9);
  EXPECT_EQ(t.lazyMode, LAZY_ENCODING);
  EXPECT_FALSE(t.isModelEncrypted);
  EXPECT_TRUE(t.circuitOptimization);
  EXPECT_THROW(HeProfile::createForTest(req, TTShape({2, 8}), "mode", 2, true, false, NONE, false, "X_Y"),
               invalid_argument);

  req.bootstrappable = true;
  req.bootstrapConfig = BootstrapConfig();
  req.bootstrapConfig->targetChainIndex = 12;
  EXPECT_EQ(HeProfile::createForTest(req, TTShape({16}), "m", -1, true, false, NONE, false, "").baseChainIndex, 12);
}
