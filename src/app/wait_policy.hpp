#pragma once

namespace sf {

// Threads that wait at the end of a parallel loop go to sleep at once instead
// of spinning, unless the user chose a wait policy (OMP_WAIT_POLICY or
// GOMP_SPINCOUNT): on a machine with more runnable threads than cores, the
// spinning threads take the cores that the threads they wait for need.
//
// The OpenMP runtime reads its environment when it is loaded, before main,
// so the program sets OMP_WAIT_POLICY=passive and starts itself anew, once:
// the same executable with the arguments exactly as the kernel gave them
// (read back from /proc/self/cmdline), so that a start through the dynamic
// loader (`ld-linux-x86-64.so.2 sparsefactor ...`) is repeated as it was.
// The runtime's own messages about the environment (an invalid
// OMP_NUM_THREADS, say) were printed by the first start already; the second
// start's are dropped (standard error points to /dev/null until this is
// called again, in the new start, which takes the real one back). When
// anything fails the program runs on as it is. Call first thing in main.
void prefer_sleeping_waits();

}  // namespace sf
