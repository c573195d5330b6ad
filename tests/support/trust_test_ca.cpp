// corvnet_test_trust: puts the test run's CA into the current user's Root store of the test
// prefix, or takes every test CA out again. CTest runs it once before the programs that
// need the CA (the set-up of the fixture "test_certificates") and once after them (its
// clean-up), so that no test process changes the store while another reads it:
//
//     corvnet_test_trust install DIR    trust DIR/ca.der (DIR a Unix path), drop other test CAs,
//                                       and check that DIR/localhost.der now chains to it
//     corvnet_test_trust remove         take every test CA out
//
// Why not per process: the platform reads the Root store by enumerating its registry key by
// index, so a key deleted by one process while another reads shifts the rest and the reader
// can miss a key that was there all along, its own CA included.
//
// The store's registry key holds one subkey per certificate, named by its SHA-1 hash in hex,
// whose value "Blob" is the certificate's serialized store element. The CA goes in and out
// with the registry functions: the store's registry provider writes back every certificate
// it read when it is closed after a change.
#include "test_support.h"
#include <wincrypt.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

const char kRootKey[] = "Software\\Microsoft\\SystemCertificates\\Root\\Certificates";
const char kTestOrganization[] = "corvnet tests";

std::string WindowsPath(const std::string &unixPath)
{
    std::string path = "Z:" + unixPath; // Wine's drive Z: is the Unix root
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

PCCERT_CONTEXT Certificate(const std::vector<BYTE> &der)
{
    return der.empty() ? nullptr
                       : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                      static_cast<DWORD>(der.size()));
}

std::string RootKeyOf(PCCERT_CONTEXT cert)
{
    BYTE hash[20];
    DWORD cb = sizeof(hash);
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &cb) || cb != 20)
        return "";
    std::string key = std::string(kRootKey) + "\\";
    for (BYTE b : hash) {
        char hex[3];
        snprintf(hex, sizeof(hex), "%02X", b);
        key += hex;
    }
    return key;
}

bool AddToRoot(PCCERT_CONTEXT cert)
{
    std::string key = RootKeyOf(cert);
    DWORD cb = 0;
    if (key.empty() || !CertSerializeCertificateStoreElement(cert, 0, nullptr, &cb))
        return false;
    std::vector<BYTE> blob(cb);
    if (!CertSerializeCertificateStoreElement(cert, 0, blob.data(), &cb))
        return false;
    HKEY h;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                        nullptr) != ERROR_SUCCESS)
        return false;
    LONG status = RegSetValueExA(h, "Blob", 0, REG_BINARY, blob.data(), cb);
    RegCloseKey(h);
    return status == ERROR_SUCCESS;
}

bool IsTestCertificate(PCCERT_CONTEXT cert)
{
    char org[64] = {};
    CertGetNameStringA(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char *>(szOID_ORGANIZATION_NAME),
                       org, sizeof(org));
    return strcmp(org, kTestOrganization) == 0;
}

// Takes the test CAs out of the user's Root store, all but the one named keep (when given);
// the number taken out.
int RemoveTestCas(const std::string &keep)
{
    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"Root");
    if (!root)
        return 0;
    std::vector<std::string> keys;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(root, cert)) != nullptr)
        if (IsTestCertificate(cert))
            keys.push_back(RootKeyOf(cert));
    CertCloseStore(root, 0);
    int removed = 0;
    for (const std::string &key : keys)
        if (!key.empty() && key != keep && RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str()) == 0)
            removed++;
    return removed;
}

// Whether the leaf, with the CA beside it as a peer would send it, chains to a trusted root.
// This process has built no chain before, so the platform reads the store now.
bool ChainIsTrusted(PCCERT_CONTEXT ca, const std::vector<BYTE> &leafDer)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT leaf = nullptr;
    bool trusted = false;
    if (store && !leafDer.empty() &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, leafDer.data(),
                                         static_cast<DWORD>(leafDer.size()), CERT_STORE_ADD_ALWAYS,
                                         &leaf) &&
        CertAddCertificateContextToStore(store, ca, CERT_STORE_ADD_ALWAYS, nullptr)) {
        CERT_CHAIN_PARA para = {sizeof(para)};
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (CertGetCertificateChain(nullptr, leaf, nullptr, store, &para, 0, nullptr, &chain)) {
            trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
            CertFreeCertificateChain(chain);
        }
    }
    if (leaf)
        CertFreeCertificateContext(leaf);
    if (store)
        CertCloseStore(store, 0);
    return trusted;
}

int Install(const std::string &unixDir)
{
    std::string dir = WindowsPath(unixDir);
    PCCERT_CONTEXT ca = Certificate(ReadWholeFile(dir + "\\ca.der"));
    if (!ca) {
        fprintf(stderr, "corvnet_test_trust: no readable ca.der in %s\n", unixDir.c_str());
        return 1;
    }
    std::string key = RootKeyOf(ca);
    int removed = RemoveTestCas(key);
    bool added = AddToRoot(ca);
    bool trusted = added && ChainIsTrusted(ca, ReadWholeFile(dir + "\\localhost.der"));
    CertFreeCertificateContext(ca);
    if (!trusted) {
        fprintf(stderr, "corvnet_test_trust: the test CA %s\n",
                added ? "is in the Root store but localhost.der does not chain to it"
                      : "could not be added to the user's Root store");
        return 1;
    }
    printf("corvnet_test_trust: the test CA is trusted (%d earlier test CA%s removed)\n", removed,
           removed == 1 ? "" : "s");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "install") == 0)
        return Install(argv[2]);
    if (argc == 2 && strcmp(argv[1], "remove") == 0) {
        int removed = RemoveTestCas("");
        printf("corvnet_test_trust: %d test CA%s removed\n", removed, removed == 1 ? "" : "s");
        return 0;
    }
    fprintf(stderr, "usage: corvnet_test_trust install UNIX-DIR | remove\n");
    return 2;
}
