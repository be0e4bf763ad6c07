#pragma once
// The fixed description of the application that the shell is built from:
// identity, the window "main", security and packaging settings, package
// information, the default window icon, the embedded files, the permission
// grant and the bridge scripts. Every value is a constant of the build.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "context/assets.h"

namespace larkspur {

struct AppContext {
  // Filled in by build_app_context (see app_context.cpp).
  AssetTable assets;
};

AppContext build_app_context(AssetTable assets);

// The context thread's body: builds the context from the table it was given.
AppContext context_thread_body(AssetTable assets);

}  // namespace larkspur
