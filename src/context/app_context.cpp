// Being written.
#include "context/app_context.h"
namespace larkspur {
AppContext build_app_context(AssetTable assets) { return AppContext{assets}; }
AppContext context_thread_body(AssetTable assets) { return build_app_context(assets); }
}  // namespace larkspur
