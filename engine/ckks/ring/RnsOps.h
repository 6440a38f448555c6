#pragma once

// Element-wise arithmetic on RNS polynomials over the first primeCount primes of a basis. Inputs are
// reduced (each word below its prime) and so are outputs; outputs may alias inputs. Both forms work for
// additive operations; products are meaningful in NTT form.

#include <cstdint>

#include "ckks/ring/RnsBasis.h"
#include "ckks/ring/RnsPoly.h"

namespace ckks {

void polyAdd(const RnsBasis& basis, ConstPolyView a, ConstPolyView b, PolyView out);
void polySub(const RnsBasis& basis, ConstPolyView a, ConstPolyView b, PolyView out);
void polyNegate(const RnsBasis& basis, ConstPolyView a, PolyView out);
// out = a * b (NTT form)
void polyMultiply(const RnsBasis& basis, ConstPolyView a, ConstPolyView b, PolyView out);
// out += a * b (NTT form)
void polyMultiplyAdd(const RnsBasis& basis, ConstPolyView a, ConstPolyView b, PolyView out);
// out = a * scalars[i] on prime i; scalars reduced.
void polyMultiplyScalar(const RnsBasis& basis, ConstPolyView a, const uint64_t* scalars, PolyView out);
// NTT in place over all primes of the view.
void polyForwardNtt(const RnsBasis& basis, PolyView a);
void polyInverseNtt(const RnsBasis& basis, PolyView a);

// Word kernels on one prime, n words.
void addWords(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, uint64_t q);
void subWords(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, uint64_t q);
void negateWords(const uint64_t* a, uint64_t* out, size_t n, uint64_t q);
void multiplyWords(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, const Modulus& q);
void multiplyAddWords(const uint64_t* a, const uint64_t* b, uint64_t* out, size_t n, const Modulus& q);
// out = a * b + c; out may alias any input.
void multiplyAddWords(const uint64_t* a, const uint64_t* b, const uint64_t* c, uint64_t* out, size_t n,
                      const Modulus& q);
void multiplyScalarWords(const uint64_t* a, uint64_t scalar, uint64_t* out, size_t n, uint64_t q);
// out = c + a * scalar (scalar reduced); out may alias a or c.
void multiplyScalarAddWords(const uint64_t* a, uint64_t scalar, const uint64_t* c, uint64_t* out, size_t n,
                            uint64_t q);
// The centred lift of residues modulo p to the prime t: out = c - p where c > p / 2, else c, modulo t, for
// words c below p (odd, below 2^61). Outputs in [0, 4t) (the forward NTT's input range) where p <= 4t,
// else reduced.
void liftCentredWords(const uint64_t* c, uint64_t* out, size_t n, uint64_t p, const Modulus& t);
// out = v mod q for integral doubles v below 2^63 in magnitude.
void reduceIntegralDoubles(const double* v, uint64_t* out, size_t n, const Modulus& q);
// out = v mod q for signed words.
void reduceSignedWords(const int64_t* v, uint64_t* out, size_t n, const Modulus& q);

}  // namespace ckks
