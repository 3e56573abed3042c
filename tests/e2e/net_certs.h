// A throw-away certificate authority and server certificates made with the openssl tool at test
// time: one for the given host name, one for another name, one that has expired, one signed by
// itself, and a second authority that signed none of them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_util.h"

namespace e2e {

struct TestCertificates {
  std::filesystem::path dir;
  std::filesystem::path ca() const { return dir / "ca.pem"; }
  std::filesystem::path otherCa() const { return dir / "other-ca.pem"; }
  // <name>.pem and <name>.key for name in good, wrong-name, expired, self-signed.
  std::filesystem::path cert(const std::string& name) const { return dir / (name + ".pem"); }
  std::filesystem::path key(const std::string& name) const { return dir / (name + ".key"); }
};

// Makes the set in `dir` for `host`; an explanation when openssl failed.
inline std::optional<std::string> makeTestCertificates(const std::filesystem::path& dir,
                                                       const std::string& host) {
  std::string script = R"(set -e
cd "$1"; host=$2
q() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }
key() { q openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
ca() {
  key $1.key
  q openssl req -x509 -new -key $1.key -out $1.pem -days 2 -subj /CN=$1 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
leaf() {
  key $1.key
  q openssl req -new -key $1.key -out $1.csr -subj /CN=$2
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' $2 > $1.ext
  q openssl x509 -req -in $1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $1.pem -extfile $1.ext $3
}
ca ca
ca other-ca
leaf good "$host" "-days 2"
leaf wrong-name other-name.example "-days 2"
leaf expired "$host" "-days -1"
key self-signed.key
q openssl req -x509 -new -key self-signed.key -out self-signed.pem -days 2 -subj "/CN=$host" \
  -addext "subjectAltName=DNS:$host"
)";
  std::filesystem::create_directories(dir);
  testutil::ProcessOptions o;
  o.timeout = std::chrono::milliseconds(60000);
  auto r = testutil::runProcess({"/bin/sh", "-c", script, "sh", dir.string(), host}, o);
  if (r.exitCode != 0) return "openssl: " + r.err;
  return std::nullopt;
}

}  // namespace e2e
