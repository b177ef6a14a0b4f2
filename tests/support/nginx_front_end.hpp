#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvane_embed::testing {

// A TLS-terminating front end as clouds put before their services: nginx on 127.0.0.1, its own
// instance with its own configuration and files, demanding a client certificate from `client_ca`
// (ssl_verify_client on) and passing requests on over TLS, with a certificate of its own, to the
// backends the `locations` text names (nginx location blocks; {backend_tls} in it stands for the
// proxy_ssl lines).
class NginxFrontEnd {
public:
    struct Files {
        std::filesystem::path server_cert, server_key, client_ca;
        std::filesystem::path upstream_cert, upstream_key;  // what it shows the backends
    };

    NginxFrontEnd(const Files& files, const std::string& locations) : port_(free_port()) {
        const std::string backend_tls = fmt::format(
            "proxy_ssl_certificate {}; proxy_ssl_certificate_key {}; proxy_ssl_server_name off;",
            files.upstream_cert.string(), files.upstream_key.string());
        std::string body = locations;
        for (auto at = body.find("{backend_tls}"); at != std::string::npos; at = body.find("{backend_tls}")) {
            body.replace(at, 13, backend_tls);
        }
        const auto d = dir_.path().string();
        dir_.write("nginx.conf", fmt::format(R"(
daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log info;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {0}/body;
    proxy_temp_path {0}/proxy;
    fastcgi_temp_path {0}/fastcgi;
    uwsgi_temp_path {0}/uwsgi;
    scgi_temp_path {0}/scgi;
    server {{
        listen 127.0.0.1:{1} ssl;
        ssl_certificate {2};
        ssl_certificate_key {3};
        ssl_client_certificate {4};
        ssl_verify_client on;
        {5}
    }}
}}
)",
                                             d, port_, files.server_cert.string(), files.server_key.string(),
                                             files.client_ca.string(), body));
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"},
            std::map<std::string, std::string>{});
        wait_until_listening();
    }

    std::uint16_t port() const { return port_; }
    std::string error_log() const {
        std::ifstream in(dir_.path() / "error.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    static std::uint16_t free_port() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    }

    // Until the port takes connections (or 15 s, after which the test's own waits fail).
    void wait_until_listening() const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket socket(io);
            boost::system::error_code ec;
            socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    TempDir dir_;
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tarvane_embed::testing
