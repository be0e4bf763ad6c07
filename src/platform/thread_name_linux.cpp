// On Linux the main thread's name is the process's name: ps, top, pgrep and
// the system monitor read it from /proc/PID/comm, the main thread's comm.
// Renaming the main thread would rename the process, so it keeps "larkspur";
// the threads it starts inherit that name until they give themselves one.

#include "platform/thread_name.h"

namespace larkspur {

void name_main_thread() {}

}  // namespace larkspur
