// Tells when one of a set of files changed, through inotify on the folders that hold them, so
// that an editor that saves through a new file and a rename is seen as well as one that writes in
// place, and a file that does not exist yet is seen when it appears.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/file.h"

namespace local::dev {

class FileWatcher {
 public:
  static std::expected<FileWatcher, std::string> open();

  // Watches `files` (absolute paths) from now on, in place of what was watched before. For a file
  // whose folder is missing, the nearest folder that exists is watched for the missing piece.
  void watch(const std::vector<std::string>& files);

  enum class Wake { Changed, Stopped };
  // Waits until a watched file changes and `quiet` then passes without another change (so that
  // a save made of several writes counts once), or until `stopFd` becomes readable.
  Wake waitForChange(int stopFd, std::chrono::milliseconds quiet);

 private:
  explicit FileWatcher(support::UniqueFd fd) : fd_(std::move(fd)) {}
  // Reads the events that are ready; true when one concerns a watched name.
  bool drain();

  support::UniqueFd fd_;
  std::vector<std::string> files_;
  std::map<int, std::string> folders_;               // watch descriptor -> folder
  std::map<std::string, std::set<std::string>> names_;  // folder -> names that matter in it
};

}  // namespace local::dev
