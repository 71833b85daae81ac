/*
 * Hands out FFTW buffers and one-dimensional real transform plans as owning pointers. Making and
 * destroying a plan take the same mutex, so a plan may be dropped on one thread while another is
 * planning.
 */
#include "quib/music/tessel/engine/fftw_plan.h"

#include <mutex>
#include <new>

namespace ovri::quib::music::tessel::engine {

namespace {
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void FftwPlanDestroy::operator()(fftwf_plan_s* p) const {
  std::lock_guard lock(planner_mutex());
  fftwf_destroy_plan(p);
}

FftwBuffer make_complex_buffer(std::size_t n) {
  // A length of 0 still asks for one element, so a null result means the allocation failed.
  auto* p = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (n == 0 ? 1 : n)));
  if (p == nullptr) throw std::bad_alloc();
  return FftwBuffer(p);
}

FftwRealBuffer make_real_buffer(std::size_t n) {
  auto* p = static_cast<float*>(fftwf_malloc(sizeof(float) * (n == 0 ? 1 : n)));
  if (p == nullptr) throw std::bad_alloc();
  return FftwRealBuffer(p);
}

FftwPlan plan_r2c(std::size_t n, float* in, fftwf_complex* out) {
  std::lock_guard lock(planner_mutex());
  // FFTW_ESTIMATE plans without trial runs, so the contents of both arrays survive planning.
  return FftwPlan(fftwf_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE));
}

FftwPlan plan_c2r(std::size_t n, fftwf_complex* in, float* out) {
  std::lock_guard lock(planner_mutex());
  return FftwPlan(fftwf_plan_dft_c2r_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE));
}

}  // namespace ovri::quib::music::tessel::engine
