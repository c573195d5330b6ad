/*
 * Gives tests a ready-made set of certificates and TLS servers that use it. The first Get()
 * locates the set and checks that its CA is trusted; certificate files are then read through their
 * Wine path. The first server asked for launches a Python helper, which connects back and keeps
 * one control connection open for later requests. Commands and answers are single lines, matched
 * by nothing but their order on that connection, so two requests must not overlap.
 */
#include "test_certificates.h"
#include "test_support.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

std::string g_error;
TestCertificates *g_set = nullptr;
// Set before the attempt, so a failure is final for the process: later calls get nullptr and the
// same error text.
bool g_tried = false;

// One line from the helper, without its line end; false after ms without one.
bool ReadLine(SOCKET s, std::string *line, DWORD ms)
{
    line->clear();
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        char c = 0;
        // Reading one byte at a time leaves whatever follows the line end in the socket for the
        // next call, so no buffer has to outlive this one.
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

bool IsFile(const std::string &path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

TestCertificates *TestCertificates::Get()
{
    if (!g_tried) {
        g_tried = true;
        auto *set = new TestCertificates;
        // Find() must come first: it sets unixDir, which Trusted() needs to load the localhost
        // certificate.
        if (set->Find() && set->Trusted())
            g_set = set;
    }
    return g_set;
}

const std::string &TestCertificates::Error()
{
    return g_error;
}

bool TestCertificates::Find()
{
    unixDir = BinaryPath("test-certificates/set");
    // Tests just the marker file; a certificate missing from the set shows up later as an empty
    // Read().
    if (!IsFile(Path("complete"))) {
        g_error = "no test certificates in " + unixDir +
                  ": the run's set-up step makes them (run the tests through ctest, which "
                  "adds test_certificates_setup)";
        return false;
    }
    return true;
}

bool TestCertificates::Trusted()
{
    // The store is read at the first chain of the process: one built before this call would
    // leave the CA unknown for the whole run.
    bool trusted = false;
    // The leaf is loaded without its issuer, so the CA has to come from the system's stores.
    if (PCCERT_CONTEXT leaf = PeerCertificate("localhost")) {
        CERT_CHAIN_PARA para = {sizeof(para)};
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (CertGetCertificateChain(nullptr, leaf, nullptr, leaf->hCertStore, &para, 0, nullptr,
                                    &chain)) {
            // The call succeeds for an untrusted chain too; the verdict is in the error status,
            // which must be zero.
            trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
            CertFreeCertificateChain(chain);
        }
        CertFreeCertificateContext(leaf);
    }
    if (!trusted)
        g_error = "the test CA is not trusted: the run's set-up step (test_certificates_setup) "
                  "installs it, and no chain may be built before TestCertificates::Get()";
    return trusted;
}

bool TestCertificates::StartHelper()
{
    if (control != INVALID_SOCKET)
        return true;
    unsigned short port = 0;
    // Listening before the launch means the helper finds the port open however fast it starts.
    SOCKET listener = RawListen(&port);
    char command[2048];
    snprintf(command, sizeof(command), "\"%s\" \"%s\" serve %u \"%s\"", PythonPath().c_str(),
             SourcePath("tests/peers/tls_peer.py").c_str(), port, unixDir.c_str());
    if (!StartUnixProgram(command)) {
        closesocket(listener);
        return false;
    }
    control = RawAccept(listener, 15000);
    closesocket(listener);
    std::string line;
    if (control == INVALID_SOCKET || !ReadLine(control, &line, 15000) ||
        line.compare(0, 6, "ready ") != 0) {
        if (control != INVALID_SOCKET)
            closesocket(control);
        control = INVALID_SOCKET;
        return false;
    }
    return true;
}

// With unixDir /b/set, the file ca.pem becomes Z:\b\set\ca.pem.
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
    return ReadWholeFile(Path(file));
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
    // The issuer just joins the store, where a chain built with the leaf's hCertStore can find it.
    if (ok && issuer) {
        bytes = Read((std::string(issuer) + ".der").c_str());
        ok = !bytes.empty() &&
             CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes.data(),
                                              static_cast<DWORD>(bytes.size()),
                                              CERT_STORE_ADD_ALWAYS, nullptr);
    }
    // The context keeps its store open; closing the handle here leaves that to the context.
    CertCloseStore(store, 0);
    // An issuer that cannot be added fails the whole call, so the leaf made above is released
    // here.
    if (!ok && leaf) {
        CertFreeCertificateContext(leaf);
        leaf = nullptr;
    }
    return leaf;
}

// Needs an open control connection: the callers run StartHelper() or test control first.
bool TestCertificates::Command(const std::string &line, std::string *answer)
{
    return SendAll(control, line + "\n") && ReadLine(control, answer, 30000);
}

unsigned short TestCertificates::StartServer(const char *name, const char *chain,
                                             const char *extraArgs)
{
    if (!StartHelper())
        return 0;
    // A dash holds the place of a missing chain: localhost with no chain and the argument -www
    // gives "serve localhost - -- -www".
    std::string line = std::string("serve ") + name + " " + (chain ? chain : "-");
    if (extraArgs && *extraArgs)
        line += std::string(" -- ") + extraArgs;
    std::string answer;
    if (!Command(line, &answer) || answer.compare(0, 5, "port ") != 0)
        return 0;
    // Skips the five characters of "port ", so "port 40123" yields 40123.
    return static_cast<unsigned short>(atoi(answer.c_str() + 5));
}

unsigned short TestCertificates::StartHelperServer(const std::string &command)
{
    std::string answer;
    if (!StartHelper() || !Command(command, &answer) || answer.compare(0, 5, "port ") != 0)
        return 0;
    return static_cast<unsigned short>(atoi(answer.c_str() + 5));
}

unsigned short TestCertificates::StartStallingServer(const char *name)
{
    return StartHelperServer(std::string("stall ") + name);
}

unsigned short TestCertificates::StartReplyServer(const char *name, bool clean)
{
    return StartHelperServer(std::string("reply ") + name + (clean ? " clean" : " cut"));
}

void TestCertificates::StopServer(unsigned short port)
{
    std::string answer;
    // Reading the answer, though it is dropped, keeps it from being taken for the reply to the
    // next command.
    if (control != INVALID_SOCKET)
        Command("stop " + std::to_string(port), &answer);
}

// The body tls_peer.py's reply servers send (reply_body there): numbered lines, cut to size.
std::string TestCertificates::ReplyBody()
{
    std::string body;
    char line[64];
    // Each line is 30 bytes, so 1667 lines make 50010 bytes and the resize drops the last 10.
    for (int number = 0; body.size() < kReplyBytes; number++) {
        snprintf(line, sizeof(line), "line %06d of the reply body\n", number);
        body += line;
    }
    body.resize(kReplyBytes);
    return body;
}
