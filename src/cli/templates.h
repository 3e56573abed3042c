// The files that `vmr init` writes into a repository, and the stack name it derives from the
// repository's folder.
#pragma once

#include <string>
#include <string_view>

namespace cli {

enum class CiSystem { github, gitea };

// "GitHub" or "Gitea".
std::string_view providerName(CiSystem ci);

// ".github" or ".gitea": the folder that holds the CI system's "workflows" folder.
std::string_view ciFolder(CiSystem ci);

// The starter manifest with "{{STACK}}" still in it.
std::string_view manifestTemplate();

// The starter manifest for `slug`.
std::string manifestFor(std::string_view slug);

// The CI workflow, with the program's version filled in. Both systems read the same syntax.
std::string workflowTemplate(CiSystem ci);

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// A stack slug made from a folder name; the result always matches the slug pattern.
std::string slugify(std::string_view name);

// At most the first 32 bytes, without "-" at either end.
std::string truncateSlug(std::string_view slug);

}  // namespace cli
