#pragma once
// How the OpenMP worker threads of the compute engines wait for work. Left to
// itself libgomp spins hard for a long time at every barrier and after every
// parallel region; on a machine that other programs keep busy those spinning
// workers take the processors from the very threads they wait for, and after a
// run they burn processor time for nothing. The programs give them a short spin
// before they sleep instead.
//
// libgomp reads its settings once, when it is loaded, before main() runs: a
// setting made later is never seen. So a program that wants its own settings
// starts itself again with them in its environment, first thing in main().

namespace common::openmp_wait {

// The spin count the workers get (GOMP_SPINCOUNT): a few hundred microseconds
// of spinning, enough to keep the workers awake between the back-to-back
// parallel regions of a forward pass, short enough to yield the processor
// soon when there is nothing to do.
inline constexpr const char* kSpinCount = "20000";

// Whether the environment already decides the workers' waiting: either
// OMP_WAIT_POLICY or GOMP_SPINCOUNT is set (to anything).
bool decided_by_environment();

// When the environment does not decide it: sets GOMP_SPINCOUNT to kSpinCount
// and replaces the process by a fresh start of the same program with the same
// arguments. Returns only when the environment already decided (nothing is
// changed) or the fresh start failed (the program then runs on with libgomp's
// own defaults). Call it first thing in main(), before any thread exists.
void settle(char** argv);

}  // namespace common::openmp_wait
