/*
 * Times dense tensor operations on doubles: matrix products, convolution, addition, bulk
 * initialisation and transposition. Inputs are prepared before the timed loop, and each pass hands
 * the result's data pointer to DoNotOptimize so that the work is not dropped. Operations with an
 * output argument reuse one output tensor, while the in-place ones carry their result into the
 * next pass.
 */
#include <benchmark/benchmark.h>

#include <optional>

#include "math/DoubleTensor.h"
#include "math/Padding2d.h"

using namespace ulvarix;

static void BM_MatrixMultiply(benchmark::State& state)
{
  int n = static_cast<int>(state.range(0));
  DoubleTensor a({n, n}), b({n, n}), out;
  a.initRandom();
  b.initRandom();
  for (auto _ : state) {
    a.getMatrixMultiply(b, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Items are scalar multiply-adds, n^3 per product: 2,097,152 for n = 128 and 64 times that for
  // 512.
  state.SetItemsProcessed(state.iterations() * int64_t(n) * n * n);
}
BENCHMARK(BM_MatrixMultiply)->Arg(128)->Arg(512);

static void BM_Convolution(benchmark::State& state)
{
  DoubleTensor img({64, 64, 16, 4}), filters({3, 3, 16, 16}), out;
  img.initRandom();
  filters.initRandom();
  for (auto _ : state) {
    // For a 3 by 3 filter at stride 1, one cell of padding per side keeps the size: 64 + 2 - 3 + 1
    // = 64.
    img.calcConvolution(out, filters, std::nullopt, 1, 1, Padding2d(1, 1, 1, 1), true);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Convolution);

static void BM_ElementAdd(benchmark::State& state)
{
  DoubleTensor a({1000, 1000}), b({1000, 1000});
  a.initRandom();
  b.initRandom();
  for (auto _ : state) {
    a.elementAdd(b);
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_ElementAdd);

static void BM_RowMajorInit(benchmark::State& state)
{
  DoubleTensor a({100, 100, 100});
  std::vector<double> vals(a.size(), 1.5);
  for (auto _ : state) {
    a.init(vals, false);
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_RowMajorInit);

#include "math/DoubleTensorOperators.h"

static void BM_BroadcastingMatMul(benchmark::State& state)
{
  int n = static_cast<int>(state.range(0));
  DoubleTensor a({4, n, n}), b({n, n}), out;
  a.initRandom();
  b.initRandom();
  for (auto _ : state) {
    DoubleTensorOperators::broadcastingMatMul(a, b, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The factor 4 counts the matrices in the batch, each multiplied by the same `b`.
  state.SetItemsProcessed(state.iterations() * int64_t(4) * n * n * n);
}
BENCHMARK(BM_BroadcastingMatMul)->Arg(128);

static void BM_BroadcastingAdd(benchmark::State& state)
{
  DoubleTensor a({1000, 1000}), b({1000}), out;
  a.initRandom();
  b.initRandom();
  for (auto _ : state) {
    DoubleTensorOperators::broadcastingAdd(a, b, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BroadcastingAdd);

static void BM_Transpose(benchmark::State& state)
{
  DoubleTensor a({1000, 1000});
  a.initRandom();
  for (auto _ : state) {
    // The tensor is square, so its shape survives the swap, and successive passes alternate
    // between the original and the transposed contents.
    a.transpose(0, 1);
    benchmark::DoNotOptimize(a.data());
  }
}
BENCHMARK(BM_Transpose);
