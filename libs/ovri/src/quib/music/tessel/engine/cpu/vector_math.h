#pragma once
// Sixteen-float vectors and the element functions the kernels need (exp, erf,
// tanh, sigmoid), written with the compiler's vector extensions so that each
// clone of a kernel gets the widest registers its target has.

#include <cstdint>
#include <cstring>

namespace ovri::quib::music::tessel::engine::cpu {

typedef float V16 __attribute__((vector_size(64)));
typedef std::int32_t I16 __attribute__((vector_size(64)));

inline constexpr int kLanes = 16;

__attribute__((always_inline)) inline V16 load(const float* p) {
  V16 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
__attribute__((always_inline)) inline void store(float* p, V16 v) { std::memcpy(p, &v, sizeof(v)); }
// The first n (< 16) values; the rest read as `fill`.
__attribute__((always_inline)) inline V16 load_part(const float* p, int n, float fill) {
  float tmp[kLanes];
  for (int i = 0; i < kLanes; ++i) tmp[i] = i < n ? p[i] : fill;
  return load(tmp);
}
__attribute__((always_inline)) inline void store_part(float* p, V16 v, int n) {
  float tmp[kLanes];
  store(tmp, v);
  for (int i = 0; i < n; ++i) p[i] = tmp[i];
}
__attribute__((always_inline)) inline V16 splat(float x) { return V16{} + x; }
__attribute__((always_inline)) inline V16 vmin(V16 a, V16 b) { return a < b ? a : b; }
__attribute__((always_inline)) inline V16 vmax(V16 a, V16 b) { return a > b ? a : b; }
__attribute__((always_inline)) inline float hsum(V16 v) {
  float s = 0.0f;
  for (int i = 0; i < kLanes; ++i) s += v[i];
  return s;
}
__attribute__((always_inline)) inline float hmax(V16 v) {
  float m = v[0];
  for (int i = 1; i < kLanes; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

// exp(x), single precision, about one ulp (Cody-Waite reduction, degree-6
// polynomial); inputs below -87.3 give 0, above 88.7 give +inf.
__attribute__((always_inline)) inline V16 vexp(V16 x) {
  const V16 hi = splat(88.7228f), lo = splat(-87.3365f);
  const auto overflow = x > hi;
  const auto underflow = x < lo;
  x = vmin(vmax(x, lo), hi);
  V16 fx = x * splat(1.44269504088896341f);
  // Round to nearest.
  const I16 n = __builtin_convertvector(fx + (fx >= 0 ? splat(0.5f) : splat(-0.5f)), I16);
  const V16 nf = __builtin_convertvector(n, V16);
  V16 r = x - nf * splat(0.693359375f);
  r = r - nf * splat(-2.12194440e-4f);
  const V16 r2 = r * r;
  V16 p = splat(1.9875691500e-4f);
  p = p * r + splat(1.3981999507e-3f);
  p = p * r + splat(8.3334519073e-3f);
  p = p * r + splat(4.1665795894e-2f);
  p = p * r + splat(1.6666665459e-1f);
  p = p * r + splat(5.0000001201e-1f);
  p = p * r2 + r + splat(1.0f);
  // 2^n, split in two factors so that n = -126 .. 128 stays representable.
  const I16 n1 = n >> 1;
  const I16 n2 = n - n1;
  const I16 b1 = (n1 + 127) << 23, b2 = (n2 + 127) << 23;
  V16 s1, s2;
  std::memcpy(&s1, &b1, sizeof(s1));
  std::memcpy(&s2, &b2, sizeof(s2));
  V16 out = p * s1 * s2;
  out = overflow ? splat(__builtin_inff()) : out;
  out = underflow ? splat(0.0f) : out;
  return out;
}

// erf(x): a rational approximation on [-4, 4] (beyond it erf is +-1 in single
// precision), within a few ulp.
__attribute__((always_inline)) inline V16 verf(V16 x) {
  x = vmin(vmax(x, splat(-4.0f)), splat(4.0f));
  const V16 x2 = x * x;
  V16 p = splat(-2.72614225801306e-10f);
  p = p * x2 + splat(2.77068142495902e-08f);
  p = p * x2 + splat(-2.10102402082508e-06f);
  p = p * x2 + splat(-5.69250639462346e-05f);
  p = p * x2 + splat(-7.34990630326855e-04f);
  p = p * x2 + splat(-2.95459980854025e-03f);
  p = p * x2 + splat(-1.60960333262415e-02f);
  p = p * x;
  V16 q = splat(-1.45660718464996e-05f);
  q = q * x2 + splat(-2.13374055278905e-04f);
  q = q * x2 + splat(-1.68282697438203e-03f);
  q = q * x2 + splat(-7.37332916720468e-03f);
  q = q * x2 + splat(-1.42647390514189e-02f);
  return p / q;
}

// erfc(t) for t >= 0 with a small relative error: e^{-t^2} times a Chebyshev
// fit in u = 1 / (1 + t / 2) (about 1.2e-7 relative in exact arithmetic).
__attribute__((always_inline)) inline V16 verfc_nonnegative(V16 t) {
  const V16 u = splat(1.0f) / (splat(1.0f) + splat(0.5f) * t);
  V16 p = splat(0.17087277f);
  p = p * u + splat(-0.82215223f);
  p = p * u + splat(1.48851587f);
  p = p * u + splat(-1.13520398f);
  p = p * u + splat(0.27886807f);
  p = p * u + splat(-0.18628806f);
  p = p * u + splat(0.09678418f);
  p = p * u + splat(0.37409196f);
  p = p * u + splat(1.00002368f);
  p = p * u + splat(-1.26551223f);
  return u * vexp(p - t * t);
}

// Exact (erf) GELU: 0.5 x (1 + erf(x / sqrt 2)). Where 1 + erf would cancel
// (x below -0.7) it is taken as erfc(-x / sqrt 2), which keeps the small
// negative tail accurate.
__attribute__((always_inline)) inline V16 vgelu(V16 x) {
  const V16 z = x * splat(0.70710678118654752f);
  const V16 head = splat(1.0f) + verf(z);
  const V16 tail = verfc_nonnegative(-z);
  return splat(0.5f) * x * (z < splat(-0.5f) ? tail : head);
}

// tanh(x), within two ulp: an odd polynomial for |x| < 0.55, else
// (1 - e^{-2|x|}) / (1 + e^{-2|x|}) with the sign put back.
__attribute__((always_inline)) inline V16 vtanh(V16 x) {
  const V16 ax = vmax(x, -x);
  const V16 x2 = x * x;
  V16 p = splat(-5.70498872745e-3f);
  p = p * x2 + splat(2.06390887954e-2f);
  p = p * x2 + splat(-5.37397155531e-2f);
  p = p * x2 + splat(1.33314422036e-1f);
  p = p * x2 + splat(-3.33332819422e-1f);
  const V16 small = x + x * x2 * p;
  // Large |x|: from exp, with the sign put back.
  const V16 e = vexp(splat(-2.0f) * ax);
  V16 big = (splat(1.0f) - e) / (splat(1.0f) + e);
  big = x < 0 ? -big : big;
  return ax < splat(0.55f) ? small : big;
}

// 1 / (1 + e^{-x}).
__attribute__((always_inline)) inline V16 vsigmoid(V16 x) { return splat(1.0f) / (splat(1.0f) + vexp(-x)); }

}  // namespace ovri::quib::music::tessel::engine::cpu
