#include "support/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include "platform/process.h"

namespace larkspur::testing {
namespace {

using namespace std::chrono_literals;

void stop_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// Reads the display number that Xvfb writes on `fd` once it accepts clients.
Result<std::string> read_display_number(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("Xvfb gave no display number in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return fail("Xvfb ended before it gave a display number");
    text.append(buffer, static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

bool window_manager_running(const std::string& display) {
  SpawnOptions check;
  // Bounded: wmctrl can block on a display whose server stopped answering.
  check.program = "timeout";
  check.args = {"2", "wmctrl", "-m"};
  check.env = {{"DISPLAY", display}};
  check.out = StreamMode::Null;
  check.err = StreamMode::Null;
  Result<ExitStatus> status = run_and_wait(check);
  return status && status->success();
}

// Starts Xvfb on display `number`; its pid, or why it did not come up there.
Result<pid_t> start_xvfb(int number) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe for -displayfd");
  // Only the writing end reaches Xvfb, as its descriptor 3: it writes the
  // number there once it accepts clients.
  const int writer = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 4);
  ::close(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writer, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = {"Xvfb", ":" + std::to_string(number), "-displayfd", "3", "-screen", "0",
                                    "1920x1080x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(writer);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(std::string("Xvfb: ") + std::strerror(rc));
  }
  Result<std::string> given = read_display_number(fds[0], 10s);
  ::close(fds[0]);
  if (!given || *given != std::to_string(number)) {
    stop_and_reap(pid);
    return fail(given ? "Xvfb took display " + *given : given.error());
  }
  return pid;
}

std::string lock_path(int number) { return "/tmp/larkspur-display-" + std::to_string(number) + ".lock"; }

// Holds the lock on display `number`'s reservation file: its descriptor, or -1
// when another case holds it. Read-only is enough for flock, so a lock file
// that another user made (root's run, say) reserves the number for everyone
// alike. It is opened before it is created: with fs.protected_regular, O_CREAT
// refuses to open another user's file in /tmp.
int reserve(int number) {
  const std::string lock = lock_path(number);
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = ::open(lock.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // The holder before removes the file once it is done: a lock taken on a
  // file no longer at that path reserves nothing.
  struct stat held {}, named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || ::stat(lock.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the number back: the file goes first, while the lock still keeps
// every other case out (a file of another user's stays; it reserves nothing).
void release(int number, int fd) {
  ::unlink(lock_path(number).c_str());
  ::close(fd);
}

}  // namespace

Result<std::unique_ptr<PrivateDisplay>> PrivateDisplay::start() {
  std::unique_ptr<PrivateDisplay> display(new PrivateDisplay);
  // Numbers far from the usual ones, spread at random, each reserved with a
  // lock that every case honours: Xvfb's own lock file names a pid, which
  // means nothing across the cases' process namespaces.
  const int first = 200 + static_cast<int>(std::random_device{}() % 600);
  std::string why;
  for (int number = first; number < first + 50 && display->xvfb_ < 0; ++number) {
    const int reservation = reserve(number);
    if (reservation < 0) continue;
    Result<pid_t> xvfb = start_xvfb(number);
    if (xvfb) {
      display->number_ = number;
      display->reservation_ = reservation;
      display->xvfb_ = *xvfb;
      display->name_ = ":" + std::to_string(number);
    } else {
      release(number, reservation);
      why = xvfb.error();
    }
  }
  if (display->xvfb_ < 0) return fail("no display could be started: " + why);

  // A fresh server now and then refuses its very first client; openbox then
  // ends at once ("Failed to open the display"), so it is started again.
  SpawnOptions openbox;
  openbox.program = "openbox";
  openbox.args = {"--sm-disable"};
  openbox.env = {{"DISPLAY", display->name_}};
  openbox.out = StreamMode::Null;
  openbox.err = StreamMode::Null;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int starts = 0;
  while (!window_manager_running(display->name_)) {
    if (display->openbox_ > 0 && ::waitpid(display->openbox_, nullptr, WNOHANG) == display->openbox_) {
      display->openbox_ = -1;
    }
    if (display->openbox_ < 0) {
      if (++starts > 5) return fail("openbox ended at once 5 times on the display " + display->name_);
      Result<ChildProcess> manager = spawn(openbox);
      if (!manager) return fail("openbox: " + manager.error());
      display->openbox_ = manager->pid();
    }
    // Generous: under a loaded machine the manager can take seconds to come up.
    if (std::chrono::steady_clock::now() > deadline) return fail("openbox did not take the display " + display->name_);
    std::this_thread::sleep_for(25ms);
  }
  return display;
}

PrivateDisplay::~PrivateDisplay() {
  stop_and_reap(openbox_);
  stop_and_reap(xvfb_);
  if (reservation_ < 0) return;
  // A server that ended at once (killed, or not in time) leaves its socket
  // behind (with -displayfd it makes no lock file); the display was ours.
  ::unlink(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str());
  release(number_, reservation_);
}

void PrivateDisplay::kill_server() {
  if (xvfb_ <= 0) return;
  ::kill(xvfb_, SIGKILL);
  ::waitpid(xvfb_, nullptr, 0);
  xvfb_ = -1;
}

Result<std::string> x_tool_output(const std::string& display, const std::string& program,
                                  const std::vector<std::string>& args) {
  SpawnOptions tool;
  tool.program = program;
  tool.args = args;
  tool.env = {{"DISPLAY", display}};
  tool.err = StreamMode::Null;
  std::string out;
  Result<ExitStatus> status = run_and_wait(tool, &out);
  if (!status) return fail(program + ": " + status.error());
  if (!status->success()) return fail(program + ": " + status->describe());
  return out;
}

Result<std::string> wait_for_window_of(const std::string& display, pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    Result<std::string> found = x_tool_output(display, "xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid)});
    if (found && !found->empty()) return found->substr(0, found->find('\n'));
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return fail("no visible window of pid " + std::to_string(pid));
}

Status request_close(const std::string& display, const std::string& window) {
  Result<std::string> done = x_tool_output(display, "wmctrl", {"-i", "-c", window});
  if (!done) return fail(done.error());
  return {};
}

Rgb rgb_of(uint32_t hex) {
  return {static_cast<int>((hex >> 16) & 0xFF), static_cast<int>((hex >> 8) & 0xFF), static_cast<int>(hex & 0xFF)};
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

Rgb Image::at(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

Result<Image> screenshot_window(const std::string& display, const std::string& window) {
  // A binary PPM: "P6", width, height, 255, one white-space byte, then the pixels.
  Result<std::string> ppm = x_tool_output(display, "import", {"-window", window, "-depth", "8", "ppm:-"});
  if (!ppm) return fail(ppm.error());
  Image image;
  int max_value = 0;
  int consumed = 0;
  if (std::sscanf(ppm->c_str(), "P6 %d %d %d%n", &image.width, &image.height, &max_value, &consumed) != 3 ||
      max_value != 255 || image.width <= 0 || image.height <= 0) {
    return fail("not an 8-bit PPM picture");
  }
  const size_t start = static_cast<size_t>(consumed) + 1;
  const size_t size = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3;
  if (ppm->size() < start + size) return fail("PPM picture cut short");
  image.rgb.assign(ppm->begin() + static_cast<std::ptrdiff_t>(start),
                   ppm->begin() + static_cast<std::ptrdiff_t>(start + size));
  return image;
}

}  // namespace larkspur::testing
