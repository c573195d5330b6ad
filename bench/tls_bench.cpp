// tls_bench - what the library's secure channel costs against a raw loop over the same
// platform security provider, talking TLS to a Linux peer (tests/peers/tls_sink.py: a
// Python ssl server on 127.0.0.1 with a self-signed certificate for localhost, made at run
// time, that reads and drops what it is sent and answers the byte count).
//
//     tls_bench [--quick]
//
// Two figures, each interleaved in one process, best of three rounds:
//   bulk        MiB/s sent in 64 KiB writes to "localhost" after the handshake, until the
//               peer confirms the count: a = InetConnectExA with INET_OPTION_SECURE, then
//               InetWrite until each 64 KiB buffer is taken (one record of at most 16 KiB
//               a call); b = WS2_32 and the provider's table from security.dll's
//               InitSecurityInterfaceA, as the library uses them: EncryptMessage of one
//               record at a time, select with the handle's timeout, then send
//   handshakes, new host  connect, full handshake and close per second, to "127.0.0.1" (a
//               name the certificate does not hold, so nothing is kept between handshakes):
//               a = InetConnectExA secure and
//               InetDisconnect; b = the name look-up, credentials acquired, a connect with
//               the timeout, the InitializeSecurityContextA loop with a select before each
//               recv, the server's certificate checked (its chain built, the SSL policy
//               applied for the name), then the close-notify, the orderly shut-down and the
//               close, as the library does
//   handshakes, trusted  the same to the same host with the peer's CA trusted (put into the
//               user's Root store of the prefix for the run by the tests' corvnet_test_trust,
//               and taken out after): a checks the certificate as a default client does, so a
//               repeat connect finds the clean verdict it kept; b builds the chain every time
// In the other figures both accept the peer's certificate as it comes: a by
// CREDENTIAL_ACCEPT_ANY, b by taking the policy's verdict as it comes. Then the committed
// memory an idle connection costs: 40 connections of each method opened and kept, the
// process's private memory before and after. Then the cost of one event of a secure
// event-driven handle with 1 and with 1 000 event-driven handles on its thread.
// Then, in a child process whose library runs corvtls's own client half: full and resumed
// handshakes per second (each connection an empty exchange, against a peer without and one
// with session tickets) and bulk against the same raw loop.
// It prints the figures and the ratios a/b against their goals, then (in a child process
// whose library uses the counting test provider corvsock11.dll) the sockets-provider calls
// per MiB and per handshake of a and b, and the security-provider calls, counted by wrapping
// the entries of the provider's own table in that process before the library copies it.
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <security.h>
#include <schannel.h>
#include <corvnet.h>
#include "test_support.h"
#include "test_provider.h"
#include "bench_support.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

// Accepts whatever certificate the server shows: the peer's is self-signed.
#ifndef CREDENTIAL_ACCEPT_ANY
#define CREDENTIAL_ACCEPT_ANY 0xF00
#endif

namespace {

const int kTimeoutSeconds = 60;
const int kChunk = 65536;
// The name both methods connect to and check: "localhost", which the peer's certificate names,
// or "127.0.0.1" for the handshakes of a new host (a name the certificate does not hold, so
// that no clean verdict can be kept and every handshake builds its chain).
const char *g_host = "localhost";
const wchar_t *g_hostW = L"localhost";
const ULONG kClientRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                             ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                             ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
const DWORD kClientProtocols =
    SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
const DWORD kHandshakeInput = 0x20000;

typedef SOCKET(WINAPI *SocketFn)(int, int, int);
typedef int(WINAPI *ConnectFn)(SOCKET, const sockaddr *, int);
typedef int(WINAPI *IoctlFn)(SOCKET, long, u_long *);
typedef int(WINAPI *SendFn)(SOCKET, const char *, int, int);
typedef int(WINAPI *RecvFn)(SOCKET, char *, int, int);
typedef int(WINAPI *ShutdownFn)(SOCKET, int);
typedef int(WINAPI *CloseFn)(SOCKET);
typedef hostent *(WINAPI *HostByNameFn)(const char *);
typedef int(WINAPI *LastErrorFn)();

// The raw path calls through these, so the counting pass can aim them at the provider.
struct RawApi {
    SocketFn socket = ::socket;
    ConnectFn connect = ::connect;
    IoctlFn ioctlsocket = ::ioctlsocket;
    SelectFn select = ::select;
    SendFn send = ::send;
    RecvFn recv = ::recv;
    ShutdownFn shutdown = ::shutdown;
    CloseFn closesocket = ::closesocket;
    HostByNameFn gethostbyname = ::gethostbyname;
    LastErrorFn WSAGetLastError = ::WSAGetLastError;
} g_raw;

// The platform provider's own table, as security.dll hands it out.
PSecurityFunctionTableA g_sspi;

// The certificate functions the raw path's check calls, bound by name as the library does.
struct CryptApi {
    BOOL(WINAPI *CertGetCertificateChain)
    (HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA, DWORD, LPVOID,
     PCCERT_CHAIN_CONTEXT *);
    BOOL(WINAPI *CertVerifyCertificateChainPolicy)
    (LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA, PCERT_CHAIN_POLICY_STATUS);
    VOID(WINAPI *CertFreeCertificateChain)(PCCERT_CHAIN_CONTEXT);
    BOOL(WINAPI *CertFreeCertificateContext)(PCCERT_CONTEXT);
} g_crypt;

template <class F> bool Bind(F &entry, HMODULE module, const char *name)
{
    entry = module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
    return entry != nullptr;
}

bool LoadSecurityTable()
{
    INIT_SECURITY_INTERFACE_A init = nullptr;
    HMODULE crypt = LoadLibraryA("crypt32.dll");
    if (!Bind(init, LoadLibraryA("security.dll"), "InitSecurityInterfaceA") ||
        !Bind(g_crypt.CertGetCertificateChain, crypt, "CertGetCertificateChain") ||
        !Bind(g_crypt.CertVerifyCertificateChainPolicy, crypt,
              "CertVerifyCertificateChainPolicy") ||
        !Bind(g_crypt.CertFreeCertificateChain, crypt, "CertFreeCertificateChain") ||
        !Bind(g_crypt.CertFreeCertificateContext, crypt, "CertFreeCertificateContext"))
        return false;
    g_sspi = init();
    return g_sspi != nullptr;
}

// ---- Counting the security provider's calls -------------------------------------------

enum SspiEntry {
    kAcquire,
    kInitialize,
    kQuery,
    kEncrypt,
    kDecrypt,
    kControl,
    kFreeBuffer,
    kDelete,
    kFreeCredentials,
    kSspiEntries
};
const char *const kSspiNames[] = {"AcquireCredentialsHandle", "InitializeSecurityContext",
                                  "QueryContextAttributes",   "EncryptMessage",
                                  "DecryptMessage",           "ApplyControlToken",
                                  "FreeContextBuffer",        "DeleteSecurityContext",
                                  "FreeCredentialsHandle"};
long g_sspiCalls[kSspiEntries];

template <int Slot, class R, class... A> struct CountedEntry {
    static inline R(WINAPI *real)(A...);
    static R WINAPI Call(A... a)
    {
        g_sspiCalls[Slot]++;
        return real(a...);
    }
};

template <int Slot, class R, class... A> void Count(R(WINAPI *&entry)(A...))
{
    CountedEntry<Slot, R, A...>::real = entry;
    entry = CountedEntry<Slot, R, A...>::Call;
}

// Makes the entries of the provider's table count their calls; the library copies the
// table on its first secure call, so this must come first.
bool CountSecurityCalls()
{
    DWORD old = 0;
    if (!VirtualProtect(g_sspi, sizeof(*g_sspi), PAGE_READWRITE, &old))
        return false;
    Count<kAcquire>(g_sspi->AcquireCredentialsHandleA);
    Count<kInitialize>(g_sspi->InitializeSecurityContextA);
    Count<kQuery>(g_sspi->QueryContextAttributesA);
    Count<kEncrypt>(g_sspi->EncryptMessage);
    Count<kDecrypt>(g_sspi->DecryptMessage);
    Count<kControl>(g_sspi->ApplyControlToken);
    Count<kFreeBuffer>(g_sspi->FreeContextBuffer);
    Count<kDelete>(g_sspi->DeleteSecurityContext);
    Count<kFreeCredentials>(g_sspi->FreeCredentialsHandle);
    return true;
}

// ---- The raw path ---------------------------------------------------------------------

// A raw secure connection: the socket, the provider's handles and what was received and
// not yet handed out.
struct RawTls {
    SOCKET s = INVALID_SOCKET;
    CredHandle cred = {};
    CtxtHandle ctx = {};
    SecPkgContext_StreamSizes sizes = {};
    std::vector<char> record; // one record being sealed
    std::vector<char> input;  // received, not yet decrypted
    DWORD held = 0;
    std::string plain;          // decrypted, not yet read
    DWORD certificateError = 0; // the SSL policy's verdict on the server's certificate
};

bool SendAllRaw(SOCKET s, const char *data, DWORD length)
{
    while (length > 0) {
        int sent = g_raw.send(s, data, static_cast<int>(length), 0);
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<DWORD>(sent);
    }
    return true;
}

// Sends a token the provider allocated, and frees it.
bool SendToken(RawTls &t, SecBuffer &token)
{
    bool sent = !token.pvBuffer ||
                SendAllRaw(t.s, static_cast<const char *>(token.pvBuffer), token.cbBuffer);
    if (token.pvBuffer)
        g_sspi->FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return sent;
}

// The client handshake over the connected socket: the status it ended with.
SECURITY_STATUS RawHandshake(RawTls &t)
{
    SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
    ULONG attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS status = g_sspi->InitializeSecurityContextA(
        &t.cred, nullptr, const_cast<char *>(g_host), kClientRequest, 0, SECURITY_NATIVE_DREP,
        nullptr, 0, &t.ctx, &outDesc, &attributes, &expiry);
    if (status != SEC_I_CONTINUE_NEEDED || !SendToken(t, out))
        return status == SEC_I_CONTINUE_NEEDED ? SEC_E_INTERNAL_ERROR : status;
    t.input.resize(kHandshakeInput);
    t.held = 0;
    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE) {
        if (t.held == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
            if (t.held >= kHandshakeInput ||
                !SelectReady(g_raw.select, t.s, false, kTimeoutSeconds))
                return SEC_E_INTERNAL_ERROR;
            int got = g_raw.recv(t.s, t.input.data() + t.held,
                                 static_cast<int>(kHandshakeInput - t.held), 0);
            if (got <= 0)
                return SEC_E_INTERNAL_ERROR;
            t.held += static_cast<DWORD>(got);
        }
        SecBuffer in[2] = {{t.held, SECBUFFER_TOKEN, t.input.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
        out = {0, SECBUFFER_TOKEN, nullptr};
        status = g_sspi->InitializeSecurityContextA(&t.cred, &t.ctx, nullptr, kClientRequest, 0,
                                                    SECURITY_NATIVE_DREP, &inDesc, 0, nullptr,
                                                    &outDesc, &attributes, &expiry);
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
            (FAILED(status) && (attributes & ISC_RET_EXTENDED_ERROR))) {
            if (!SendToken(t, out))
                return SEC_E_INTERNAL_ERROR;
        } else if (out.pvBuffer) {
            g_sspi->FreeContextBuffer(out.pvBuffer);
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE)
            continue;
        if (FAILED(status))
            return status;
        // What the call did not consume is the next message (or, at the end, the first
        // record).
        DWORD extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
        memmove(t.input.data(), t.input.data() + t.held - extra, extra);
        t.held = extra;
    }
    if (status != SEC_E_OK)
        return status;
    return g_sspi->QueryContextAttributesA(&t.ctx, SECPKG_ATTR_STREAM_SIZES, &t.sizes);
}

// Checks the server's certificate as a client must: the chain built from what the server
// sent, the SSL policy applied for the host name. The verdict is kept and accepted, as the
// library's connect is asked to accept any (the peer's certificate is self-signed).
SECURITY_STATUS RawCheckCertificate(RawTls &t)
{
    PCCERT_CONTEXT certificate = nullptr;
    SECURITY_STATUS status =
        g_sspi->QueryContextAttributesA(&t.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    if (status != SEC_E_OK)
        return status;
    CERT_CHAIN_PARA chainPara = {};
    chainPara.cbSize = sizeof(chainPara);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    status = SEC_E_CERT_UNKNOWN;
    if (g_crypt.CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                        &chainPara, 0, nullptr, &chain)) {
        HTTPSPolicyCallbackData https = {};
        https.cbStruct = sizeof(https);
        https.dwAuthType = AUTHTYPE_SERVER;
        https.pwszServerName = const_cast<wchar_t *>(g_hostW);
        CERT_CHAIN_POLICY_PARA policy = {};
        policy.cbSize = sizeof(policy);
        policy.pvExtraPolicyPara = &https;
        CERT_CHAIN_POLICY_STATUS verdict = {};
        verdict.cbSize = sizeof(verdict);
        if (g_crypt.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy,
                                                     &verdict)) {
            t.certificateError = verdict.dwError;
            status = SEC_E_OK;
        }
        g_crypt.CertFreeCertificateChain(chain);
    }
    g_crypt.CertFreeCertificateContext(certificate);
    return status;
}

// Connects to the peer as the library's secure connect does; 0, or the provider's error.
long RawOpen(RawTls &t, unsigned short port)
{
    hostent *host = g_raw.gethostbyname(g_host);
    if (!host || !host->h_addr_list[0])
        return g_raw.WSAGetLastError();
    SCHANNEL_CRED schannel = {};
    schannel.dwVersion = SCHANNEL_CRED_VERSION;
    schannel.grbitEnabledProtocols = kClientProtocols;
    schannel.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    TimeStamp expiry;
    SECURITY_STATUS status = g_sspi->AcquireCredentialsHandleA(
        nullptr, const_cast<char *>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &schannel,
        nullptr, nullptr, &t.cred, &expiry);
    if (status != SEC_E_OK)
        return status;
    t.s = g_raw.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (t.s == INVALID_SOCKET)
        return g_raw.WSAGetLastError();
    sockaddr_in remote = LoopbackAddress(port);
    memcpy(&remote.sin_addr, host->h_addr_list[0], sizeof(remote.sin_addr));
    u_long on = 1, off = 0;
    g_raw.ioctlsocket(t.s, FIONBIO, &on);
    if (g_raw.connect(t.s, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
        if (g_raw.WSAGetLastError() != WSAEWOULDBLOCK)
            return g_raw.WSAGetLastError();
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_SET(t.s, &writable);
        FD_ZERO(&failed);
        FD_SET(t.s, &failed);
        timeval tv = {kTimeoutSeconds, 0};
        if (g_raw.select(0, nullptr, &writable, &failed, &tv) != 1 || FD_ISSET(t.s, &failed))
            return WSAECONNREFUSED;
    }
    g_raw.ioctlsocket(t.s, FIONBIO, &off);
    status = RawHandshake(t);
    if (status == SEC_E_OK)
        status = RawCheckCertificate(t);
    if (status != SEC_E_OK)
        return status;
    t.record.resize(t.sizes.cbHeader + t.sizes.cbMaximumMessage + t.sizes.cbTrailer);
    return 0;
}

// Seals at most one record's worth of data and sends it; the plaintext bytes taken or -1.
int RawWrite(RawTls &t, const char *data, int length)
{
    DWORD count = static_cast<DWORD>(length) < t.sizes.cbMaximumMessage ? static_cast<DWORD>(length)
                                                                        : t.sizes.cbMaximumMessage;
    char *record = t.record.data();
    memcpy(record + t.sizes.cbHeader, data, count);
    SecBuffer buffers[4] = {
        {t.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
        {count, SECBUFFER_DATA, record + t.sizes.cbHeader},
        {t.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + t.sizes.cbHeader + count},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    if (g_sspi->EncryptMessage(&t.ctx, 0, &desc, 0) != SEC_E_OK ||
        !SelectReady(g_raw.select, t.s, true, kTimeoutSeconds) ||
        !SendAllRaw(t.s, record, buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer))
        return -1;
    return static_cast<int>(count);
}

// Plaintext from the next records: bytes read, 0 at the end, -1 on a failure.
int RawRead(RawTls &t, char *buf, int length)
{
    while (t.plain.empty()) {
        SECURITY_STATUS status = SEC_E_INCOMPLETE_MESSAGE;
        SecBuffer buffers[4] = {{t.held, SECBUFFER_DATA, t.input.data()},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        if (t.held > 0)
            status = g_sspi->DecryptMessage(&t.ctx, &desc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (t.held >= t.input.size() || !SelectReady(g_raw.select, t.s, false, kTimeoutSeconds))
                return -1;
            int got = g_raw.recv(t.s, t.input.data() + t.held,
                                 static_cast<int>(t.input.size() - t.held), 0);
            if (got <= 0)
                return got;
            t.held += static_cast<DWORD>(got);
            continue;
        }
        if (status != SEC_E_OK)
            return status == SEC_I_CONTEXT_EXPIRED ? 0 : -1;
        DWORD extra = 0;
        bool data = false;
        for (int i = 1; i < 4; i++) {
            if (buffers[i].BufferType == SECBUFFER_DATA) {
                t.plain.append(static_cast<char *>(buffers[i].pvBuffer), buffers[i].cbBuffer);
                data = true;
            } else if (buffers[i].BufferType == SECBUFFER_EXTRA) {
                extra = buffers[i].cbBuffer;
            }
        }
        memmove(t.input.data(), t.input.data() + t.held - extra, extra);
        t.held = extra;
        // Wine's provider reads the peer's close-notify as an empty record.
        if (!data || t.plain.empty())
            return 0;
    }
    int count =
        static_cast<int>(t.plain.size()) < length ? static_cast<int>(t.plain.size()) : length;
    memcpy(buf, t.plain.data(), count);
    t.plain.erase(0, count);
    return count;
}

// The close-notify, the orderly shut-down, the close, the handles freed.
void RawClose(RawTls &t)
{
    if (t.ctx.dwLower || t.ctx.dwUpper) {
        DWORD shutdown = SCHANNEL_SHUTDOWN;
        SecBuffer token = {sizeof(shutdown), SECBUFFER_TOKEN, &shutdown};
        SecBufferDesc tokenDesc = {SECBUFFER_VERSION, 1, &token};
        if (t.s != INVALID_SOCKET && t.sizes.cbMaximumMessage &&
            g_sspi->ApplyControlToken(&t.ctx, &tokenDesc) == SEC_E_OK) {
            SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &out};
            ULONG attributes = 0;
            TimeStamp expiry;
            SECURITY_STATUS status = g_sspi->InitializeSecurityContextA(
                &t.cred, &t.ctx, nullptr, kClientRequest, 0, SECURITY_NATIVE_DREP, nullptr, 0,
                &t.ctx, &outDesc, &attributes, &expiry);
            if (!FAILED(status))
                SendToken(t, out);
            else if (out.pvBuffer)
                g_sspi->FreeContextBuffer(out.pvBuffer);
        }
        g_sspi->DeleteSecurityContext(&t.ctx);
    }
    if (t.cred.dwLower || t.cred.dwUpper)
        g_sspi->FreeCredentialsHandle(&t.cred);
    if (t.s != INVALID_SOCKET) {
        g_raw.shutdown(t.s, SD_SEND);
        g_raw.closesocket(t.s);
    }
    t = RawTls();
}

// ---- Both paths -----------------------------------------------------------------------

enum Method { kLibrary, kRaw };
const char *const kMethodNames[] = {"a library", "b raw SSPI"};

struct Connection {
    Method m;
    SOCKET h = INVALID_SOCKET;
    RawTls raw;
    bool trusting = false; // the library checks the certificate instead of accepting any
    explicit Connection(Method method) : m(method) {}
};

// What made the last failure of each method, for the figures that could not be made.
long g_failure[2];

bool Open(Connection &c, unsigned short port)
{
    if (c.m == kLibrary) {
        SECURITYCREDENTIALSA credentials = {};
        credentials.dwSize = sizeof(credentials);
        credentials.dwOptions = CREDENTIAL_ACCEPT_ANY;
        c.h = InetConnectExA(g_host, port, INET_PROTOCOL_TCP, kTimeoutSeconds, INET_OPTION_SECURE,
                             0, 0, c.trusting ? nullptr : &credentials);
        if (c.h == INVALID_SOCKET)
            g_failure[kLibrary] = static_cast<long>(InetGetLastError());
        return c.h != INVALID_SOCKET;
    }
    long error = RawOpen(c.raw, port);
    if (error) {
        g_failure[kRaw] = error;
        RawClose(c.raw);
    }
    return error == 0;
}

int Write(Connection &c, const char *data, int length)
{
    return c.m == kLibrary ? InetWrite(c.h, data, length) : RawWrite(c.raw, data, length);
}

int Read(Connection &c, char *buf, int length)
{
    return c.m == kLibrary ? InetRead(c.h, buf, length) : RawRead(c.raw, buf, length);
}

void Close(Connection &c)
{
    if (c.m == kLibrary) {
        if (c.h != INVALID_SOCKET)
            InetDisconnect(c.h);
        c.h = INVALID_SOCKET;
    } else {
        RawClose(c.raw);
    }
}

// Writes until all length bytes are taken; the calls made, or -1.
long WriteAll(Connection &c, const char *data, int length)
{
    long calls = 0;
    while (length > 0) {
        int n = Write(c, data, length);
        if (n <= 0)
            return -1;
        data += n;
        length -= n;
        calls++;
    }
    return calls;
}

// Sends the count line, then total bytes in 64 KiB writes, and reads the peer's
// confirmation; false on any failure.
bool SendAndConfirm(Connection &c, long long total)
{
    static std::vector<char> buf(kChunk, 'x');
    char line[32];
    int n = snprintf(line, sizeof(line), "%lld\n", total);
    if (WriteAll(c, line, n) < 0)
        return false;
    for (long long sent = 0; sent < total; sent += kChunk) {
        int chunk = static_cast<int>(total - sent < kChunk ? total - sent : kChunk);
        if (WriteAll(c, buf.data(), chunk) < 0)
            return false;
    }
    char reply[32] = {};
    int got = 0;
    while (got < static_cast<int>(sizeof(reply)) - 1 && !strchr(reply, '\n')) {
        int r = Read(c, reply + got, static_cast<int>(sizeof(reply)) - 1 - got);
        if (r <= 0)
            return false;
        got += r;
    }
    return atoll(reply) == total;
}

// MiB/s of one bulk transfer after the handshake, or -1.
double Bulk(Method m, unsigned short port, long long total)
{
    Connection c(m);
    if (!Open(c, port))
        return -1;
    LARGE_INTEGER start = Now();
    bool ok = SendAndConfirm(c, total);
    double ms = ElapsedMs(start);
    Close(c);
    return ok && ms > 0 ? total / 1048576.0 / (ms / 1000) : -1;
}

// Handshakes per second over count connections, or -1. With trusting the library checks
// the certificate as a default client does (the raw loop always takes the verdict as it
// comes).
double Handshakes(Method m, unsigned short port, int count, bool trusting = false)
{
    LARGE_INTEGER start = Now();
    for (int i = 0; i < count; i++) {
        Connection c(m);
        c.trusting = trusting;
        if (!Open(c, port))
            return -1;
        Close(c);
    }
    double ms = ElapsedMs(start);
    return ms > 0 ? count * 1000.0 / ms : -1;
}

// Starts the TLS peer; its port, 0 on failure, and the folder of its certificates. The peer
// ends when control closes.
unsigned short StartPeer(SOCKET *control, std::string *folder = nullptr, const char *args = "")
{
    std::string line;
    *control = StartPythonPeer("tests/peers/tls_sink.py", args, &line);
    const char *at = strstr(line.c_str(), "tls=");
    const char *dir = strstr(line.c_str(), "dir=");
    if (folder && dir)
        *folder = std::string(dir + 4, strcspn(dir + 4, "\r\n"));
    return *control != INVALID_SOCKET && at ? static_cast<unsigned short>(atoi(at + 4)) : 0;
}

// Runs the tests' trust tool, beside this program, with the arguments; whether it succeeded.
// It puts the peer's CA into the user's Root store of the prefix (or takes it out), before
// this process builds its first chain: the platform reads the store once.
bool RunTrustTool(const std::string &arguments)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
    while (n > 0 && path[n - 1] != '\\')
        n--;
    std::string command = "\"" + std::string(path, n) + "corvnet_test_trust.exe\" " + arguments;
    STARTUPINFOA si = {sizeof(si)};
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return false;
    DWORD code = 1;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code == 0;
}

void PrintFigure(const char *name, const char *unit, const double best[2], double goal)
{
    printf("%-24s", name);
    for (int m = 0; m < 2; m++) {
        if (best[m] > 0)
            printf("  %s %9.1f %s", kMethodNames[m], best[m], unit);
        else
            printf("  %s failed (0x%08lX)", kMethodNames[m],
                   static_cast<unsigned long>(g_failure[m]));
    }
    if (best[0] > 0 && best[1] > 0)
        printf("\n%-24s  a/b %.3f (goal >= %.2f)\n", "", best[0] / best[1], goal);
    else
        printf("\n");
}

// The protocol and cipher the raw path negotiates with the peer.
void PrintNegotiated(unsigned short port)
{
    Connection c(kRaw);
    if (!Open(c, port))
        return;
    SecPkgContext_ConnectionInfo info = {};
    if (g_sspi->QueryContextAttributesA(&c.raw.ctx, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK)
        printf("negotiated: protocol 0x%lX, cipher 0x%X of %lu bits; records of %lu bytes "
               "(header %lu, trailer %lu); certificate verdict 0x%08lX, accepted\n",
               info.dwProtocol, info.aiCipher, info.dwCipherStrength, c.raw.sizes.cbMaximumMessage,
               c.raw.sizes.cbHeader, c.raw.sizes.cbTrailer, c.raw.certificateError);
    Close(c);
}

// The committed memory an idle secure connection costs, in KiB: count connections opened
// and kept after a warm-up one, the growth divided among them; -1 when one failed.
double MemoryPerConnection(Method m, unsigned short port, int count)
{
    {
        Connection warm(m);
        if (!Open(warm, port))
            return -1;
        Close(warm);
    }
    std::vector<Connection> open(count, Connection(m));
    SIZE_T before = CommittedPrivateBytes();
    bool all = true;
    for (Connection &c : open)
        all = Open(c, port) && all;
    SIZE_T after = CommittedPrivateBytes();
    for (Connection &c : open)
        Close(c);
    return all ? (after - before) / 1024.0 / count : -1;
}

// The provider's notification message for the library's handles, as the provider posts it.
const UINT kProviderNotice = 0x23FF;

// Microseconds one read notice of a secure event-driven handle costs (it finds nothing to
// read): while it is processed the thread's other handles are frozen. Best of 5 runs.
double NoticeMicroseconds(SOCKET h, HWND window, int count)
{
    double best = -1;
    for (int run = 0; run < 5; run++) {
        LARGE_INTEGER start = Now();
        for (int i = 0; i < count; i++)
            SendMessageA(window, kProviderNotice, h, MAKELPARAM(FD_READ, 0));
        double us = ElapsedMs(start) * 1000 / count;
        if (best < 0 || us < best)
            best = us;
    }
    return best;
}

// Microseconds the provider's own FIONREAD on the socket costs (the event's one provider
// call), best of 5 runs: what the open sockets cost the provider itself.
double ProviderMicroseconds(SOCKET h, int count)
{
    double best = -1;
    for (int run = 0; run < 5; run++) {
        LARGE_INTEGER start = Now();
        for (int i = 0; i < count; i++) {
            u_long available = 0;
            ioctlsocket(h, FIONREAD, &available);
        }
        double us = ElapsedMs(start) * 1000 / count;
        if (best < 0 || us < best)
            best = us;
    }
    return best;
}

// The cost of a secure handle's event with 1 and with 1 000 event-driven handles on the
// thread's window (the others plain handles connecting to a listener of this process: the
// freeze treats every event-driven handle of the thread alike). Prints both and the ratio.
void PrintEventCost(unsigned short port, bool quick)
{
    HWND window = CreateTestWindow("TlsBenchEvents", DefWindowProcA);
    const UINT kMessage = WM_USER + 7;
    Connection c(kLibrary);
    if (!window || !Open(c, port) || InetEnableEvents(c.h, window, kMessage) != 0) {
        printf("event of a secure handle: could not be set up (0x%08lX)\n", InetGetLastError());
        if (window)
            DestroyWindow(window);
        return;
    }
    PumpFor(100);
    const int count = quick ? 10000 : 20000;
    double one = NoticeMicroseconds(c.h, window, count);
    double providerOne = ProviderMicroseconds(c.h, count);
    SOCKET listener = InetListenExA(INET_ADDRESS_LOOPBACK, 0, 1000, 0);
    UINT listenPort = 0;
    InetGetLocalAddress(listener, nullptr, &listenPort);
    std::vector<SOCKET> others;
    for (int i = 0; i < 999 && listener != INVALID_SOCKET; i++) {
        SOCKET o =
            InetAsyncConnectA("127.0.0.1", listenPort, INET_PROTOCOL_TCP, 10, window, kMessage);
        if (o == INVALID_SOCKET)
            break;
        others.push_back(o);
    }
    PumpFor(300);
    double many = NoticeMicroseconds(c.h, window, count);
    double providerMany = ProviderMicroseconds(c.h, count);
    size_t handles = others.size() + 1;
    for (SOCKET o : others)
        InetDisconnect(o);
    InetDisconnect(listener);
    // The one handle again, alone: the better of both, so that a drift of the machine between
    // the two figures does not show as a cost of the handles.
    PumpFor(300);
    double again = NoticeMicroseconds(c.h, window, count);
    if (again > 0 && again < one)
        one = again;
    again = ProviderMicroseconds(c.h, count);
    if (again > 0 && again < providerOne)
        providerOne = again;
    printf("an event of a secure handle  %zu handles %.2f us  1 handle %.2f us  ratio %.3f (goal "
           "<= 1.05)\n",
           handles, many, one, one > 0 ? many / one : 0);
    printf("%28s the provider's own FIONREAD in it: %.2f us against %.2f us, %.3f\n", "",
           providerMany, providerOne, providerOne > 0 ? providerMany / providerOne : 0);
    Close(c);
    PumpFor(100);
    DestroyWindow(window);
}

// Secure exchanges per second over count connections of the library: connect, handshake, an
// empty request and its answer (the read that takes a TLS 1.3 server's ticket), close; or -1.
double Exchanges(unsigned short port, int count)
{
    LARGE_INTEGER start = Now();
    for (int i = 0; i < count; i++) {
        Connection c(kLibrary);
        bool ok = Open(c, port) && SendAndConfirm(c, 0);
        Close(c);
        if (!ok)
            return -1;
    }
    double ms = ElapsedMs(start);
    return ms > 0 ? count * 1000.0 / ms : -1;
}

// The library with corvtls's own client half (this process alone): full handshakes against a
// peer that issues no tickets, resumed ones against one that does (each connection an
// exchange, the same against both), and bulk against the raw loop over the platform's client.
int OwnClientPass(bool quick)
{
    std::string why;
    if (!ChooseCorvtlsForThisProcess(true, &why)) {
        printf("corvtls's client half: could not be chosen (%s)\n", why.c_str());
        return 1;
    }
    if (!LoadSecurityTable())
        return 1;
    SOCKET control, fullControl;
    unsigned short port = StartPeer(&control),
                   fullPort = StartPeer(&fullControl, nullptr, "--no-tickets");
    if (!port || !fullPort) {
        fprintf(stderr, "tls_bench: cannot start the TLS peers\n");
        return 1;
    }
    long long total = quick ? (32ll << 20) : (256ll << 20);
    int count = quick ? 50 : 300;
    double handshakes[2] = {0, 0}, bulk[2] = {0, 0};
    for (int round = 0; round < 3; round++) {
        double v = Exchanges(fullPort, count);
        if (v > handshakes[1])
            handshakes[1] = v;
        v = Exchanges(port, count);
        if (v > handshakes[0])
            handshakes[0] = v;
        for (int i = 0; i < 2; i++) {
            int m = round % 2 ? 1 - i : i;
            v = Bulk(static_cast<Method>(m), port, total);
            if (v > bulk[m])
                bulk[m] = v;
        }
    }
    printf("\nwith corvtls's own client half (TLS 1.3, %d exchanges, %lld MiB, best of 3):\n",
           count, total >> 20);
    printf("%-24s  resumed %9.1f /s  full %9.1f /s\n%-24s  resumed/full %.3f (goal >= 3.00)\n",
           "handshakes (/s)", handshakes[0], handshakes[1], "",
           handshakes[1] > 0 ? handshakes[0] / handshakes[1] : 0);
    PrintFigure("bulk (MiB/s)", "MiB/s", bulk, 0.90);
    closesocket(fullControl);
    closesocket(control);
    return 0;
}

int TimingPass(bool quick)
{
    if (!LoadSecurityTable()) {
        fprintf(stderr, "tls_bench: security.dll has no provider table\n");
        return 1;
    }
    SOCKET control;
    std::string folder;
    unsigned short port = StartPeer(&control, &folder);
    if (!port) {
        fprintf(stderr, "tls_bench: cannot start the TLS peer\n");
        return 1;
    }
    bool trusted = !folder.empty() && RunTrustTool("install " + folder);
    long long total = quick ? (32ll << 20) : (256ll << 20);
    int handshakes = quick ? 50 : 300;
    double bulk[2] = {0, 0}, rate[2] = {0, 0}, repeat[2] = {0, 0};
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 2; i++) {
            // The order alternates between rounds, so that neither method always goes first.
            int m = round % 2 ? 1 - i : i;
            double v = Bulk(static_cast<Method>(m), port, total);
            if (v > bulk[m])
                bulk[m] = v;
            g_host = "127.0.0.1";
            g_hostW = L"127.0.0.1";
            v = Handshakes(static_cast<Method>(m), port, handshakes);
            g_host = "localhost";
            g_hostW = L"localhost";
            if (v > rate[m])
                rate[m] = v;
            v = trusted ? Handshakes(static_cast<Method>(m), port, handshakes, true) : -1;
            if (v > repeat[m])
                repeat[m] = v;
        }
    }
    if (trusted)
        RunTrustTool("remove");
    printf("tls_bench: %lld MiB per bulk figure in 64 KiB writes, %d handshakes, best of 3 "
           "interleaved rounds\n",
           total >> 20, handshakes);
    PrintNegotiated(port);
    printf("\n");
    PrintFigure("bulk (MiB/s)", "MiB/s", bulk, 0.90);
    PrintFigure("handshakes, new host (/s)", "/s", rate, 1.0);
    if (trusted)
        PrintFigure("handshakes, trusted (/s)", "/s", repeat, 1.3);
    else
        printf("handshakes, trusted: the peer's CA could not be trusted (corvnet_test_trust)\n");
    const int kIdle = 40;
    double perHandle[2] = {MemoryPerConnection(kLibrary, port, kIdle),
                           MemoryPerConnection(kRaw, port, kIdle)};
    printf("memory per idle connection a library %.1f KiB  b raw SSPI %.1f KiB (%d open; goal: "
           "a <= 48 KiB)\n",
           perHandle[0], perHandle[1], kIdle);
    PrintEventCost(port, quick);
    closesocket(control);
    fflush(stdout);
    RunThisProgramWith(quick ? "--own-client-quick" : "--own-client", 180000);
    return 0;
}

// Prints the sockets-provider calls and the security-provider calls counted since the
// last reset, per operation.
void PrintCounts(TestProvider &provider, const char *method, const char *what, double ops)
{
    static const char *const entries[] = {
        "gethostbyname", "inet_addr",  "socket",   "ioctlsocket", "connect",
        "select",        "send",       "recv",     "getsockname", "getpeername",
        "setsockopt",    "getsockopt", "shutdown", "closesocket", "WSAAsyncSelect",
        "WSAIsBlocking", nullptr};
    std::string detail;
    long total = CountCalls(provider, entries, &detail, ops, 2);
    printf("  %-11s %s\n    sockets  %6.2f:%s\n", method, what, total / ops, detail.c_str());
    detail.clear();
    total = 0;
    for (int i = 0; i < kSspiEntries; i++) {
        total += g_sspiCalls[i];
        if (g_sspiCalls[i]) {
            char part[64];
            snprintf(part, sizeof(part), " %s %.2f", kSspiNames[i], g_sspiCalls[i] / ops);
            detail += part;
        }
    }
    printf("    security %6.2f:%s\n", total / ops, detail.c_str());
}

void ResetCounts(TestProvider &provider)
{
    provider.Reset();
    memset(g_sspiCalls, 0, sizeof(g_sspiCalls));
}

// Runs in a child process whose library uses the counting test provider.
int CountingPass()
{
    if (!LoadSecurityTable() || !CountSecurityCalls()) {
        printf("\nprovider calls: the security provider's table cannot be wrapped\n");
        return 0;
    }
    TestProvider provider;
    if (!StartCountingLibrary(provider))
        return 0;
    g_raw.socket = provider.Entry<SocketFn>("socket");
    g_raw.connect = provider.Entry<ConnectFn>("connect");
    g_raw.ioctlsocket = provider.Entry<IoctlFn>("ioctlsocket");
    g_raw.select = provider.Entry<SelectFn>("select");
    g_raw.send = provider.Entry<SendFn>("send");
    g_raw.recv = provider.Entry<RecvFn>("recv");
    g_raw.shutdown = provider.Entry<ShutdownFn>("shutdown");
    g_raw.closesocket = provider.Entry<CloseFn>("closesocket");
    g_raw.gethostbyname = provider.Entry<HostByNameFn>("gethostbyname");
    g_raw.WSAGetLastError = provider.Entry<LastErrorFn>("WSAGetLastError");
    RawStartup();
    SOCKET control;
    unsigned short port = StartPeer(&control);
    if (!port)
        return 1;
    const long long total = 16ll << 20;
    const int handshakes = 20;
    printf("\nprovider calls (sockets: counted by the test provider; security: by the "
           "provider's table, wrapped)\n");
    for (int m = 0; m < 2; m++) {
        // The transfer alone: the connection is made before the counts are reset.
        Connection c(static_cast<Method>(m));
        if (Open(c, port)) {
            ResetCounts(provider);
            if (SendAndConfirm(c, total))
                PrintCounts(provider, kMethodNames[m], "per MiB", static_cast<double>(total >> 20));
            else
                printf("  %-11s transfer failed\n", kMethodNames[m]);
        } else {
            printf("  %-11s connect failed (0x%08lX)\n", kMethodNames[m],
                   static_cast<unsigned long>(g_failure[m]));
        }
        Close(c);
        ResetCounts(provider);
        if (Handshakes(static_cast<Method>(m), port, handshakes) > 0)
            PrintCounts(provider, kMethodNames[m], "per handshake", handshakes);
        else
            printf("  %-11s handshakes failed (0x%08lX)\n", kMethodNames[m],
                   static_cast<unsigned long>(g_failure[m]));
    }
    closesocket(control);
    InetUninitialize();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strncmp(argv[1], "--own-client", 12) == 0) {
        RawStartup();
        if (!InetInitializeA(nullptr, nullptr))
            return 1;
        int rc = OwnClientPass(strcmp(argv[1], "--own-client-quick") == 0);
        InetUninitialize();
        return rc;
    }
    return BenchMain(argc, argv, TimingPass, CountingPass, 180000);
}
