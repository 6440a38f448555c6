/*
 * Checks a scope guard that moves a tensor and the context's default device to a GPU while it
 * lives, and what it puts back when it ends. The context's hybrid flag, set by the third argument
 * of setDefaultDevice, decides whether the guard acts. Two tests check the state inside the braces
 * and again after them, once the destructor has run; the third checks a constructor that throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "math/CTileTensor.h"
#include "math/HybridDevicePolicy.h"
#include "math/TTEncoder.h"
#include "math/TileTensorTestUtils.h"
#include "math/functions/FunctionTestUtils.h"

namespace ulvarix {
namespace {

using Device = std::pair<DeviceType, int>;

struct HybridFixture : public ::testing::Test
{
  fntest::Clear c{8, 10};

  CTileTensor tensor() const
  {
    CTileTensor t(*c.he);
    TTEncoder(*c.he).encodeEncrypt(t, TTShape({4, 2}), tt::counting({4, 2}));
    return t;
  }
};

TEST_F(HybridFixture, withoutHybridUseNothingMoves)
{
  CTileTensor t = tensor();
  {
    HybridDevicePolicy guard(*c.he, t);
    EXPECT_EQ(t.getCurrentDevice(), Device(DEVICE_CPU, 0));
    EXPECT_EQ(c.he->getDefaultDevice(), Device(DEVICE_CPU, 0));
  }
  EXPECT_EQ(t.getCurrentDevice(), Device(DEVICE_CPU, 0));
  EXPECT_FALSE(c.he->getHybridDeviceUtilization());
}

TEST_F(HybridFixture, operationsRunOnAGpuInsideTheScope)
{
  c.he->setDefaultDevice(DEVICE_CPU, 0, true);
  CTileTensor t = tensor();
  CTileTensor out = tensor();
  {
    HybridDevicePolicy guard(*c.he, t, out);
    EXPECT_EQ(t.getCurrentDevice(), Device(DEVICE_GPU, 0));
    EXPECT_EQ(c.he->getDefaultDevice(), Device(DEVICE_GPU, 0));
    EXPECT_FALSE(c.he->getHybridDeviceUtilization());
    // Makes sure that out is on the GPU when the scope ends, so the CPU check below passes only if
    // the guard moves it back.
    out.toDevice(DEVICE_GPU, 0);
  }
  // The output returns to where the first tensor came from.
  EXPECT_EQ(out.getCurrentDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(t.getCurrentDevice(), Device(DEVICE_GPU, 0));
  EXPECT_EQ(c.he->getDefaultDevice(), Device(DEVICE_CPU, 0));
  EXPECT_TRUE(c.he->getHybridDeviceUtilization());

  // A tensor already on the GPU stays there; the default device follows it for the scope.
  {
    HybridDevicePolicy guard(*c.he, t);
    EXPECT_EQ(t.getCurrentDevice(), Device(DEVICE_GPU, 0));
    EXPECT_EQ(c.he->getDefaultDevice(), Device(DEVICE_GPU, 0));
  }
  EXPECT_EQ(c.he->getDefaultDevice(), Device(DEVICE_CPU, 0));
  EXPECT_TRUE(c.he->getHybridDeviceUtilization());
}

TEST_F(HybridFixture, anUnpackedTensorIsRefusedAndTheContextUnchanged)
{
  c.he->setDefaultDevice(DEVICE_CPU, 0, true);
  CTileTensor empty(*c.he);
  // A constructor that throws gets no destructor call, so the guard itself must leave the default
  // device and the flag as it found them.
  EXPECT_THROW(HybridDevicePolicy(*c.he, empty), std::runtime_error);
  EXPECT_EQ(c.he->getDefaultDevice(), Device(DEVICE_CPU, 0));
  EXPECT_TRUE(c.he->getHybridDeviceUtilization());
}

} // namespace
} // namespace ulvarix
