/*
 * Gives a test a live HTTPS endpoint for as long as the object lives. Construction keeps a fixed
 * order: a folder to serve, then the certificates, then the python process that is given both,
 * then a wait for the first line it prints, which is taken as the port. URLs are built from that
 * port, and caFile() names the authority a client has to trust. Destruction stops the process and
 * joins the thread waiting on it before the temporary folder goes.
 */
#pragma once

// The loopback HTTPS server of tests/support/https-server.py, with a CA and a certificate for
// 127.0.0.1 made by openssl for this run (no key is checked in). The server ends with the object,
// and by itself after a few minutes if the test process dies first.

#include "platform/Process.h"
#include "tests/support/TestSupport.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

class HttpsTestServer {
public:
    // Serves files under `root` at /files/<name>.
    explicit HttpsTestServer(std::filesystem::path root = {}) : root_(std::move(root)) {
        if (root_.empty()) {
            root_ = folder_ / "files";
            std::filesystem::create_directories(root_);
        }
        makeCertificates();
        std::promise<std::string> portLine;
        auto portFuture = portLine.get_future();
        platform::ProcessOptions options;
        options.program = "python3";
        options.arguments = {std::string(TP_SOURCE_DIR) + "/tests/support/https-server.py", (folder_ / "server.pem").string(),
                             (folder_ / "server.key").string(), root_.string(), "300"};
        options.keepOutput = false;
        // Output may come in pieces, so they are joined until a newline: "43" and then "219\n"
        // give "43219". A promise takes one value and throws on a second, hence `sent`. It sits
        // behind a shared_ptr because a promise cannot be copied, which keeps this callback
        // copyable.
        options.onStandardOutput = [buffer = std::string(), promise = std::make_shared<std::promise<std::string>>(std::move(portLine)),
                                    sent = false](std::string_view piece) mutable {
            buffer.append(piece);
            const auto end = buffer.find('\n');
            if (!sent && end != std::string::npos) {
                sent = true;
                promise->set_value(buffer.substr(0, end));
            }
        };
        process_ = std::make_unique<platform::Process>(options);
        if (!process_->start()) throw std::runtime_error("python3 could not be started");
        waiter_ = std::jthread([this] { (void)process_->wait(); });  // the server is stopped, not judged
        if (portFuture.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error("the HTTPS test server did not start");
        port_ = portFuture.get();
    }

    ~HttpsTestServer() {
        process_->terminate();
        // Assigning an empty jthread joins the old one, so wait() has returned before process_ is
        // destroyed. terminate() has to come first, or the join would last until the server ended
        // by itself.
        waiter_ = {};
    }

    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // "https://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
    std::string httpURL(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
    // The CA that signed the server's certificate.
    std::string caFile() const { return (folder_ / "ca.pem").string(); }
    const std::string& port() const { return port_; }

private:
    void openssl(const std::vector<std::string>& arguments) {
        platform::ProcessOptions options;
        options.program = "openssl";
        options.arguments = arguments;
        const auto result = platform::Process::run(options);
        if (!result.succeeded()) throw std::runtime_error("openssl failed: " + result.standardError);
    }

    void makeCertificates() {
        const auto f = [this](const char* name) { return (folder_ / name).string(); };
        // The address is given as an IP alternative name, which clients compare when a URL holds
        // an address. It is added at signing, since openssl x509 does not copy a request's
        // extensions by default.
        writeFile(folder_ / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 f("ca.key"), "-out", f("ca.pem"), "-days", "2", "-subj", "/CN=Tallyport test CA"});
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 f("server.key"), "-out", f("server.csr"), "-subj", "/CN=127.0.0.1"});
        openssl({"x509", "-req", "-in", f("server.csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"), "-CAcreateserial",
                 "-out", f("server.pem"), "-days", "2", "-extfile", f("server.ext")});
    }

    TempDir folder_;
    std::filesystem::path root_;
    std::unique_ptr<platform::Process> process_;
    std::jthread waiter_;
    std::string port_;
};

}  // namespace testsupport
