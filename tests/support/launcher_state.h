#pragma once
// What a test of the launcher's logic starts from: the managed values with a
// recording shell, in a HOME of their own.

#include "core/app_state.h"
#include "support/fake_shell.h"
#include "support/temp_home.h"

namespace larkspur::testing {

struct LauncherState {
  LauncherState() { app.shell = &shell; }

  TempHome home;
  FakeShell shell;
  App app;
};

}  // namespace larkspur::testing
