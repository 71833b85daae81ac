#pragma once
// How the OpenMP worker threads of the compute engines wait for work. Left to
// itself libgomp spins hard for a long time at every barrier and after every
// parallel region; on a machine that other programs keep busy those spinning
// workers take the processors from the very threads they wait for, and after a
// run they burn processor time for nothing. The programs give them a short spin
// before they sleep instead.
//
// libgomp reads its settings once, in its own initialiser, before main() runs:
// a setting made later is never seen, and one made in main() is too late. The
// dynamic loader runs an executable's .preinit_array before the initialiser
// of any shared library, and settle_at_load() runs from there (see
// COMMON_OPENMP_WAIT_AT_LOAD): when the environment does not decide the
// waiting, it starts the same program file again with the setting in its
// environment. At that point no library has run any code yet, so the first
// start costs the loader's mapping of the libraries and nothing of their
// start-up, and the process keeps its program's name (ps, top and pgrep find
// it as before).

#include <string_view>

namespace common::openmp_wait {

// The spin count the workers get (GOMP_SPINCOUNT): a few hundred microseconds
// of spinning, enough to keep the workers awake between the back-to-back
// parallel regions of a forward pass, short enough to yield the processor
// soon when there is nothing to do.
inline constexpr std::string_view kSpinCount = "20000";

// When `envp` does not decide the workers' waiting (neither OMP_WAIT_POLICY
// nor GOMP_SPINCOUNT is set, to anything): replaces the process by a fresh
// start of the program file (/proc/self/exe resolved, so the process name
// stays the file's name) with the same arguments and GOMP_SPINCOUNT set to
// kSpinCount. Returns only when the environment already decided or the fresh
// start failed (the program then runs on with libgomp's own defaults). Runs
// before the C library has set up its environment and allocator, so it uses
// neither: the arguments are the loader's.
void settle_at_load(int argc, char** argv, char** envp);

}  // namespace common::openmp_wait

// Put once at namespace scope in a program's main file: the loader calls
// settle_at_load() before any library of the program starts.
#define COMMON_OPENMP_WAIT_AT_LOAD                                                                                     \
  [[gnu::used, gnu::section(".preinit_array")]] static void (*const common_openmp_wait_at_load)(int, char**, char**) = \
      &common::openmp_wait::settle_at_load
