#pragma once
// A private X display for one test (its own Xvfb on a free display number,
// no TCP, with openbox to carry close requests) and the X tools that drive it:
// finding a process's window, asking it to close, taking its picture. The
// display leaves nothing in /tmp once it is gone, a killed server's included.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace larkspur::testing {

class PrivateDisplay {
 public:
  static Result<std::unique_ptr<PrivateDisplay>> start();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"
  // Kills the X server at once, as a crash would, and collects it.
  void kill_server();

 private:
  PrivateDisplay() = default;
  std::string name_;
  int number_ = -1;
  int reservation_ = -1;  // a lock held on the display number while the display lives
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
};

// Runs an X tool against `display` to its end; its standard output, or why it failed.
Result<std::string> x_tool_output(const std::string& display, const std::string& program,
                                  const std::vector<std::string>& args);

// The visible window of process `pid` (an X window id), once it shows.
Result<std::string> wait_for_window_of(const std::string& display, pid_t pid, std::chrono::milliseconds limit);

// Asks the window manager to close the window, as its close button does (WM_DELETE_WINDOW).
Status request_close(const std::string& display, const std::string& window);

struct Rgb {
  int r = 0, g = 0, b = 0;
};

Rgb rgb_of(uint32_t hex);

// Every channel within `tolerance`.
bool near(Rgb a, Rgb b, int tolerance);

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel
  Rgb at(int x, int y) const;
};

// The window's content as it is on the screen now.
Result<Image> screenshot_window(const std::string& display, const std::string& window);

}  // namespace larkspur::testing
