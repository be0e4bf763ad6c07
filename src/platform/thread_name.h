#pragma once
// The name the main thread shows in the system's process and thread tools.

namespace larkspur {

// Names the calling thread, the process's main thread, as each system wants
// it: "main" on macOS; on Linux it keeps the process's name (see the source).
void name_main_thread();

}  // namespace larkspur
