#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

using namespace std;

namespace ulvarix {

void IMPORTANT_NOTE_ABOUT_PRECISION1() {}

void PatersonStockmeyerChHe::doubleInPlace(CTile& y) const
{
  y.multiplyPlainRaw(utils->encode(2, y.getChainIndex(), 1.0));
}

int PatersonStockmeyerChHe::sp0(int degree, const CTile& x)
{
  chainIndex = x.getChainIndex();
  scale = x.getScale();
  int steps = 0;
  std::tie(k, steps) = stepsFor(degree);
  CTile one(*context);
  Encoder enc(*context);
  enc.encrypt(one, utils->encode(1, chainIndex, scale));
  calculateBs(x, k, one);
  calculateGs(steps, x, x, one);
  return steps;
}

pair<int, int> PatersonStockmeyerChHe::stepsFor(int degree)
{
  int baby = degree < 2 ? 1 : static_cast<int>(lround(sqrt(static_cast<double>(degree / 2))));
  int giant = static_cast<int>(ceil(log2(static_cast<double>(degree) / baby + 1)));
  return {baby, giant};
}

int PatersonStockmeyerChHe::depthOf(int degree)
{
  // The baby steps T_1..T_k take ceil(log2 k) levels, each giant step doubles once more.
  auto [baby, giant] = stepsFor(degree);
  return static_cast<int>(ceil(log2(static_cast<double>(baby)))) + giant;
}

void PatersonStockmeyerChHe::precompute(int n, const CTile& x)
{
  m = sp0(n - 1, x);
  numCoefficients = n;
}

CTile PatersonStockmeyerChHe::eval(const vector<long double>& c)
{
  if (static_cast<int>(c.size()) != numCoefficients)
    throw runtime_error("number of coefficients is different from the value declared in precompute method.");
  return sp1(c, m);
}

CTile PatersonStockmeyerChHe::eval(const vector<long double>& c, const CTile& x)
{
  return sp1(c, sp0(static_cast<int>(c.size()) - 1, x));
}

void PatersonStockmeyerChHe::calculateBs(const CTile& x, int kk, const CTile& one)
{
  babySteps.clear();
  vector<CTile> t;
  t.push_back(one);
  t.push_back(x);
  int d = 1;
  for (int i = 2; i <= kk; ++i) {
    CTile f = t[d];
    doubleInPlace(f);
    f.multiply(t[i - d]);
    if (i == 2 * d)
      f.subPlain(utils->encode(1, f.getChainIndex(), f.getScale()));
    else
      f.sub(t[2 * d - i]);
    t.push_back(f);
    // d is the largest power of two below the next i.
    if ((i & (i - 1)) == 0)
      d *= 2;
  }
  t.resize(kk + 1, CTile(*context));
  babySteps = std::move(t);
}

void PatersonStockmeyerChHe::calculateGs(int mm, const CTile&, const CTile&, const CTile& one)
{
  const CTile& tk = babySteps.at(k);
  giantSteps.clear();
  giantSteps.push_back(tk);
  CTile g = tk;
  oddGiantSteps.clear();
  oddGiantSteps.push_back(one);
  CTile h = one;
  for (int i = 0; i < mm; ++i) {
    if (i == 0) {
      h = tk;
      h.setChainIndex(h.getChainIndex() - 1);
    } else {
      doubleInPlace(h);
      h.multiply(g);
      h.sub(giantSteps[0]);
    }
    oddGiantSteps.push_back(h);
    // T_2j = 2 T_j T_j - 1: the doubled copy times the old step.
    CTile doubled = g;
    doubleInPlace(doubled);
    doubled.multiply(g);
    doubled.subPlainRaw(utils->encode(1, doubled.getChainIndex(), doubled.getScale()));
    g = std::move(doubled);
    giantSteps.push_back(g);
  }
}

CTile PatersonStockmeyerChHe::sp1(const vector<long double>& c, int p) const
{
  if (c.size() == 1)
    throw runtime_error("unexpected call to sp1 with a constant polynomial. Need to call sp1_deg0 instead in this "
                        "case.");
  int top = static_cast<int>((pow(2.0, p) - 1) * k);
  int halfPos = static_cast<int>(pow(2.0, p - 1) * k);
  int halfTop = static_cast<int>((pow(2.0, p - 1) - 1) * k);
  vector<long double> cp = add_coef(c, top, 1);
  vector<long double> divisor(halfPos + 1, 0.0L);
  divisor.back() = 1;
  auto [q, r] = t_div(cp, divisor);
  vector<long double> rp = add_coef(r, halfTop, -1);
  auto [l, s] = t_div(rp, q);
  CTile u(*context);
  PTile w(*context);
  bool f = true;
  sp1_eval(l, p, u, w, f);
  vector<long double> sp = add_coef(s, halfTop, 1);
  CTile t = giantSteps.at(p - 1);
  if (!u.isEmpty())
    t.add(u);
  else if (!f)
    t.addPlain(w);
  if (p == 1) {
    t.multiplyPlain(sp1_deg0(q, t.getChainIndex(), t.getScale()));
    t.addPlain(sp1_deg0(sp, t.getChainIndex(), t.getScale()));
  } else {
    CTile a = sp1(q, p - 1);
    CTile b = sp1(sp, p - 1);
    t.multiply(a);
    t.add(b);
  }
  t.sub(oddGiantSteps.at(p));
  return t;
}

void PatersonStockmeyerChHe::sp1_eval(const vector<long double>& l, int p, CTile& u, PTile& w, bool& f) const
{
  f = true;
  for (size_t i = 0; i < l.size(); ++i) {
    if (fabsl(l[i]) <= 1e-15L)
      continue;
    if (i == 0) {
      const CTile& g = giantSteps.at(p - 1);
      w = utils->encode(static_cast<double>(l[0]), g.getChainIndex(), g.getScale());
      f = false;
      continue;
    }
    CTile v = babySteps.at(i);
    v.multiplyPlain(utils->encode(static_cast<double>(l[i]), v.getChainIndex(), v.getScale()));
    if (!u.isEmpty()) {
      u.add(v);
    } else if (f) {
      u = std::move(v);
    } else {
      v.addPlain(w);
      u = std::move(v);
      f = true;
    }
  }
}

PTile PatersonStockmeyerChHe::sp1_deg0(const vector<long double>& c, int ci, double sc) const
{
  if (c.size() != 1)
    throw runtime_error("sp1_deg0 can only be called with a polynomial of degree 0, and got degree = " +
                        to_string(static_cast<long>(c.size()) - 1));
  Encoder enc(*context);
  enc.setDefaultScale(sc);
  PTile p(*context);
  enc.encode(p, static_cast<double>(c[0]), ci);
  return p;
}

pair<vector<long double>, vector<long double>> PatersonStockmeyerChHe::t_div(const vector<long double>& A,
                                                                             vector<long double> B)
{
  int a = static_cast<int>(A.size());
  int b = static_cast<int>(B.size());
  vector<long double> Q(a - b + 1 > 0 ? a - b + 1 : 0, 0.0L);
  vector<long double> R = A;
  int len = a;
  while (len >= b) {
    long double rho = R[len - 1];
    long double delta = (b == 1 || len == b) ? rho / B[b - 1] : 2 * rho / B[b - 1];
    Q[len - b] = delta;
    for (int j = 0; j < b; ++j)
      R[len - b + j] += delta * B[j] * (-0.5L);
    for (int j = 0; j < b; ++j)
      R[abs(len - b - j)] += delta * B[j] * (-0.5L);
    --len;
  }
  R.resize(len);
  return {Q, R};
}

vector<long double> PatersonStockmeyerChHe::add_coef(const vector<long double>& c, int index, long double value)
{
  vector<long double> r = c;
  if (index >= static_cast<int>(r.size()))
    r.resize(index + 1, 0.0L);
  r[index] += value;
  return r;
}

} // namespace ulvarix
