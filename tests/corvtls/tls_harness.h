// What the corvtls tests share: the two function tables (corvtls.dll's and the platform's
// own), the certificates the set-up made with openssl, endpoints that run the handshake and
// move records the way the library does, in memory or over a loopback socket, and openssl
// started as the peer nobody here wrote.
#pragma once
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>
#include <string>

constexpr ULONG kClientRequest = 0xC11C; // what the library asks of a client context
constexpr ULONG kServerRequest = 0x1811C;
constexpr ULONG_PTR kOwnHandleTag = 0xC7A5E1D3; // corvtls's mark on its own handles

PSecurityFunctionTableA CorvtlsTable();
PSecurityFunctionTableA PlatformTable();

// Makes the certificates with openssl unless this run has them already; false on failure.
bool EnsureCertificates();
// A Windows path for a file among the certificates.
std::string CertFile(const char *name);
std::string ReadFileBytes(const std::string &path);

// The server certificate with its key, imported from the PFX as the library imports it
// (CRYPT_USER_KEYSET; the key is then not exportable), or with the key in a container of
// this process's own (keyFile a PKCS #1 DER file, exportable or not).
struct ServerCertificate {
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    std::string container; // set when the key has a container of its own
    bool FromPfx();
    bool FromPem(const char *file); // the certificate alone
    bool WithOwnKey(const char *keyFile, bool exportable);
    ~ServerCertificate();
};

SECURITY_STATUS AcquireServer(PSecurityFunctionTableA table, PCCERT_CONTEXT cert, DWORD protocols,
                              CredHandle *credential);
SECURITY_STATUS AcquireClient(PSecurityFunctionTableA table, CredHandle *credential);

// One side of a connection: a handshake step at a time, then records.
struct Endpoint {
    PSecurityFunctionTableA table;
    bool server;
    CredHandle cred = {};
    CtxtHandle ctx = {};
    bool started = false;
    bool done = false;
    SECURITY_STATUS last = SEC_I_CONTINUE_NEEDED;
    std::string in; // received, not yet used
    SecPkgContext_StreamSizes sizes = {};

    Endpoint(PSecurityFunctionTableA t, bool isServer) : table(t), server(isServer) {}
    ~Endpoint();
    // One handshake call on the received bytes; its token is appended to out.
    SECURITY_STATUS Step(std::string &out);
    // Encrypts plain as records of at most the maximum message size, appended to out.
    SECURITY_STATUS Seal(const std::string &plain, std::string &out);
    // Decrypts one record from in as the library does; plaintext is appended to plain.
    SECURITY_STATUS Open(std::string &plain);
    // The shutdown token (ApplyControlToken, then the handshake call) appended to out.
    SECURITY_STATUS Shutdown(std::string &out);
    bool QuerySizes();
};

// Both handshakes in memory; each side receives at most chunk bytes at a time (0: all).
bool HandshakeInMemory(Endpoint &client, Endpoint &server, size_t chunk, std::string *why);
// Moves data from one side to the other: sealed, delivered chunk bytes at a time, opened.
bool Transfer(Endpoint &from, Endpoint &to, const std::string &data, size_t chunk,
              std::string *why);

// The handshake of one endpoint over a connected socket, as the library runs it.
bool HandshakeOverSocket(Endpoint &e, SOCKET s, const char *target, std::string *why);
bool SendAll(SOCKET s, const std::string &bytes);
// Receives what is there (waiting at most ms); 0 at the peer's close, -1 on error/time.
int ReceiveSome(SOCKET s, std::string &into, DWORD ms);
// Reads records until plain holds until (or the peer closes); false on a failure.
bool ReadUntil(Endpoint &e, SOCKET s, std::string &plain, const std::string &until, DWORD ms);

// A shell command run as a Unix program; done() tells when it has finished (it writes its
// exit status into a file next to the outputs), output(name) reads what it wrote.
struct UnixCommand {
    std::string dir; // Unix path of a folder of its own, new for each command, removed with it
    UnixCommand() = default;
    ~UnixCommand();
    UnixCommand(const UnixCommand &) = delete;
    UnixCommand &operator=(const UnixCommand &) = delete;
    bool Start(const std::string &shellCommand);
    bool Wait(DWORD ms);
    std::string Output(const char *name) const;
    int status = -1;
};
std::string UnixToWindowsPath(const std::string &unixPath);
std::string CertDirUnix();
