// A fresh self-signed ECDSA P-256 certificate for "localhost" and its key,
// made with OpenSSL's own calls and written as PEM files into a new
// directory under /tmp, removed again with the object. No key is ever
// checked in.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string>
#include <unistd.h>

namespace testing_tls {

// The constructor does all the work: it makes the directory, fixes both paths, then write() builds
// and signs the certificate in memory and passes it to write_pem(). A failure throws nothing and
// only leaves ok() false, so check that before using the paths. The destructor deletes by the same
// paths, even after a partial write.
class TestCertificate {
public:
    TestCertificate() {
        char pattern[] = "/tmp/pellix-tls-XXXXXX";
        // mkdtemp fills in the X's in place, hence the writable array; if it fails, dir_ stays
        // empty and the destructor removes nothing.
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        dir_ = pattern;
        cert_ = dir_ + "/cert.pem";
        key_ = dir_ + "/key.pem";
        ok_ = write();
    }
    // A copy's destructor would delete the files the other object still names.
    TestCertificate(const TestCertificate &) = delete;
    TestCertificate &operator=(const TestCertificate &) = delete;
    ~TestCertificate() {
        if (!dir_.empty()) {
            // The files go first because rmdir only removes an empty directory.
            std::remove(cert_.c_str());
            std::remove(key_.c_str());
            rmdir(dir_.c_str());
        }
    }

    bool ok() const { return ok_; }
    const std::string &cert() const { return cert_; }
    const std::string &key() const { return key_; }

private:
    std::string dir_, cert_, key_;
    bool ok_ = false;

    bool write() {
        EVP_PKEY *pkey = EVP_EC_gen("P-256");
        X509 *x = X509_new();
        bool done = false;
        if (pkey != nullptr && x != nullptr) {
            // The field counts from zero, so 2 means X.509 v3.
            X509_set_version(x, 2);
            ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
            X509_gmtime_adj(X509_getm_notBefore(x), -60);
            X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
            X509_set_pubkey(x, pkey);
            X509_NAME *name = X509_get_subject_name(x);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char *>("localhost"), -1, -1,
                                       0);
            // Issuer equal to subject makes it self-issued; this precedes signing because the
            // signature covers both names.
            X509_set_issuer_name(x, name);
            done = X509_sign(x, pkey, EVP_sha256()) > 0 && write_pem(x, pkey);
        }
        // Both frees accept null, so a failed creation above needs no separate path.
        X509_free(x);
        EVP_PKEY_free(pkey);
        return done;
    }

    bool write_pem(X509 *x, EVP_PKEY *pkey) {
        FILE *cert = std::fopen(cert_.c_str(), "w");
        FILE *key = std::fopen(key_.c_str(), "w");
        const bool done =
            cert != nullptr && key != nullptr && PEM_write_X509(cert, x) == 1 &&
            PEM_write_PrivateKey(key, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (cert != nullptr) {
            std::fclose(cert);
        }
        if (key != nullptr) {
            std::fclose(key);
        }
        return done;
    }
};

}  // namespace testing_tls
