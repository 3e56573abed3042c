// vmr behind a real HTTP proxy (tinyproxy, started per test on 127.0.0.1 with a generated
// configuration): which requests go through it, NO_PROXY, a proxy that is down and one that asks
// for credentials. A loopback origin never reaches the proxy.
//
// Going through the proxy needs a host name that is not a loopback name yet resolves to
// 127.0.0.1 for the proxy (tests must not edit /etc/hosts, and no traffic may leave the
// machine). The machine's own host name often does; where it does not (an installed Debian
// lists it at 127.0.1.1, where vmr-local does not listen), the test that needs it is skipped
// and says why.
#ifdef VMR_LOCAL_BINARY

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "e2e/fault_proxy.h"
#include "e2e/local_fixture.h"
#include "e2e/net_certs.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

int freePort() {
  FaultProxy probe(1);  // binds 127.0.0.1:0; the port is free again once it is gone
  return probe.port();
}

class Tinyproxy {
 public:
  Tinyproxy(const std::filesystem::path& dir, const std::string& basicAuth = "") : dir_(dir) {
    port_ = freePort();
    std::ofstream conf(dir / "tinyproxy.conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 20\nMaxClients 20\n"
         << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\nLogLevel Connect\n"
         << "Allow 127.0.0.1\n";
    if (!basicAuth.empty()) conf << "BasicAuth " << basicAuth << "\n";
    conf.close();
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      endWithTheTest(test, SIGKILL);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::string c = (dir / "tinyproxy.conf").string();
      ::execl(kTinyproxy, kTinyproxy, "-d", "-c", c.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections (at most ten seconds).
    for (int i = 0; i < 200 && !ready_; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      ready_ = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Tinyproxy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }
  std::string url(const std::string& credentials = "") const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
  }
  // Requests the proxy read so far (the readiness probe above sends none).
  int connections() const {
    std::string log = testutil::readFile(dir_ / "tinyproxy.log");
    int n = 0;
    for (std::size_t at = 0; (at = log.find("Request (file descriptor", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::string log() const { return testutil::readFile(dir_ / "tinyproxy.log"); }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The machine's host name, if the service can be reached by it: it is not a loopback name by
// itself (so vmr does not exempt it from the proxy), and every address it resolves to is
// 127.0.0.1, where vmr-local listens, or ::1, which refuses at once and leaves 127.0.0.1 to be
// tried. Any other loopback address will not do: an installed Debian lists the host name at
// 127.0.1.1, where nothing answers. `why` says what ruled the name out.
struct ServiceHostName {
  std::string host;  // empty when there is none
  std::string why;
};

ServiceHostName serviceHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {"", "gethostname failed"};
  std::string host(name);
  if (host.empty() || host == "localhost" || host.ends_with(".localhost"))
    return {"", "the host name \"" + host + "\" is a loopback name by itself"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Answered from /etc/hosts where the name is listed there; the check below refuses any other.
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0 || !found)
    return {"", "the host name " + host + " does not resolve"};
  bool reachesService = false, elsewhere = false;
  std::string addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      if (ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK) reachesService = true;
      else elsewhere = true;
    } else if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) elsewhere = true;
    } else {
      elsewhere = true;
    }
    addresses += (addresses.empty() ? "" : " ") + std::string(text);
  }
  ::freeaddrinfo(found);
  if (reachesService && !elsewhere) return {host, ""};
  return {"", "the host name " + host + " resolves to " + addresses +
                  ", not to 127.0.0.1 only, where vmr-local listens"};
}

class Proxies : public LocalService {
 protected:
  void SetUp() override {
    if (::access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
    LocalService::SetUp();
  }
  std::filesystem::path dir(const std::string& name) const {
    auto d = root() / name;
    std::filesystem::create_directories(d);
    return d;
  }
  std::map<std::string, std::string> env(std::string origin,
                                         std::map<std::string, std::string> more) const {
    more["VELMORA_BASE_URL"] = std::move(origin);
    more["VELMORA_TOKEN"] = personalToken();
    return more;
  }
};

TEST_F(Proxies, LoopbackOriginsNeverReachTheProxy) {
  Tinyproxy proxy(dir("proxy"));
  ASSERT_TRUE(proxy.ready());
  const std::string dead = "http://127.0.0.1:" + std::to_string(freePort());
  const std::map<std::string, std::string> settings[] = {
      {{"http_proxy", proxy.url()}, {"https_proxy", proxy.url()}, {"ALL_PROXY", proxy.url()}},
      {{"http_proxy", dead}, {"HTTPS_PROXY", dead}, {"all_proxy", dead}},
  };
  const std::string port = std::to_string(service().port());
  for (const auto& proxyEnv : settings) {
    for (const std::string& origin : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
      auto r = vmr({"stack", "list"}, env(origin, proxyEnv));
      EXPECT_EQ(r.exitCode, 0) << origin << ": " << r.err;
    }
    // 127.0.0.2 is loopback too, but the service listens on 127.0.0.1 only: the refusal comes
    // from the address itself, not from a proxy answering for it.
    auto r = vmr({"stack", "create", "x"}, env("http://127.0.0.2:" + port, proxyEnv));
    EXPECT_EQ(r.err, "error: Could not reach http://127.0.0.2:" + port + ".\n  connection refused\n");
  }
  EXPECT_EQ(proxy.connections(), 0) << proxy.log();
}

TEST_F(Proxies, NamedHostGoesThroughTheProxyUnlessExempt) {
  const auto [host, why] = serviceHostName();
  if (host.empty())
    GTEST_SKIP() << why << "; the proxy path cannot be tried without sending traffic elsewhere";
  auto certDir = dir("certs");
  ASSERT_FALSE(makeTestCertificates(certDir, host));
  TestCertificates certs{certDir};
  LocalProcess tls;
  auto data = dir("tls-data");
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  ASSERT_FALSE(tls.start(data, 0, root() / "tls.log",
                         {"--tls-cert", certs.cert("good").string(), "--tls-key",
                          certs.key("good").string()}));
  const std::string origin = "https://" + host + ":" + std::to_string(tls.port());
  const std::string token = trimLineEnd(testutil::readFile(data / "personal-token"));

  Tinyproxy proxy(dir("proxy"));
  ASSERT_TRUE(proxy.ready());
  struct Case {
    std::map<std::string, std::string> env;
    bool throughProxy;
  };
  const std::string ca = certs.ca().string();
  const Case cases[] = {
      {{{"https_proxy", proxy.url()}}, true},
      {{{"HTTPS_PROXY", proxy.url()}}, true},
      {{{"ALL_PROXY", proxy.url()}}, true},
      // http_proxy is for http origins only.
      {{{"http_proxy", proxy.url()}}, false},
      {{{"https_proxy", proxy.url()}, {"NO_PROXY", host}}, false},
      {{{"https_proxy", proxy.url()}, {"no_proxy", "example.org, ." + host}}, false},
      {{{"https_proxy", proxy.url()}, {"NO_PROXY", "*"}}, false},
      {{{"https_proxy", proxy.url()}, {"NO_PROXY", "other." + host}}, true},
  };
  for (const auto& c : cases) {
    auto e = c.env;
    e["SSL_CERT_FILE"] = ca;
    e["VELMORA_BASE_URL"] = origin;
    e["VELMORA_TOKEN"] = token;
    const int before = proxy.connections();
    auto r = vmr({"stack", "list"}, e);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(proxy.connections() - before, c.throughProxy ? 1 : 0)
        << c.env.begin()->first << " " << (c.env.size() > 1 ? c.env.rbegin()->second : "");
  }
  EXPECT_THAT(proxy.log(), HasSubstr("CONNECT " + host + ":" + std::to_string(tls.port())));
}

TEST_F(Proxies, DeadProxyAndProxyAskingForCredentialsNameTheirCause) {
  std::string host = serviceHostName().host;
  // Without a usable name the proxy never gets as far as resolving one: it is down, or it
  // refuses before connecting anywhere.
  if (host.empty()) host = "vmr-test.invalid";
  const std::string origin = "https://" + host + ":9";
  Tinyproxy guarded(dir("guarded"), "vmr s3cret");
  ASSERT_TRUE(guarded.ready());
  const int deadPort = freePort();
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + std::to_string(deadPort),
       "  could not connect to the proxy 127.0.0.1:" + std::to_string(deadPort) +
           ": connection refused"},
      {guarded.url(), "  proxy refused the request (407): it asks for credentials"},
      // tinyproxy answers wrong credentials with 401.
      {guarded.url("vmr:wrong@"), "  proxy refused the request (401): it asks for credentials"},
  };
  for (const auto& [proxyURL, cause] : cases) {
    SCOPED_TRACE(cause);
    const int before = guarded.connections();
    // A GET: retried after a dead proxy, but a refusal for credentials is final.
    auto r = vmr({"stack", "list"}, env(origin, {{"https_proxy", proxyURL}}));
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.err, "error: Could not reach " + origin + ".\n" + cause + "\n");
    EXPECT_THAT(r.err, Not(HasSubstr("wrong")));
    if (cause.find("credentials") != std::string::npos) {
      EXPECT_EQ(guarded.connections() - before, 1) << "a refusal for credentials is not retried";
    }
  }
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
