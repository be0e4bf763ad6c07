// The process entry: make the standard streams safe, then hand over to app_main.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "main/app_main.h"
#include "platform/thread_name.h"

namespace {

// A standard stream closed at start is reopened on the null device, so that
// later opens never land on descriptors 0-2 by accident.
void reopen_closed_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd != -1 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
}

}  // namespace

int main() {
  reopen_closed_std_streams();
  // A write to a closed pipe or socket fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  larkspur::name_main_thread();
  larkspur::app_main();
}
