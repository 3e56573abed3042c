// vmr against vmr-local serving HTTPS with certificates made for the test: the whole flow with a
// private authority trusted through the environment, and each bad certificate refused at once,
// with its cause, before any request reaches the service.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "e2e/fault_proxy.h"
#include "e2e/local_fixture.h"
#include "e2e/net_certs.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs vmr over HTTPS against a local service whose certificate is issued for "localhost", and
// checks both success and the exact error text. The constructor makes the certificates and puts
// the service's TLS options in place before gtest calls SetUp. A test then builds an origin from a
// port, picks the trusted authorities through environment variables and compares exit code and
// output. Tests that need a bad certificate or plain HTTP start a second service with its own data
// folder and log.
class Https : public LocalService {
 protected:
  Https() {
    // The result is empty on success and otherwise holds the reason. A constructor cannot use
    // ASSERT_ macros, so a failure is recorded and construction goes on.
    auto failed = makeTestCertificates(certs_.dir, "localhost");
    if (failed) ADD_FAILURE() << *failed;
    serviceArgs_ = {"--tls-cert", certs_.cert("good").string(), "--tls-key",
                    certs_.key("good").string()};
  }

  std::string httpsOrigin(int port) const { return "https://localhost:" + std::to_string(port); }
  std::map<std::string, std::string> trustCa() const {
    return {{"SSL_CERT_FILE", certs_.ca().string()}};
  }
  // Requests the service logged (one line per request, each naming its path).
  static bool loggedAnyRequest(const std::filesystem::path& log) {
    return testutil::readFile(log).find("/api/") != std::string::npos;
  }

  // Must stay declared before certs_, which is initialised from its path; members are built in
  // declaration order.
  testutil::TempDir certRoot_{"vmr-certs"};
  TestCertificates certs_{certRoot_.path() / "certs"};
};

TEST_F(Https, WholeFlowWithThePrivateAuthorityFromTheEnvironment) {
  EXPECT_THAT(service().firstLine(), StartsWith("listening on https://127.0.0.1:"));
  const std::string origin = httpsOrigin(service().port());
  const auto env = trustCa();

  // Only the authority is in the environment, so the commands after this one depend on the origin
  // and token that login stored.
  auto login = vmr({"login", "--base-url", origin, "--token", personalToken()}, env);
  ASSERT_EQ(login.exitCode, 0) << login.err;
  EXPECT_EQ(login.out, "Logged in to " + origin + ".\n");
  ASSERT_EQ(vmr({"stack", "create", "shop"}, env).exitCode, 0);
  ASSERT_EQ(vmr({"init", "--stack", "shop"}, env).exitCode, 0);
  writeProjectFile("dist/api.js", "export default { fetch() { return new Response('v1'); } };\n");
  commitAll("First worker");

  auto plan = vmr({"plan"}, env);
  ASSERT_EQ(plan.exitCode, 0) << plan.err;
  EXPECT_THAT(plan.out, StartsWith("Environment: production\n"));

  auto deploy = vmr({"deploy", "--wait"}, env);
  ASSERT_EQ(deploy.exitCode, 0) << deploy.out << deploy.err;
  EXPECT_THAT(deploy.out, HasSubstr("Events: " + origin + "/api/v1/stacks/shop/deployments/"));
  // "Deployment " is 11 characters long, so the id runs from index 11 to the next space. For
  // "Deployment 7 ..." that space is at 12, the length is 1 and the id is "7".
  const std::string id = deploy.out.substr(11, deploy.out.find(' ', 11) - 11);
  EXPECT_THAT(deploy.out, HasSubstr("Deployment " + id + " succeeded.\n"));

  auto status = vmr({"status"}, env);
  ASSERT_EQ(status.exitCode, 0) << status.err;
  EXPECT_THAT(status.out, StartsWith("Deployment " + id + ": succeeded\n"));
  auto logs = vmr({"logs", id}, env);
  ASSERT_EQ(logs.exitCode, 0) << logs.err;
  EXPECT_THAT(logs.out, HasSubstr("queued"));

  // Without the authority the same origin is refused: verification is never skipped.
  auto untrusted = vmr({"stack", "list"});
  // The stored login still supplies origin and token here, so the missing SSL_CERT_FILE is the
  // only difference from the runs that succeeded.
  EXPECT_EQ(untrusted.exitCode, 5);
  EXPECT_THAT(untrusted.err, HasSubstr("\n  TLS certificate is not trusted: "));
}

// Each certificate on its own service, reached through a counting pass-through proxy: one
// connection means the failure was not retried, and the service's log shows no request.
TEST_F(Https, BadCertificatesAreRefusedAtOnceWithTheirCause) {
  struct Case {
    std::string cert;
    // Trusts the second authority instead of the issuing one, so that even the "good" certificate
    // has to be refused.
    bool otherAuthority;
    std::string cause;
  };
  const Case cases[] = {
      {"wrong-name", false,
       "  TLS certificate is for another host name: no alternative certificate subject name "
       "matches target host name 'localhost'"},
      {"expired", false, "  TLS certificate is not trusted: certificate has expired"},
      {"self-signed", false, "  TLS certificate is not trusted: self-signed certificate"},
      {"good", true, "  TLS certificate is not trusted: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    // A fresh folder for each case keeps its log apart, so a request logged in one case cannot
    // affect the check in another.
    testutil::TempDir dir{"vmr-badcert"};
    std::filesystem::create_directories(dir / "data");
    std::filesystem::permissions(dir / "data", std::filesystem::perms::owner_all);
    LocalProcess bad;
    auto failed = bad.start(dir / "data", 0, dir / "service.log",
                            {"--tls-cert", certs_.cert(c.cert).string(), "--tls-key",
                             certs_.key(c.cert).string()});
    ASSERT_FALSE(failed) << *failed;
    // Certificates name a host, not a port, so connecting through the proxy's port leaves the
    // outcome of the check unchanged.
    FaultProxy counter(bad.port());
    const std::string origin = httpsOrigin(counter.port());
    auto r = vmr({"stack", "list"},
                 {{"VELMORA_BASE_URL", origin},
                  {"VELMORA_TOKEN", "vmr_personal_token_of_the_test"},
                  {"SSL_CERT_FILE", (c.otherAuthority ? certs_.otherCa() : certs_.ca()).string()}});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.err, "error: Could not reach " + origin + ".\n" + c.cause + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(counter.connections(), 1u);
    // Stopped before its log is read, so that the service cannot write a request after the check.
    bad.stop();
    EXPECT_FALSE(loggedAnyRequest(dir / "service.log")) << testutil::readFile(dir / "service.log");
  }
}

// SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE each add authorities; none replaces another.
TEST_F(Https, AuthoritiesComeFromEachVariableAndAddUp) {
  std::filesystem::create_directories(root() / "cadir");
  // OpenSSL's own folder lookup expects file names made from a hash. This ordinary name checks
  // that a plain .pem file dropped into the folder is found too.
  std::filesystem::copy_file(certs_.ca(), root() / "cadir" / "company-root.pem");
  const std::string other = certs_.otherCa().string();
  const std::string ca = certs_.ca().string();
  // The third entry shows that a missing folder is tolerated while another in the list exists. The
  // last two name the wrong authority in SSL_CERT_FILE, so they pass only if the second variable
  // adds to it.
  const std::map<std::string, std::string> trusted[] = {
      {{"SSL_CERT_FILE", ca}},
      {{"CURL_CA_BUNDLE", ca}},
      {{"SSL_CERT_DIR", "/nonexistent-but-listed-first:" + (root() / "cadir").string()}},
      {{"SSL_CERT_FILE", other}, {"CURL_CA_BUNDLE", ca}},
      {{"SSL_CERT_FILE", other}, {"SSL_CERT_DIR", (root() / "cadir").string()}},
  };
  const std::string origin = httpsOrigin(service().port());
  // Taken by value because the origin and token are added to each copy.
  for (auto env : trusted) {
    env["VELMORA_BASE_URL"] = origin;
    env["VELMORA_TOKEN"] = personalToken();
    auto r = vmr({"stack", "list"}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No stacks yet.\n");
  }

  // A variable that names something unusable is reported, not silently skipped.
  testutil::writeFile(root() / "not-a-cert.pem", "hello\n");
  // Each entry holds the variable, its value and the reason expected in the message. Unlike the
  // list above, SSL_CERT_DIR here has no existing folder at all, which makes it an error.
  const std::tuple<std::string, std::string, std::string> unusable[] = {
      {"SSL_CERT_DIR", "/nonexistent-a:/nonexistent-b",
       "no folder named by SSL_CERT_DIR (/nonexistent-a:/nonexistent-b) exists"},
      {"SSL_CERT_FILE", (root() / "missing.pem").string(), "cannot read " + (root() / "missing.pem").string() +
                                              " named by SSL_CERT_FILE: No such file or directory"},
      {"CURL_CA_BUNDLE", (root() / "not-a-cert.pem").string(),
       (root() / "not-a-cert.pem").string() + " named by CURL_CA_BUNDLE holds no PEM certificate"},
  };
  // The origin is a running service, so the failure has to come from the variable's value and not
  // from the connection.
  for (const auto& [variable, value, why] : unusable) {
    auto r = vmr({"stack", "create", "x"}, {{"VELMORA_BASE_URL", origin},
                                            {"VELMORA_TOKEN", personalToken()},
                                            {variable, value}});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.err, "error: Could not reach " + origin +
                         ".\n  the added certificate authorities cannot be used: " + why + "\n");
  }
}

TEST_F(Https, PlainAndClosedPortsNameTheirCause) {
  LocalProcess plain;
  testutil::TempDir dir{"vmr-plain"};
  std::filesystem::create_directories(dir / "data");
  std::filesystem::permissions(dir / "data", std::filesystem::perms::owner_all);
  // Started without certificate options, so this service speaks plain HTTP.
  ASSERT_FALSE(plain.start(dir / "data", 0, dir / "service.log"));
  // A port nobody listens on: bind one, note it, close it.
  int closedPort = 0;
  {
    // The argument is the port to forward to, which is never used because nothing connects. The
    // inner block matters: the port closes only when this object is destroyed, and that must
    // happen before the cases run.
    FaultProxy gone(1);
    closedPort = gone.port();
  }
  // The first two cases mirror each other: https sent to a plain port, then http sent to the
  // fixture's TLS port. The third has no listener, so it fails before any handshake.
  const std::pair<std::string, std::string> cases[] = {
      {httpsOrigin(plain.port()),
       "  TLS handshake failed: the server does not speak TLS on this port (plain HTTP?)"},
      {"http://localhost:" + std::to_string(service().port()),
       "  the server closed the connection without answering"},
      {httpsOrigin(closedPort), "  connection refused"},
  };
  for (const auto& [origin, cause] : cases) {
    // A POST without a key is tried once, so the cause comes without waiting for retries.
    auto r = vmr({"stack", "create", "x"},
                 {{"VELMORA_BASE_URL", origin}, {"VELMORA_TOKEN", personalToken()},
                  {"SSL_CERT_FILE", certs_.ca().string()}});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.err, "error: Could not reach " + origin + ".\n" + cause + "\n");
    // EXPECT_EQ does not end the test, so the token is still looked for when the exact text above
    // differs.
    EXPECT_THAT(r.err, Not(HasSubstr(personalToken())));
  }
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
