/*
 * Turns the manifest and worker files on disk into a ready deployment request. Loading,
 * environment selection and bundling run in that order, and the first to fail ends the read with
 * its error in `deployable`. The file list is filled separately, so the caller still has it when
 * the tree cannot be deployed.
 */
#include "local/dev/working_tree.h"

#include <filesystem>

#include "gitmeta/gitmeta.h"
#include "manifest/manifest.h"

namespace local::dev {
namespace {

// Each worker's main path, as normalised: relative to the manifest's folder.
std::vector<std::string> workerFiles(const manifest::Document& doc) {
  std::vector<std::string> out;
  auto resources = doc.normalized.find("resources");
  if (resources == doc.normalized.end() || !resources->second.isObject()) return out;
  for (const auto& [name, r] : resources->second.asObject()) {
    const support::Json* kind = r.find("kind");
    const support::Json* main = r.find("main");
    if (kind && kind->isString() && kind->asString() == "worker" && main && main->isString())
      out.push_back(main->asString());
  }
  return out;
}

}  // namespace

TreeRead readWorkingTree(const std::string& manifestPath, const std::string& environment,
                         const std::string& keySuffix) {
  // The error is a placeholder that each return path overwrites. `files` starts with the manifest,
  // so it is listed even when loading fails.
  TreeRead out{{manifestPath}, std::unexpected(manifest::Error{})};
  auto doc = manifest::Load(manifestPath);
  if (!doc) {
    out.deployable = std::unexpected(std::move(doc.error()));
    return out;
  }
  std::vector<std::string> relative = workerFiles(*doc);
  for (const auto& f : relative) out.files.push_back((std::filesystem::path(doc->root) / f).string());

  auto selected = manifest::DeployableEnvironment(*doc, environment);
  if (!selected) {
    out.deployable = std::unexpected(std::move(selected.error()));
    return out;
  }
  auto bundles = manifest::WorkerBundles(&*doc, doc->root);
  if (!bundles) {
    out.deployable = std::unexpected(std::move(bundles.error()));
    return out;
  }

  gitmeta::Metadata meta = gitmeta::Read(doc->root);
  if (!meta.commit.empty()) {
    // Added only after `files` was built, which already lists the manifest. Without it, an edit to
    // the manifest alone would not be part of the dirty check.
    relative.push_back(std::filesystem::path(doc->path).filename().string());
    if (gitmeta::HasUncommittedChanges(doc->root, relative)) meta.commit += "+dirty";
  }
  Deployable d;
  d.stack = doc->stack;
  // Copied because the request takes `meta.commit` below. With no commit this says "local" while
  // the request keeps the empty text.
  d.commit = meta.commit.empty() ? "local" : meta.commit;
  // Must come before `bundles` is moved into the request.
  d.contentKey = manifest::deploymentKey(environment, "", manifest::ManifestHash(doc->normalized),
                                         manifest::WorkerCodeHash(*bundles));
  // The tree is what a developer has open, whatever branch the environment names.
  d.request = manifest::BuildDeployRequest(
      *doc, environment, selected->branch, std::move(*bundles),
      {std::move(meta.commit), std::move(meta.branch), std::move(meta.repoURL)}, keySuffix, true);
  out.deployable = std::move(d);
  return out;
}

}  // namespace local::dev
