#pragma once
// Throw-away TLS material for loopback stand-ins: a test CA (written to a file, for the
// client's trusted-roots setting) and a P-256 server certificate for IP 127.0.0.1 signed by
// it, made in memory with OpenSSL once per test process.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace nuvra::google_oauth::testing {

class TestTls {
public:
    static TestTls const& shared()
    {
        static TestTls const tls;
        return tls;
    }

    std::string const& ca_file() const { return m_ca_file; }
    std::string const& server_certificate_pem() const { return m_server_cert; }
    std::string const& server_key_pem() const { return m_server_key; }

    ~TestTls()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

    TestTls()
    {
        Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        Key server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        if (!ca_key || !server_key)
            throw std::runtime_error("test TLS: no EC key");
        auto ca = make_certificate("Nuvra sign-in TEST CA (not for production)", ca_key.get(), nullptr, ca_key.get(), true);
        auto server = make_certificate("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false);
        m_server_cert = pem_of(server.get());
        m_server_key = pem_of(server_key.get());
        m_dir = std::filesystem::temp_directory_path() / ("nuvra-signin-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        m_ca_file = (m_dir / "test-ca.pem").string();
        std::ofstream(m_ca_file) << pem_of(ca.get());
    }

    static Cert make_certificate(char const* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool is_ca)
    {
        static long serial = 1;
        Cert cert(X509_new(), X509_free);
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
        X509_set_pubkey(cert.get(), key);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<unsigned char const*>(common_name), -1, -1, 0);
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
        auto add = [&](int nid, char const* value) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            if (!ext)
                throw std::runtime_error("test TLS: bad extension");
            X509_add_ext(cert.get(), ext, -1);
            X509_EXTENSION_free(ext);
        };
        if (is_ca) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add(NID_basic_constraints, "CA:FALSE");
            add(NID_key_usage, "critical,digitalSignature");
            add(NID_ext_key_usage, "serverAuth");
            add(NID_subject_alt_name, "IP:127.0.0.1");
        }
        if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0)
            throw std::runtime_error("test TLS: signing failed");
        return cert;
    }

    template<typename Write>
    static std::string pem_with(Write write)
    {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        std::string text(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return text;
    }
    static std::string pem_of(X509* cert)
    {
        return pem_with([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
    }
    static std::string pem_of(EVP_PKEY* key)
    {
        return pem_with([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    }

    std::filesystem::path m_dir;
    std::string m_ca_file;
    std::string m_server_cert;
    std::string m_server_key;
};

}
