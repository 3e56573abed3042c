// Schema validation of the manifest as written: keys, types, lengths, ranges and enumerations.
// Every finding is a "manifest_invalid" issue; list positions are written after a dot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "manifest/error.h"
#include "support/json.h"

namespace manifest {

// Runs every schema check over the document root and returns the sorted issues (empty: passes).
std::vector<Issue> validateSchema(const support::Object& document);

void validateEnvironments(const support::Json& value, ProblemList& problems);
void validateVariables(const support::Json& value, const std::string& path, ProblemList& problems);
void validateResources(const support::Json& value, ProblemList& problems);
void validateResource(const support::Object& resource, const std::string& path,
                      ProblemList& problems);

// A worker's sub-structures as written; `path` is the worker path plus ".env" and so on.
void validateEnvReferences(const support::Json& value, const std::string& path,
                           ProblemList& problems);
void validateBindings(const support::Json& value, const std::string& path, ProblemList& problems);
void validateTriggers(const support::Json& value, const std::string& path, ProblemList& problems);
void validateTriggerKeys(const support::Object& trigger, const std::string& path,
                         const std::vector<std::string_view>& allowed, ProblemList& problems);
void validateEventTrigger(const support::Json& value, const std::string& path,
                          ProblemList& problems);
void validateRoutes(const support::Json& value, const std::string& path, ProblemList& problems);

// A five-field cron expression of numbers, ranges, lists and steps.
bool validCron(std::string_view expression);
// One field at position 0 (minute) to 4 (day of week).
bool validCronField(std::string_view field, int position);

}  // namespace manifest
