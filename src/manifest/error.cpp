/*
 * Builds, collects and orders the problems of a load. Validators add issues to a list, which drops
 * exact repeats, and detailsError sums up a sorted copy as one error.
 */
#include "manifest/error.h"

#include <algorithm>

namespace manifest {

std::string Issue::text() const { return path.empty() ? message : path + ": " + message; }

std::string Error::text() const { return path.empty() ? message : path + ": " + message; }

void ProblemList::add(Issue issue) {
  // Code, path and message must all match for a repeat, so one path can hold several issues.
  if (std::find(issues_.begin(), issues_.end(), issue) == issues_.end())
    issues_.push_back(std::move(issue));
}

void ProblemList::invalid(std::string path, std::string message) {
  add("manifest_invalid", std::move(path), std::move(message));
}

std::vector<Issue> ProblemList::sorted() const {
  auto out = issues_;
  std::stable_sort(out.begin(), out.end(), [](const Issue& a, const Issue& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.message != b.message) return a.message < b.message;
    return a.code < b.code;
  });
  return out;
}

Error detailsError(std::vector<Issue> sorted) {
  // The first issue's text is taken before the next line moves the list away.
  Error e{"manifest_invalid", "", sorted.empty() ? "" : sorted.front().text(), {}};
  e.details = std::move(sorted);
  return e;
}

Error errorAt(std::string code, std::string path, std::string message) {
  // Copies, because the originals are moved into the error itself.
  Issue issue{code, path, message};
  return Error{std::move(code), std::move(path), std::move(message), {std::move(issue)}};
}

}  // namespace manifest
