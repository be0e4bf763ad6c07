#pragma once
// A small ustar writer, for archives no unprivileged user could pack from
// files: device nodes, FIFOs, setuid bits, other owners, names that climb out.

#include <string>
#include <vector>

namespace larkspur::testing {

struct TarEntry {
  enum Type : char {
    File = '0',
    HardLink = '1',
    Symlink = '2',
    CharDevice = '3',
    BlockDevice = '4',
    Folder = '5',
    Fifo = '6',
  };
  std::string name = {};     // as stored, "../x" and "/abs" included
  Type type = File;
  std::string content = {};  // File only
  std::string link = {};     // HardLink, Symlink
  unsigned mode = 0644;
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned major = 0;   // devices
  unsigned minor = 0;
};

// The whole archive, end blocks included. A name too long for the format
// ends the test run.
std::string ustar(const std::vector<TarEntry>& entries);

}  // namespace larkspur::testing
