#include "local/dev/file_watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace local::dev {
namespace fs = std::filesystem;
namespace {

// What a save can look like: written in place, moved in, created (a folder on the way, or a
// file an editor then writes), moved away or deleted.
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MOVED_FROM | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF;

// The deepest existing folder on the way to `file` and the name in it that leads on.
std::pair<std::string, std::string> watchPoint(const fs::path& file) {
  fs::path name = file.filename();
  fs::path folder = file.parent_path();
  std::error_code ec;
  while (!folder.empty() && folder != folder.root_path() && !fs::is_directory(folder, ec)) {
    name = folder.filename();
    folder = folder.parent_path();
  }
  return {folder.string(), name.string()};
}

}  // namespace

std::expected<FileWatcher, std::string> FileWatcher::open() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot watch files: {}", std::strerror(errno)));
  return FileWatcher(support::UniqueFd(fd));
}

void FileWatcher::watch(const std::vector<std::string>& files) {
  std::map<std::string, std::set<std::string>> names;
  for (const auto& f : files) {
    auto [folder, name] = watchPoint(f);
    names[folder].insert(name);
  }
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (names.contains(it->second)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(fd_.get(), it->first);
    it = folders_.erase(it);
  }
  for (const auto& [folder, unused] : names) {
    // Adding a folder watched already gives its descriptor again.
    int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kMask);
    if (wd >= 0) folders_[wd] = folder;
  }
  files_ = files;
  names_ = std::move(names);
}

bool FileWatcher::drain() {
  bool relevant = false;
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        relevant = true;  // events were lost: a change may be among them
        continue;
      }
      auto folder = folders_.find(e->wd);
      if (folder == folders_.end()) continue;
      if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        relevant = true;  // a folder on the way went away; watch() finds the next one up
        continue;
      }
      auto names = names_.find(folder->second);
      if (e->len > 0 && names != names_.end() && names->second.contains(e->name)) relevant = true;
    }
  }
  return relevant;
}

FileWatcher::Wake FileWatcher::waitForChange(int stopFd, std::chrono::milliseconds quiet) {
  bool changed = false;
  for (;;) {
    pollfd p[2] = {{stopFd, POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    int timeout = changed ? static_cast<int>(quiet.count()) : -1;
    int ready = ::poll(p, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (p[0].revents & POLLIN) return Wake::Stopped;
    if (ready == 0 && changed) {
      // A folder may have appeared or gone: watch from where the files now are.
      watch(files_);
      return Wake::Changed;
    }
    if (p[1].revents & POLLIN && drain()) {
      changed = true;
      // A folder that appeared may hold the file already; look from the new place at once.
      watch(files_);
    }
  }
}

}  // namespace local::dev
