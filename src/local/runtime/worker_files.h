// What the operations on a worker's data files share: opening the SQLite file behind a binding
// on the store's Db layer, and reading the arguments that come over the binding channel.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local/store/db.h"
#include "support/json.h"

namespace local::runtime {

using DbHandle = std::unique_ptr<store::Db>;

// Opens a resource's file under `folder` (made owner-only on first use). A read-only binding to
// a database nobody wrote yet sees an empty one.
std::expected<DbHandle, std::string> openWorkerFile(const std::string& folder,
                                                    const std::string& path, bool write);
// Opens one of the files that vmr-local lays out itself (kv, queue, bucket), creating its table.
std::expected<DbHandle, std::string> openWorkerStore(const std::string& folder,
                                                     const std::string& path, const char* schema);

// The text at `key` of a call's arguments; empty when absent or not text.
std::string argText(const support::Json& args, std::string_view key);
// A whole number, from the forms the channel's JSON reader gives.
std::optional<std::int64_t> argInteger(const support::Json* v);

std::int64_t nowMs();

}  // namespace local::runtime
