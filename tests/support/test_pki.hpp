#pragma once
// A throw-away certificate authority and a server certificate for localhost and
// 127.0.0.1, made when first asked for (once per test process) and written to a
// temporary folder that is removed at exit.
#include <filesystem>
#include <string>

#include <openssl/types.h>

namespace halvix::test {

class TestPki {
public:
    // The process-wide authority (made on first use).
    static const TestPki& shared();
    // A fresh authority unrelated to the shared one (its certificates are not
    // trusted by clients that trust shared()).
    static TestPki make();

    TestPki(TestPki&&) noexcept;
    TestPki& operator=(TestPki&&) noexcept;
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;
    ~TestPki();

    // PEM file of the authority's certificate (for the client's extra trust).
    [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_file_; }
    [[nodiscard]] const std::string& ca_pem() const { return ca_pem_; }
    // Server certificate (subject alternative names DNS:localhost, IP:127.0.0.1) and its key.
    [[nodiscard]] X509* server_certificate() const { return server_cert_; }
    [[nodiscard]] EVP_PKEY* server_key() const { return server_key_; }

private:
    TestPki() = default;

    std::filesystem::path folder_;
    std::filesystem::path ca_file_;
    std::string ca_pem_;
    X509* server_cert_ = nullptr;
    EVP_PKEY* server_key_ = nullptr;
};

}  // namespace halvix::test
