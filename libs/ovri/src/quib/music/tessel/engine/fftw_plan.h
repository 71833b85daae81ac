#pragma once
// FFTW single-precision plans behind RAII, created under one process-wide lock
// (FFTW's planner is not thread-safe; executing a plan is).

#include <fftw3.h>

#include <cstddef>
#include <memory>

namespace ovri::quib::music::tessel::engine {

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
struct FftwPlanDestroy {
  void operator()(fftwf_plan_s* p) const;
};

using FftwBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;
using FftwRealBuffer = std::unique_ptr<float[], FftwFree>;
using FftwPlan = std::unique_ptr<fftwf_plan_s, FftwPlanDestroy>;

FftwBuffer make_complex_buffer(std::size_t n);
FftwRealBuffer make_real_buffer(std::size_t n);

// Real-to-complex plan of length n from `in` (n floats) to `out` (n/2 + 1 values).
FftwPlan plan_r2c(std::size_t n, float* in, fftwf_complex* out);
// Complex-to-real plan of length n from `in` (n/2 + 1 values, destroyed) to `out` (n floats).
FftwPlan plan_c2r(std::size_t n, fftwf_complex* in, float* out);

}  // namespace ovri::quib::music::tessel::engine
