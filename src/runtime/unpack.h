#pragma once
// Unpacking beside runtime/: each launcher unpacks into a private folder of
// its own, checks what came out, and only then puts it in runtime/'s place,
// so that no failure or crash leaves a runtime that a later start takes for
// whole.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace larkspur {

struct UnpackFolder {
  // Beside runtime/, mode 0700 for its whole life, named for this launcher
  // ("runtime.unpack-<pid>-<start>"), so that a later start can tell whether
  // the launcher that unpacks into it still runs.
  std::filesystem::path path;
  // Inside it, where the archive is unpacked: whatever modes the archive
  // gives this folder, nobody else can reach it.
  std::filesystem::path tree;
  mode_t creation_mask = 0;  // the mode bits the system takes from new files here (the umask)
};

// A new unpack folder, with an empty tree.
Result<UnpackFolder> make_unpack_folder();

// Checks the whole tree, links not followed: device nodes, FIFOs,
// sockets and links that lead out of the folder fail it, naming the entry.
// Modes are set anew: only the execute bits come from the archive, less what
// the creation mask takes; folders stay open to their owner.
Status check_unpacked(const UnpackFolder& folder);

// Puts the checked tree in runtime/'s place, open to others as the creation
// mask allows. An old runtime/ ends inside the unpack folder, to be removed
// with it.
Status place_runtime(const UnpackFolder& folder);

// Removes the unpack folders of launchers that no longer run (a crash
// mid-unpack); those of a launcher that still runs are left alone.
void remove_abandoned_unpacks();

}  // namespace larkspur
