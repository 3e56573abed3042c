/*
 * Maps host names to deployed workers and words what users read about them. hostOf brings a name
 * to one form, requestHost applies it to a request, and hostTable gives the worker key for each
 * name. The remaining functions build the URLs, the line for a live worker and the answer for a
 * host nobody serves.
 */
#include "local/runtime/host_routing.h"

#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace local::runtime {

std::string hostOf(std::string host) {
  // The port goes first, since a trailing dot stands before it: "API.localhost.:8080" becomes
  // "api.localhost".
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host.resize(colon);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

std::string requestHost(const http1::RequestHead& request) {
  return hostOf(std::string(http1::requestAuthority(request)));
}

HostTable hostTable(const std::vector<const DeployedWorker*>& workers) {
  HostTable hosts;
  for (const DeployedWorker* w : workers) {
    // Assignment replaces an earlier entry while emplace keeps it: of two workers with the same
    // hostname the first listed has it, but a built-in host takes its name over.
    if (w->builtin) hosts[w->builtinHost()] = w->key();
    for (const auto& h : w->hostnames) hosts.emplace(h, w->key());
  }
  return hosts;
}

std::vector<std::string> workerUrls(const DeployedWorker& w, int appsPort) {
  std::vector<std::string> urls;
  if (w.builtin) urls.push_back(fmt::format("http://{}:{}/", w.builtinHost(), appsPort));
  for (const auto& h : w.hostnames) urls.push_back(fmt::format("http://{}:{}/", h, appsPort));
  return urls;
}

std::string liveLine(const DeployedWorker& w, int appsPort) {
  std::vector<std::string> urls = workerUrls(w, appsPort);
  // A worker can be live without any route, so the line says so instead of ending in an empty
  // list.
  if (urls.empty()) return fmt::format("live: {} (no routes; it answers its triggers only)", w.key());
  return fmt::format("live: {} at {}", w.key(), fmt::join(urls, " "));
}

std::string noWorkerAt(const std::string& host, const HostTable& hosts, int appsPort) {
  std::string out = fmt::format("No worker answers at {}.\n", host.empty() ? "(no host)" : host);
  if (hosts.empty()) return out + "Nothing is deployed.\n";
  out += "Deployed:\n";
  for (const auto& [h, key] : hosts) out += fmt::format("  http://{}:{}/  ({})\n", h, appsPort, key);
  return out;
}

}  // namespace local::runtime
