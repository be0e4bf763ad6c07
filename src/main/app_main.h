#pragma once

namespace larkspur {

// Assembles the application on the shell and runs its event loop; never returns.
[[noreturn]] void app_main();

}  // namespace larkspur
