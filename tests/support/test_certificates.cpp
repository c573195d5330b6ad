#include "test_certificates.h"
#include "test_support.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

std::string g_error;
TestCertificates *g_set = nullptr;
bool g_tried = false;

const char kTestOrganization[] = "corvnet tests";
// A test CA older than this is one a program that ended abnormally left in the Root store.
const ULONGLONG kStaleCaAge = 6ull * 3600 * 10000000; // 100-ns units

// One line from the helper, without its line end; false after ms without one.
bool ReadLine(SOCKET s, std::string *line, DWORD ms)
{
    line->clear();
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        char c = 0;
        int n = RawRecvAll(s, &c, 1, 1000);
        if (n < 0 || (n == 0 && GetTickCount() - start >= ms))
            return false;
        if (n == 0)
            continue;
        if (c == '\n')
            return true;
        *line += c;
    }
    return false;
}

bool SendAll(SOCKET s, const std::string &text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        int n = send(s, text.data() + sent, static_cast<int>(text.size() - sent), 0);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The current user's Root store is the registry key below: one subkey per certificate, named
// by its SHA-1 hash in hex, whose value "Blob" is the certificate's serialized store element.
// The test CA goes in and out of it with the registry functions, one key each time: the
// certificate store's registry provider writes back every certificate it read when it is
// closed after a change, which would bring back another program's CA removed meanwhile.
const char kRootKey[] = "Software\\Microsoft\\SystemCertificates\\Root\\Certificates";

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

ULONGLONG FileTimeValue(const FILETIME &t)
{
    return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Takes out of the user's Root store the test CAs that programs which ended abnormally left
// behind. The store is only read here.
void SweepStaleCas()
{
    HCERTSTORE root =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"Root");
    if (!root)
        return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    std::vector<std::string> stale;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(root, cert)) != nullptr)
        if (IsTestCertificate(cert) &&
            FileTimeValue(cert->pCertInfo->NotBefore) + kStaleCaAge < FileTimeValue(now))
            stale.push_back(RootKeyOf(cert));
    CertCloseStore(root, 0);
    for (const std::string &key : stale)
        if (!key.empty())
            RegDeleteKeyA(HKEY_CURRENT_USER, key.c_str());
}

std::string g_caKey; // the Root store key of this program's CA while it is there

void RemoveCaAtExit()
{
    if (!g_caKey.empty())
        RegDeleteKeyA(HKEY_CURRENT_USER, g_caKey.c_str());
    g_caKey.clear();
}

} // namespace

TestCertificates *TestCertificates::Get()
{
    if (!g_tried) {
        g_tried = true;
        auto *set = new TestCertificates;
        if (set->Make() && set->Trust())
            g_set = set;
        // A set that failed keeps its helper connection until exit; the helper then cleans up.
    }
    return g_set;
}

const std::string &TestCertificates::Error()
{
    return g_error;
}

bool TestCertificates::Make()
{
    unsigned short port = 0;
    SOCKET listener = RawListen(&port);
    char command[2048];
    // One leaf key for every program of the tree: PFX imports share one key container.
    snprintf(command, sizeof(command), "\"%s\" \"%s\" %u --key \"%s\"", PythonPath().c_str(),
             SourcePath("tests/peers/tls_peer.py").c_str(), port,
             BinaryPath("test-certificates/leaf.key").c_str());
    if (!StartUnixProgram(command)) {
        closesocket(listener);
        g_error = "tls_peer.py could not be started";
        return false;
    }
    control = RawAccept(listener, 15000);
    closesocket(listener);
    if (control == INVALID_SOCKET) {
        g_error = "tls_peer.py did not connect back";
        return false;
    }
    std::string line;
    if (!ReadLine(control, &line, 60000)) {
        g_error = "tls_peer.py made no certificates within 60 s";
        return false;
    }
    if (line.compare(0, 6, "ready ") != 0) {
        g_error = "tls_peer.py: " + line;
        return false;
    }
    unixDir = line.substr(6);
    return true;
}

bool TestCertificates::Trust()
{
    caBytes = Read("ca.der");
    PCCERT_CONTEXT ca = caBytes.empty()
                            ? nullptr
                            : CertCreateCertificateContext(X509_ASN_ENCODING, caBytes.data(),
                                                           static_cast<DWORD>(caBytes.size()));
    if (!ca) {
        g_error = "no readable ca.der in " + unixDir;
        return false;
    }
    SweepStaleCas();
    g_caKey = RootKeyOf(ca);
    bool added = AddToRoot(ca);
    CertFreeCertificateContext(ca);
    atexit(RemoveCaAtExit);
    if (!added) {
        g_error = "the test CA could not be added to the user's Root store";
        return false;
    }

    // The store is read at the first chain of the process: one built before this call would
    // leave the CA unknown for the whole run.
    bool trusted = false;
    if (PCCERT_CONTEXT leaf = PeerCertificate("localhost")) {
        CERT_CHAIN_PARA para = {sizeof(para)};
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (CertGetCertificateChain(nullptr, leaf, nullptr, leaf->hCertStore, &para, 0, nullptr,
                                    &chain)) {
            trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
            CertFreeCertificateChain(chain);
        }
        CertFreeCertificateContext(leaf);
    }
    if (!trusted) {
        RemoveCaAtExit();
        g_error = "the test CA is not trusted: was a chain built before TestCertificates::Get()?";
        return false;
    }
    return true;
}

std::string TestCertificates::Path(const char *file) const
{
    std::string path = "Z:" + unixDir + "/" + file; // Wine's drive Z: is the Unix root
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

std::vector<BYTE> TestCertificates::Read(const char *file) const
{
    std::vector<BYTE> bytes;
    HANDLE h = CreateFileA(Path(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    DWORD size = GetFileSize(h, nullptr), got = 0;
    bytes.resize(size);
    if (size == INVALID_FILE_SIZE || !ReadFile(h, bytes.data(), size, &got, nullptr) || got != size)
        bytes.clear();
    CloseHandle(h);
    return bytes;
}

PCCERT_CONTEXT TestCertificates::PeerCertificate(const char *name, const char *issuer) const
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store)
        return nullptr;
    PCCERT_CONTEXT leaf = nullptr;
    std::vector<BYTE> bytes = Read((std::string(name) + ".der").c_str());
    bool ok = !bytes.empty() && CertAddEncodedCertificateToStore(
                                    store, X509_ASN_ENCODING, bytes.data(),
                                    static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_ALWAYS, &leaf);
    if (ok && issuer) {
        bytes = Read((std::string(issuer) + ".der").c_str());
        ok = !bytes.empty() &&
             CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes.data(),
                                              static_cast<DWORD>(bytes.size()),
                                              CERT_STORE_ADD_ALWAYS, nullptr);
    }
    // The context keeps its store open; closing the handle here leaves that to the context.
    CertCloseStore(store, 0);
    if (!ok && leaf) {
        CertFreeCertificateContext(leaf);
        leaf = nullptr;
    }
    return leaf;
}

bool TestCertificates::Command(const std::string &line, std::string *answer)
{
    return SendAll(control, line + "\n") && ReadLine(control, answer, 30000);
}

unsigned short TestCertificates::StartServer(const char *name, const char *chain,
                                             const char *extraArgs)
{
    std::string line = std::string("serve ") + name + " " + (chain ? chain : "-");
    if (extraArgs && *extraArgs)
        line += std::string(" -- ") + extraArgs;
    std::string answer;
    if (!Command(line, &answer) || answer.compare(0, 5, "port ") != 0)
        return 0;
    return static_cast<unsigned short>(atoi(answer.c_str() + 5));
}

void TestCertificates::StopServer(unsigned short port)
{
    std::string answer;
    Command("stop " + std::to_string(port), &answer);
}
