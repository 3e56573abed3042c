#include "api/trust_store.h"

#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "support/file.h"

namespace api {

namespace {

constexpr std::size_t kMaxBundleBytes = 8 * 1024 * 1024;
constexpr std::string_view kPemMarker = "-----BEGIN CERTIFICATE-----";

std::expected<std::string, int> readPem(const std::string& path) {
  auto content = support::readFileCapped(path, {.limit = kMaxBundleBytes});
  if (!content) return std::unexpected(content.error().kind == support::ReadFailure::TooLarge
                                           ? EFBIG
                                           : (content.error().error ? content.error().error : EINVAL));
  return std::move(content->bytes);
}

std::expected<void, std::string> addFile(std::string& out, const char* variable,
                                         const std::string& path) {
  auto pem = readPem(path);
  if (!pem)
    return std::unexpected(fmt::format("cannot read {} named by {}: {}", path, variable,
                                       std::strerror(pem.error())));
  if (pem->find(kPemMarker) == std::string::npos)
    return std::unexpected(
        fmt::format("{} named by {} holds no PEM certificate", path, variable));
  out += *pem;
  out += '\n';
  return {};
}

// Every file in the folder that holds a PEM certificate (hashed links and plain *.pem files
// alike); other files are skipped, as OpenSSL skips them. False when the folder does not exist.
std::expected<bool, std::string> addFolder(std::string& out, const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec)
    return std::unexpected(
        fmt::format("cannot read the folder {} named by SSL_CERT_DIR: {}", dir, ec.message()));
  for (const auto& entry : it) {
    if (!entry.is_regular_file(ec)) continue;
    auto pem = readPem(entry.path().string());
    if (!pem || pem->find(kPemMarker) == std::string::npos) continue;
    if (out.size() + pem->size() > kMaxBundleBytes)
      return std::unexpected(fmt::format("the folder {} named by SSL_CERT_DIR holds too many certificates", dir));
    out += *pem;
    out += '\n';
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> addedAuthorities(const EnvReader& env) {
  std::string out;
  for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    auto path = env(variable);
    if (!path || path->empty()) continue;
    if (auto r = addFile(out, variable, *path); !r) return std::unexpected(r.error());
  }
  if (auto dirs = env("SSL_CERT_DIR"); dirs && !dirs->empty()) {
    // A list may name folders of other systems, which are skipped as OpenSSL skips them; a list
    // in which no folder exists is a mistake worth reporting.
    std::string_view rest = *dirs;
    bool anyFolder = false;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      if (dir.empty()) continue;
      auto r = addFolder(out, dir);
      if (!r) return std::unexpected(r.error());
      anyFolder = anyFolder || *r;
    }
    if (!anyFolder)
      return std::unexpected(fmt::format("no folder named by SSL_CERT_DIR ({}) exists", *dirs));
  }
  return out;
}

}  // namespace api
