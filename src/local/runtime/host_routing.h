// Which worker answers a request on the apps port: the host the request names (an absolute
// target's, else the Host header's), without its port.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "local/http1/message.h"
#include "local/runtime/deployed.h"

namespace local::runtime {

// host name -> the worker's key ("stack/environment/name")
using HostTable = std::map<std::string, std::string>;

// The host name of a Host header: no port, lower case, no final dot.
std::string hostOf(std::string header);
// The host name of the request's authority (http1::requestAuthority; "" without one): the one
// the worker's request.url names too (forWorker).
std::string requestHost(const http1::RequestHead& request);

// Each worker, in the order given, under its built-in host (when it has that route) and its own
// host names. A built-in host always goes to its worker; another host name two workers claim
// stays with the first.
HostTable hostTable(const std::vector<const DeployedWorker*>& workers);

// Where a worker answers: its built-in host first, then its own host names, each with the apps
// port ("http://HOST:PORT/").
std::vector<std::string> workerUrls(const DeployedWorker& w, int appsPort);

// The log line that says a worker is live and where: "live: KEY at URL URL...".
std::string liveLine(const DeployedWorker& w, int appsPort);

// The plain-text answer for a host no worker answers at: what is deployed, and where.
std::string noWorkerAt(const std::string& host, const HostTable& hosts, int appsPort);

}  // namespace local::runtime
