#pragma once
// The one thread-count setting of the separation engines. Every parallel part
// of a forward pass (libtorch's operations, oneDNN's matrix products and our
// own kernels) runs on the one OpenMP thread pool. OpenBLAS joins that pool
// when it is the OpenMP build; any other build is kept to the calling thread,
// so that no second pool competes for the processors.

namespace ovri::quib::music::tessel::engine::cpu {

// Threads a forward pass may use: VELMORA_THREADS when it holds a whole
// number from 1 to 1024, else the processors this process may run on. Read
// once per process.
int compute_threads();

// The threads OpenBLAS gets: compute_threads() for its OpenMP build, which
// shares the pool, else 1.
int blas_threads();

// Sets OpenBLAS's own thread count when the process has OpenBLAS; answers
// whether it does.
bool set_blas_threads(int threads);

// The rule above for one setting text (null: unset).
int thread_setting(const char* text, int processors);

// Applies the setting to libtorch, OpenBLAS and the calling thread's OpenMP
// team size. Cheap: call it at the start of every forward pass (the setting
// is per calling thread in OpenMP).
void use_compute_threads();

}  // namespace ovri::quib::music::tessel::engine::cpu
