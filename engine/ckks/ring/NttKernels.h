#pragma once

// Kernels behind forwardNtt / inverseNtt; callers use NttTables.h.

#include <cstdint>

#include "ckks/ring/NttTables.h"

namespace ckks {
namespace detail {

void forwardNttPortable(uint64_t* a, const NttTables& t, bool lazy);
void inverseNttPortable(uint64_t* a, const NttTables& t, bool lazy);

bool cpuRunsAvx512();
// Any prime below 2^61, n >= 16.
void forwardNttAvx512(uint64_t* a, const NttTables& t, bool lazy);
void inverseNttAvx512(uint64_t* a, const NttTables& t, bool lazy);
void forwardNttCopyAvx512(const uint64_t* in, uint64_t* out, const NttTables& t);

bool cpuRunsIfma();
// Require t.fitsIfma() and n >= 16.
void forwardNttIfma(uint64_t* a, const NttTables& t, bool lazy);
void inverseNttIfma(uint64_t* a, const NttTables& t, bool lazy);
void forwardNttCopyIfma(const uint64_t* in, uint64_t* out, const NttTables& t);

bool cpuRunsAvx2();

}  // namespace detail
}  // namespace ckks
