// Manifest bytes as a user might pipe them in: decoding, limits, the whole validation pipeline,
// then everything a command reads from a loaded document. Worker paths are resolved against a
// small scratch repository, so path checks run on real files.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/errors.h"
#include "cli/output.h"
#include "cli/run.h"
#include "fuzz_util.h"
#include "manifest/manifest.h"

namespace {

namespace fs = std::filesystem;

// A repository with the worker files the seed manifests name, and a link that must be refused.
struct ScratchRepo {
  std::string root;
  ScratchRepo() {
    char tmpl[] = "/tmp/vmr-fuzz-repo-XXXXXX";
    if (char* made = ::mkdtemp(tmpl)) root = made;
    if (root.empty()) return;
    fs::create_directories(fs::path(root) / "src");
    for (const char* name : {"src/api.js", "src/mailer.js", "worker.js", "index.js"})
      std::ofstream(fs::path(root) / name) << "export default {};\n";
    std::error_code ec;
    fs::create_symlink("/etc/hostname", fs::path(root) / "src/link.js", ec);
  }
  ~ScratchRepo() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

const ScratchRepo& repo() {
  static ScratchRepo r;
  return r;
}

void reportOf(const manifest::Error& e) {
  cli::StringReader in;
  cli::StringWriter out, err;
  cli::Output o{in, out, err};
  int code = cli::handle(o, cli::Failure(e));
  FUZZ_CHECK(code == 2);
  FUZZ_CHECK(out.str().empty());
  FUZZ_CHECK(fuzz::terminalSafe(err.str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = repo().root;
  auto doc = manifest::LoadBytes(fuzz::asText(data, size), "velmora.yaml", root);
  if (!doc) {
    FUZZ_CHECK(!doc.error().message.empty() || !doc.error().details.empty());
    reportOf(doc.error());
    return 0;
  }

  FUZZ_CHECK(!doc->stack.empty());
  FUZZ_CHECK(!manifest::ManifestHash(doc->normalized).empty());
  FUZZ_CHECK(manifest::CanonicalJSON(support::Json(doc->raw)).has_value());

  FUZZ_CHECK(manifest::CanonicalJSON(support::Json(doc->normalized)).has_value());

  for (const char* env : {"production", "staging"}) {
    auto selected = manifest::Environment(&*doc, env);
    if (!selected) reportOf(selected.error());
    (void)manifest::MissingVariableReferences(&*doc, env);
  }
  auto digests = manifest::CodeDigests(&*doc, root);
  auto bundles = manifest::WorkerBundles(&*doc, root);
  if (bundles) {
    FUZZ_CHECK(bundles->size() == digests.size());
    (void)manifest::WorkerCodeHash(*bundles);
  } else {
    reportOf(bundles.error());
  }
  return 0;
}
