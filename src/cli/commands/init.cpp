// `vmr init`: a starter manifest and a CI workflow, written offline. Existing files are never
// touched: anything already at a target path, a symbolic link included, stays as it is.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/commands/commands.h"
#include "cli/settings.h"
#include "cli/templates.h"
#include "support/file.h"
#include "support/json.h"
#include "support/utf8.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

std::string joinClean(const fs::path& base, std::initializer_list<std::string_view> parts) {
  fs::path p = base;
  for (auto part : parts) p /= fs::path(std::string(part));
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Creates `dir` and every missing ancestor; an existing directory (or a link to one) is fine.
bool makeDirs(const std::string& dir) {
  fs::path partial;
  for (const auto& part : fs::path(dir)) {
    partial /= part;
    if (part.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The last element of the directory's absolute path: the name a repository folder goes by.
std::string folderName(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  std::string s = ec ? dir : abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s).filename().string();
}

}  // namespace

Status cmdInit(Output& out, const Parsed& p) {
  std::string dirOption = p.value("dir");
  auto expanded = expandHomeOrFail(dirOption.empty() ? "." : dirOption);
  if (!expanded) return std::unexpected(expanded.error());
  const std::string dir = *expanded;

  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return fail(2, "%s is not a directory.", dir);
  if (!makeDirs(dir)) return fail(2, "Could not create %s.", dir);

  std::string slug(support::trimSpace(p.value("stack")));
  if (slug.empty()) slug = slugify(folderName(dir));
  // The slug is known not to be empty here, so only the pattern can refuse it.
  if (auto valid = validateSlug(slug); !valid) return std::unexpected(valid.error());

  const std::string manifest = joinClean(dir, {"velmora.yaml"});
  if (exists(manifest)) return fail(2, "%s already exists; not overwriting it.", manifest);

  const CiSystem ci = p.has("gitea") ? CiSystem::gitea : CiSystem::github;
  const std::string workflowDir = joinClean(dir, {ciFolder(ci), "workflows"});
  const std::string workflow = joinClean(workflowDir, {"velmora-deploy.yml"});

  if (!support::writeNewFile(manifest, manifestFor(slug), 0644))
    return fail(2, "Could not write %s.", manifest);

  bool workflowWritten = false;
  if (!exists(workflow)) {
    if (!makeDirs(workflowDir)) return fail(2, "Could not create %s.", workflowDir);
    if (!support::writeNewFile(workflow, workflowTemplate(ci), 0644))
      return fail(2, "Could not write %s.", workflow);
    workflowWritten = true;
  } else {
    out.warnf("%s already exists; left it unchanged.", workflow);
  }

  if (out.json) {
    return out.printJSON(support::Json(support::Object{
        {"manifest", support::Json(manifest)},
        {"secret", support::Json("VELMORA_TOKEN")},
        {"stack", support::Json(slug)},
        {"workflow", support::Json(workflow)},
        {"workflow_written", support::Json(workflowWritten)},
    }));
  }

  out.printf("Created %s.", manifest);
  if (workflowWritten) out.printf("Created %s.", workflow);
  out.printf("");
  out.printf("Next steps:");
  out.printf("  1. Add %s as a repository secret in %s.", "VELMORA_TOKEN", providerName(ci));
  out.printf("  2. Commit and push the new files.");
  out.printf("  3. Build your Workers, then run `vmr deploy --wait`.");
  return {};
}

}  // namespace cli
