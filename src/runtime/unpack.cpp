#include "runtime/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "platform/sysinfo.h"
#include "platform/utf8.h"
#include "runtime/locations.h"

namespace larkspur {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnpackPrefix = "runtime.unpack-";
// As many links as the kernel follows in one path (Linux MAXSYMLINKS).
constexpr int kLinkFollowLimit = 40;

// The launcher that an unpack folder's name gives; nothing for any other name.
std::optional<ProcessIdentity> owner_of(std::string_view name) {
  if (!name.starts_with(kUnpackPrefix)) return std::nullopt;
  name.remove_prefix(std::string_view(kUnpackPrefix).size());
  const auto owner = parse_identity_name(name);
  if (!owner || !owner->second.empty()) return std::nullopt;
  return owner->first;
}

// What the system leaves of 0777 in a new file here: the umask, as it applies
// to this folder. Read from a file rather than by setting the process's
// umask, which other threads would see.
Result<mode_t> creation_mask_in(const fs::path& folder) {
  const fs::path probe = folder / ".mask";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
  if (fd < 0) return fail(errno_text(errno));
  struct stat info {};
  const int stat_result = ::fstat(fd, &info);
  ::close(fd);
  ::unlink(probe.c_str());
  if (stat_result != 0) return fail(errno_text(errno));
  return static_cast<mode_t>(0777 & ~info.st_mode);
}

std::string refused(const fs::path& entry, const std::string& why) {
  return "entrada no permitida en el archivo: " + path_text(entry) + " (" + why + ")";
}

// A new mode for what the archive made: the archive's execute bits and no
// more, within the creation mask; a folder keeps full access for its owner,
// so that it can be searched and removed.
mode_t fresh_mode(const struct stat& info, mode_t mask) {
  if (S_ISDIR(info.st_mode)) return (0777 & ~mask) | 0700;
  return ((info.st_mode & 0111) != 0 ? 0777 : 0666) & ~mask;
}

// Whether the link's target, resolved inside `root` (links below it
// followed), stays inside `root` the whole way.
bool link_stays_inside(const fs::path& root, const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.is_absolute()) return false;
  // `at` is where the walk stands, as names below `root`; `ahead` what is left to walk.
  const fs::path folder = link.parent_path().lexically_relative(root);
  std::vector<fs::path> at;
  for (const fs::path& name : folder) {
    if (!name.empty() && name != ".") at.push_back(name);
  }
  std::deque<fs::path> ahead(target.begin(), target.end());
  int followed = 0;
  while (!ahead.empty()) {
    const fs::path name = ahead.front();
    ahead.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(name);
    fs::path here = root;
    for (const fs::path& part : at) here /= part;
    if (!fs::is_symlink(here, ec)) continue;
    // More links than a path may pass through: the system resolves it nowhere.
    if (++followed > kLinkFollowLimit) return true;
    const fs::path next = fs::read_symlink(here, ec);
    if (ec || next.is_absolute()) return false;
    at.pop_back();
    ahead.insert(ahead.begin(), next.begin(), next.end());
  }
  return true;
}

}  // namespace

Result<UnpackFolder> make_unpack_folder() {
  const std::optional<ProcessIdentity> self = own_identity();
  if (!self) return fail("no se pudo crear la carpeta de extraccion: identidad del proceso ilegible");
  UnpackFolder folder;
  folder.path = ollama_dir() / (kUnpackPrefix + identity_name(*self));
  folder.tree = folder.path / "runtime";
  std::error_code ec;
  fs::create_directories(ollama_dir(), ec);
  // One left by an earlier candidate of this same launcher.
  fs::remove_all(folder.path, ec);
  const auto failed = [&](const std::string& cause) -> Result<UnpackFolder> {
    std::error_code ignored;
    fs::remove_all(folder.path, ignored);
    return fail("no se pudo crear la carpeta de extraccion " + path_text(folder.path) + ": " + cause);
  };
  if (::mkdir(folder.path.c_str(), 0700) != 0) return failed(errno_text(errno));
  Result<mode_t> mask = creation_mask_in(folder.path);
  if (!mask) return failed(mask.error());
  folder.creation_mask = *mask;
  if (::mkdir(folder.tree.c_str(), 0700) != 0) return failed(errno_text(errno));
  return folder;
}

Status check_unpacked(const UnpackFolder& folder) {
  const fs::path& root = folder.tree;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const fs::path entry = path.lexically_relative(root);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail("no se pudo revisar " + path_text(entry) + ": " + errno_text(errno));
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return fail(refused(entry, "dispositivo"));
    if (S_ISFIFO(info.st_mode)) return fail(refused(entry, "FIFO"));
    if (S_ISSOCK(info.st_mode)) return fail(refused(entry, "socket"));
    if (S_ISLNK(info.st_mode)) {
      if (!link_stays_inside(root, path)) {
        return fail(refused(entry, "enlace fuera de la carpeta: " + path_text(fs::read_symlink(path, ec))));
      }
      continue;
    }
    // A folder is opened to its owner before the walk enters it.
    if (::chmod(path.c_str(), fresh_mode(info, folder.creation_mask)) != 0) {
      return fail("no se pudo ajustar los permisos de " + path_text(entry) + ": " + errno_text(errno));
    }
  }
  if (ec) return fail("no se pudo revisar lo extraido: " + ec.message());
  return {};
}

Status place_runtime(const UnpackFolder& folder) {
  const fs::path target = runtime_dir();
  if (::chmod(folder.tree.c_str(), (0777 & ~folder.creation_mask) | 0700) != 0) {
    return fail("no se pudo colocar el motor extraido: " + errno_text(errno));
  }
  // Two renames, the same on every system: a crash between them leaves no
  // runtime/, and both halves in the unpack folder for a later start to remove.
  const fs::path old = folder.path / "old";
  std::error_code ec;
  fs::rename(target, old, ec);
  const bool set_aside = !ec;
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail("no se pudo apartar " + path_text(target) + ": " + ec.message());
  }
  fs::rename(folder.tree, target, ec);
  if (ec) {
    const std::string cause = ec.message();
    if (set_aside) fs::rename(old, target, ec);
    return fail("no se pudo colocar el motor extraido en " + path_text(target) + ": " + cause);
  }
  return {};
}

void remove_abandoned_unpacks() {
  std::error_code ec;
  fs::directory_iterator it(ollama_dir(), ec);
  std::vector<fs::path> abandoned;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::optional<ProcessIdentity> owner = owner_of(it->path().filename().native());
    if (owner && !identity_alive(*owner)) abandoned.push_back(it->path());
  }
  for (const fs::path& folder : abandoned) {
    std::error_code removed;
    fs::remove_all(folder, removed);
    log_line(removed ? "No se pudo eliminar la extraccion abandonada " + path_text(folder) + ": " + removed.message()
                     : "Extraccion abandonada eliminada: " + path_text(folder));
  }
}

}  // namespace larkspur
