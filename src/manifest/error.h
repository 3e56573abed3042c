// The manifest subsystem's records: one problem (`Issue`), the error that ends a load (`Error`)
// and the list that validators and normalisers fill (`ProblemList`).
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace manifest {

struct Issue {
  std::string code;
  std::string path;
  std::string message;

  // "path: message", or the message alone when the path is empty.
  std::string text() const;
  bool operator==(const Issue&) const = default;
};

struct Error {
  std::string code;
  std::string path;
  std::string message;
  std::vector<Issue> details;

  std::string text() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Problems found by one run of the pipeline, each recorded once at its first position.
class ProblemList {
 public:
  void add(Issue issue);
  void add(std::string code, std::string path, std::string message) {
    add(Issue{std::move(code), std::move(path), std::move(message)});
  }
  // An issue with code "manifest_invalid".
  void invalid(std::string path, std::string message);

  bool empty() const { return issues_.empty(); }
  std::size_t size() const { return issues_.size(); }
  const std::vector<Issue>& issues() const { return issues_; }

  // A copy sorted stably by path, then message, then code (bytes, ascending).
  std::vector<Issue> sorted() const;

 private:
  std::vector<Issue> issues_;
};

// The summary error over a sorted, non-empty list: code "manifest_invalid", no path, the first
// issue's text as its message and every issue as details.
Error detailsError(std::vector<Issue> sorted);

// An error at `path` that carries one matching detail.
Error errorAt(std::string code, std::string path, std::string message);

}  // namespace manifest
