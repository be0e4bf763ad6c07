// Being written: the GTK + WebKitGTK shell.
#include "platform/shell.h"
#include "context/app_context.h"
#include <cstdlib>
namespace larkspur {
Result<std::unique_ptr<Shell>> build_shell(AppContext, ShellHooks) { return fail("shell not built yet"); }
void run_shell(std::unique_ptr<Shell>) { std::abort(); }
}  // namespace larkspur
