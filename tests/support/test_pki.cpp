#include "support/test_pki.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace tarvane_embed::testing {

void TestPki::run(const std::string& command) const {
    auto line = fmt::format("cd '{}' && {{ {} ; }} >/dev/null 2>&1", dir_.path().string(), command);
    if (std::system(line.c_str()) != 0) throw std::runtime_error("PKI command failed: " + command);
}

TestPki::TestPki(std::string device_id) {
    auto authority = [&](const std::string& name, const std::string& cn) {
        run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {0}.key "
                        "-out {0}.pem -days 30 -subj '/CN={1}' -addext basicConstraints=critical,CA:TRUE "
                        "-addext keyUsage=critical,keyCertSign,cRLSign",
                        name, cn));
    };
    auto issue = [&](const std::string& name, const std::string& ca, const std::string& cn, const std::string& ext) {
        run(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {0}.key -out {0}.csr "
                        "-subj '/CN={2}' && printf '{3}' > {0}.ext && "
                        "openssl x509 -req -in {0}.csr -CA {1}.pem -CAkey {1}.key -CAcreateserial -days 30 "
                        "-extfile {0}.ext -out {0}.pem",
                        name, ca, cn, ext));
    };
    authority("ca", "tarvane test CA");
    issue("server", "ca", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n");
    issue("client", "ca", device_id, "extendedKeyUsage=clientAuth\\n");
    issue("wrong-name", "ca", "elsewhere.example", "subjectAltName=DNS:elsewhere.example\\n");
    authority("other-ca", "unrelated CA");
    issue("other-server", "other-ca", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\\n");
}

}  // namespace tarvane_embed::testing
