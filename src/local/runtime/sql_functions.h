// SQLite's functions whose time grows with the product of their arguments' lengths: instr,
// replace, trim, ltrim, rtrim, like and glob. One call of them on values of a few MiB can run for
// minutes inside a single step of SQLite's virtual machine, where its progress handler is never
// asked. A guarded connection registers them again: each does what SQLite's own does, answer for
// answer, but instr and replace search in linear time, and every one asks the deadline as it
// goes and fails with SQLITE_INTERRUPT once it has passed. (LIKE and GLOB then use no index:
// SQLite keeps that for its own functions.)
#pragma once

#include <chrono>
#include <memory>

struct sqlite3;

namespace local::runtime {

// When the statements of a guard must end, shared by its progress handler and the functions.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool reached = false;
  // Whether `at` has passed; once it has, it stays so.
  bool passed();
};

// Registers the functions on `db`, each asking `deadline` (which the connection keeps until the
// functions are registered again or the connection closes).
void registerBoundedFunctions(sqlite3* db, std::shared_ptr<Deadline> deadline);

}  // namespace local::runtime
