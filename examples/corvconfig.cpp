// corvconfig - the current user's settings that the TLS examples need, made and taken back.
//
//     corvconfig provider MODULE   the library loads MODULE as its security provider
//     corvconfig provider          it loads the platform's again (the value is removed)
//     corvconfig trust CERT        the CA certificate CERT (PEM or DER) becomes a trusted root
//     corvconfig untrust CERT      it is no longer one
//
// The provider is read by each process's first secure call, the Root store when a process
// builds its first certificate chain, so both must be in place before the programs that use
// them start. The certificate goes into the user's registry Root store itself (the system
// store of that name also shows the machine's roots, which are not ours to touch); Windows
// asks the user to confirm such an addition, Wine does not. Exits with 0 on success, 1 on
// failure, 2 on bad arguments.
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>
#include <string.h>
#include <vector>

namespace {

// Where the library reads its settings (the current user's part of the registry).
const char kSettingsKey[] = "Software\\Harlowe\\Lumenet\\CurrentVersion\\Settings";
const char kProviderValue[] = "SecurityProvider";

int Fail(const char *what, DWORD error)
{
    fprintf(stderr, "corvconfig: %s (error 0x%08lX)\n", what, error);
    return 1;
}

int SetProvider(const char *module)
{
    HKEY key;
    LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return Fail("cannot open the settings key", static_cast<DWORD>(status));
    status = RegSetValueExA(key, kProviderValue, 0, REG_SZ, reinterpret_cast<const BYTE *>(module),
                            static_cast<DWORD>(strlen(module) + 1));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return Fail("cannot set the SecurityProvider value", static_cast<DWORD>(status));
    printf("corvconfig: security provider %s\n", module);
    return 0;
}

int RemoveProvider()
{
    HKEY key;
    LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key);
    if (status == ERROR_SUCCESS) {
        status = RegDeleteValueA(key, kProviderValue);
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return Fail("cannot remove the SecurityProvider value", static_cast<DWORD>(status));
    printf("corvconfig: the platform's security provider\n");
    return 0;
}

// The DER bytes of the certificate in the file: PEM text decoded, anything else as it is.
std::vector<BYTE> ReadCertificate(const char *path)
{
    std::vector<BYTE> bytes;
    HANDLE file =
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    DWORD size = GetFileSize(file, nullptr), got = 0;
    if (size != INVALID_FILE_SIZE && size < 1048576) {
        bytes.resize(size);
        if (!ReadFile(file, bytes.data(), size, &got, nullptr) || got != size)
            bytes.clear();
    }
    CloseHandle(file);
    DWORD der = 0;
    const char *text = reinterpret_cast<const char *>(bytes.data());
    if (!bytes.empty() && CryptStringToBinaryA(text, size, CRYPT_STRING_BASE64HEADER, nullptr, &der,
                                               nullptr, nullptr)) {
        std::vector<BYTE> decoded(der);
        if (CryptStringToBinaryA(text, size, CRYPT_STRING_BASE64HEADER, decoded.data(), &der,
                                 nullptr, nullptr)) {
            decoded.resize(der);
            return decoded;
        }
    }
    return bytes;
}

HCERTSTORE OpenUserRoot()
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                         L"Root");
}

// Whether the platform now takes the certificate for a trusted root: a chain built for it
// (the first of this process, so the store is read as it is now) ends without an error.
bool Trusted(PCCERT_CONTEXT cert)
{
    CERT_CHAIN_PARA para = {sizeof(para)};
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chain))
        return false;
    bool trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
    CertFreeCertificateChain(chain);
    return trusted;
}

int Trust(const char *path, bool add)
{
    std::vector<BYTE> der = ReadCertificate(path);
    PCCERT_CONTEXT cert = der.empty()
                              ? nullptr
                              : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                             static_cast<DWORD>(der.size()));
    if (!cert)
        return Fail("not a certificate file", GetLastError());
    HCERTSTORE root = OpenUserRoot();
    if (!root) {
        DWORD error = GetLastError();
        CertFreeCertificateContext(cert);
        return Fail("cannot open the user's Root store", error);
    }
    char name[256] = "";
    CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof(name));
    int rc = 0;
    if (add) {
        if (!CertAddCertificateContextToStore(root, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            rc = Fail("cannot add the certificate to the user's Root store", GetLastError());
    } else {
        // Every copy of it: an earlier run's leftover goes too.
        int removed = 0;
        PCCERT_CONTEXT found;
        while ((found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                   cert, nullptr)) != nullptr) {
            if (!CertDeleteCertificateFromStore(found)) { // frees found
                rc = Fail("cannot remove the certificate from the user's Root store",
                          GetLastError());
                break;
            }
            removed++;
        }
        if (rc == 0)
            printf("corvconfig: \"%s\" is no trusted root (%d removed)\n", name, removed);
    }
    // The registry store writes what changed when it is closed: only then does a chain see it.
    CertCloseStore(root, 0);
    if (add && rc == 0) {
        if (Trusted(cert))
            printf("corvconfig: trusted root \"%s\"\n", name);
        else
            rc = Fail("the certificate was added but is not trusted", 0);
    }
    CertFreeCertificateContext(cert);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "provider") == 0)
        return SetProvider(argv[2]);
    if (argc == 2 && strcmp(argv[1], "provider") == 0)
        return RemoveProvider();
    if (argc == 3 && (strcmp(argv[1], "trust") == 0 || strcmp(argv[1], "untrust") == 0))
        return Trust(argv[2], strcmp(argv[1], "trust") == 0);
    fprintf(stderr, "usage: corvconfig provider [MODULE] | trust CERT | untrust CERT\n");
    return 2;
}
