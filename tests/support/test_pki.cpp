/*
 * Builds a two-level certificate chain with OpenSSL: a self-signed authority and a server
 * certificate it signs, each with a fresh P-256 key. make writes the authority's PEM into a new
 * temporary folder and hands the server certificate and key to the TestPki as raw pointers that
 * its destructor frees. shared keeps one such object in a function-local static, so it is made on
 * the first call and its folder is removed when statics are destroyed at exit. Moves hand over the
 * pointers and the folder, so one object alone frees them.
 */
#include "support/test_pki.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace halvix::test {

namespace {

// Prints OpenSSL's queued errors to standard error before throwing, because the exception text
// alone names only the step that failed.
[[noreturn]] void fail(const char* what) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(std::string("test PKI: ") + what);
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("key generation");
    }
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names both issuer and subject so that "hash" and "keyid:always" can derive key
    // identifiers from their keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
        fail("certificate extension");
    }
    X509_EXTENSION_free(ext);
}

CertPtr make_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
    CertPtr cert(X509_new());
    if (!cert) {
        fail("certificate allocation");
    }
    // Version field 2 means X.509 version 3, which the extensions below need.
    X509_set_version(cert.get(), 2);
    unsigned char serial_bytes[16];
    RAND_bytes(serial_bytes, sizeof serial_bytes);
    // Clearing the top bit keeps the 128-bit serial a positive ASN.1 integer.
    serial_bytes[0] &= 0x7F;
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // Valid from an hour ago to two days ahead, so small clock differences do not make the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Halvix tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    // With no issuer the certificate signs itself: its issuer name is its own subject, and it is
    // signed with its own key below.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
        // keyid:always copies the issuer's subject key identifier, which is why the authority is
        // given one and is made first.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        fail("certificate signature");
    }
    return cert;
}

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The memory BIO's bytes are copied into the string before the BIO is freed.
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

}  // namespace

TestPki TestPki::make() {
    TestPki pki;
    std::string pattern = (std::filesystem::temp_directory_path() / "halvix-pki-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("temporary folder");
    }
    pki.folder_ = pattern;

    KeyPtr ca_key = make_key();
    CertPtr ca = make_certificate("Halvix test authority", ca_key.get(), nullptr, nullptr, true);
    KeyPtr server_key = make_key();
    CertPtr server = make_certificate("localhost", server_key.get(), ca.get(), ca_key.get(), false);

    pki.ca_pem_ = to_pem(ca.get());
    pki.ca_file_ = pki.folder_ / "ca.pem";
    std::ofstream(pki.ca_file_) << pki.ca_pem_;
    // release hands ownership to the TestPki; the authority's own key and certificate are freed on
    // return, so only its PEM outlives this call.
    pki.server_cert_ = server.release();
    pki.server_key_ = server_key.release();
    return pki;
}

const TestPki& TestPki::shared() {
    // A function-local static is initialised once, even when first calls come at the same time.
    static const TestPki pki = make();
    return pki;
}

TestPki::TestPki(TestPki&& other) noexcept
    : folder_(std::move(other.folder_)),
      ca_file_(std::move(other.ca_file_)),
      ca_pem_(std::move(other.ca_pem_)),
      server_cert_(std::exchange(other.server_cert_, nullptr)),
      server_key_(std::exchange(other.server_key_, nullptr)) {
    // Clearing the moved-from folder stops its destructor from removing the folder this object now
    // owns.
    other.folder_.clear();
}

TestPki& TestPki::operator=(TestPki&& other) noexcept {
    // Swapping hands this object's old certificate, key and folder to other, whose destructor then
    // frees them.
    std::swap(folder_, other.folder_);
    std::swap(ca_file_, other.ca_file_);
    std::swap(ca_pem_, other.ca_pem_);
    std::swap(server_cert_, other.server_cert_);
    std::swap(server_key_, other.server_key_);
    return *this;
}

TestPki::~TestPki() {
    X509_free(server_cert_);
    EVP_PKEY_free(server_key_);
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

}  // namespace halvix::test
