// corvconfig - the current user's settings that the TLS examples need, made and taken back.
//
//     corvconfig provider MODULE   the library loads MODULE as its security provider
//     corvconfig provider          it loads the platform's again (the value is removed)
//     corvconfig client corvtls    corvtls.dll, as provider, runs its own client half too
//     corvconfig client            clients are the platform's again (the value is removed)
//     corvconfig trust CERT        the CA certificate CERT (PEM or DER) becomes a trusted root
//     corvconfig untrust CERT      it is no longer one
//
// The provider is read by each process's first secure call, the Root store when a process
// builds its first certificate chain, so both must be in place before the programs that use
// them start. The certificate goes into the user's own Root store in the registry, where
// Windows would ask the user to confirm an addition through the certificate functions. Exits with 0
// on success, 1 on failure, 2 on bad arguments.
#include <windows.h>
#include <wincrypt.h>
#include <corvnet.h> /* INET_SETTINGS_KEY only: nothing of the DLL is called */
#include <stdio.h>
#include <string.h>
#include <vector>

namespace {

// Where the library reads its settings (the current user's part of the registry).
const char kSettingsKey[] = INET_SETTINGS_KEY;
const char kProviderValue[] = "SecurityProvider";
const char kClientValue[] = "SecurityClient";

int Fail(const char *what, DWORD error)
{
    fprintf(stderr, "corvconfig: %s (error 0x%08lX)\n", what, error);
    return 1;
}

int SetValue(const char *name, const char *text)
{
    HKEY key;
    LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return Fail("cannot open the settings key", static_cast<DWORD>(status));
    status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                            static_cast<DWORD>(strlen(text) + 1));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return Fail("cannot set the value", static_cast<DWORD>(status));
    printf("corvconfig: %s %s\n", name, text);
    return 0;
}

int RemoveValue(const char *name)
{
    HKEY key;
    LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_SET_VALUE, &key);
    if (status == ERROR_SUCCESS) {
        status = RegDeleteValueA(key, name);
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        return Fail("cannot remove the value", static_cast<DWORD>(status));
    printf("corvconfig: %s removed: the platform's own\n", name);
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

// The current user's Root store is the registry key below: one subkey per certificate, named
// by its SHA-1 hash in hex, whose value "Blob" is the certificate's serialized store element.
// The CA goes in and out with the registry functions, its own key alone: the store's registry
// provider writes back every certificate it read when it is closed after a change, which would
// bring back a certificate another program removed meanwhile.
const char kRootKey[] = "Software\\Microsoft\\SystemCertificates\\Root\\Certificates";

bool RootKeyOf(PCCERT_CONTEXT cert, char *key, size_t size)
{
    BYTE hash[20];
    DWORD cb = sizeof(hash);
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &cb) || cb != 20)
        return false;
    int n = snprintf(key, size, "%s\\", kRootKey);
    for (BYTE b : hash)
        n += snprintf(key + n, size - n, "%02X", b);
    return true;
}

// Whether the platform takes the certificate for a trusted root: a chain built for it (the
// first of this process, so the store is read as it is now) ends without an error.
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

LONG AddToRoot(PCCERT_CONTEXT cert, const char *key)
{
    DWORD cb = 0;
    if (!CertSerializeCertificateStoreElement(cert, 0, nullptr, &cb))
        return static_cast<LONG>(GetLastError());
    std::vector<BYTE> blob(cb);
    if (!CertSerializeCertificateStoreElement(cert, 0, blob.data(), &cb))
        return static_cast<LONG>(GetLastError());
    HKEY h;
    LONG status =
        RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    status = RegSetValueExA(h, "Blob", 0, REG_BINARY, blob.data(), cb);
    RegCloseKey(h);
    return status;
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
    char key[sizeof(kRootKey) + 48], name[256] = "";
    CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof(name));
    int rc = 0;
    if (!RootKeyOf(cert, key, sizeof(key))) {
        rc = Fail("no hash for the certificate", GetLastError());
    } else if (add) {
        LONG status = AddToRoot(cert, key);
        if (status != ERROR_SUCCESS)
            rc = Fail("cannot add the certificate to the user's Root store",
                      static_cast<DWORD>(status));
        else if (!Trusted(cert))
            rc = Fail("the certificate was added but is not trusted", 0);
        else
            printf("corvconfig: trusted root \"%s\"\n", name);
    } else {
        LONG status = RegDeleteKeyA(HKEY_CURRENT_USER, key);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            rc = Fail("cannot remove the certificate from the user's Root store",
                      static_cast<DWORD>(status));
        else
            printf("corvconfig: \"%s\" is no trusted root\n", name);
    }
    CertFreeCertificateContext(cert);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "provider") == 0)
        return SetValue(kProviderValue, argv[2]);
    if (argc == 3 && strcmp(argv[1], "client") == 0 && strcmp(argv[2], "corvtls") == 0)
        return SetValue(kClientValue, argv[2]);
    if (argc == 2 && strcmp(argv[1], "client") == 0)
        return RemoveValue(kClientValue);
    if (argc == 2 && strcmp(argv[1], "provider") == 0)
        return RemoveValue(kProviderValue);
    if (argc == 3 && (strcmp(argv[1], "trust") == 0 || strcmp(argv[1], "untrust") == 0))
        return Trust(argv[2], strcmp(argv[1], "trust") == 0);
    fprintf(stderr,
            "usage: corvconfig provider [MODULE] | client [corvtls] | trust CERT | untrust CERT\n");
    return 2;
}
