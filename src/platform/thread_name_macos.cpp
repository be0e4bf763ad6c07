// On macOS a thread's name is its own; the process keeps its name.

#include <pthread.h>

#include "platform/thread_name.h"

namespace larkspur {

void name_main_thread() { pthread_setname_np("main"); }

}  // namespace larkspur
