// The server side of the secure channel, over the project's own security provider
// corvtls.dll (the platform's Schannel has no server side here), chosen through the
// "SecurityProvider" setting for the test's process alone: against `openssl s_client`, against the
// library's own client on another thread, STARTTLS-style on both ends of a plain connection, bad
// credentials, and a thousand python clients in turn with the server's memory measured.
#include "library_fixture.h"
#include "provider_settings.h"
#include "test_certificates.h"
#include <stdio.h>
#include <string>
#include <vector>

namespace {

struct SecureServer : ::testing::Test {
    TestCertificates *set = nullptr;
    SECURITYCREDENTIALSA pfx = {};
    std::string pfxPath;
    bool ownClient = false; // the process's clients run corvtls's client half

    void SetUp() override
    {
        ASSERT_NE(nullptr, set = TestCertificates::Get()) << TestCertificates::Error();
        ASSERT_TRUE(StartLibrary()) << std::hex << InetGetLastError();
        ASSERT_TRUE(LoadCorvtlsForThisProcess(ownClient));
        pfxPath = set->Path("localhost.pfx");
        pfx.dwSize = sizeof(pfx);
        pfx.dwOptions = CREDENTIAL_PFXFILE;
        pfx.lpszCertStore = const_cast<LPSTR>(pfxPath.c_str());
        pfx.lpszPassword = const_cast<LPSTR>(TestCertificates::kPfxPassword);
        pfx.lpszCertName = const_cast<LPSTR>("localhost");
    }
    void TearDown() override { StopLibrary(); }
};

// Sends all of text through the library (bounded in calls).
bool WriteAll(SOCKET h, const std::string &text)
{
    size_t sent = 0;
    for (int calls = 0; sent < text.size() && calls < 100000; calls++) {
        INT r = InetWrite(h, text.data() + sent, static_cast<INT>(text.size() - sent));
        if (r <= 0)
            return false;
        sent += static_cast<size_t>(r);
    }
    return sent == text.size();
}

// Reads until the peer ends (0) or a read fails; nap ms between reads makes a slow reader.
std::string ReadToEnd(SOCKET h, DWORD nap = 0, size_t limit = 64 << 20)
{
    std::string got;
    char buf[16384];
    for (int calls = 0; got.size() < limit && calls < 200000; calls++) {
        INT r = InetRead(h, buf, sizeof(buf));
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
        if (nap)
            Sleep(nap);
    }
    return got;
}

// The Unix path of a file Wine shows on its Z: drive.
std::string UnixPathOf(const std::string &windowsPath)
{
    std::string path =
        windowsPath.size() > 2 && windowsPath[1] == ':' ? windowsPath.substr(2) : windowsPath;
    for (char &c : path)
        if (c == '\\')
            c = '/';
    return path;
}

unsigned short PortOf(SOCKET listener)
{
    sockaddr_in a = {};
    int length = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
}

// Bytes that show a reordering or a loss: each position's value depends on where it is.
std::string Pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// Starts `openssl s_client` (given extraArgs) against 127.0.0.1:port with the set's CA, its
// input what the shell commands in input print, its output going to a file of its own; the
// Windows path of that file, "" when it could not start.
std::string StartSClient(TestCertificates *set, unsigned short port, const char *input,
                         const char *extraArgs)
{
    static int runs = 0;
    char output[96];
    snprintf(output, sizeof(output), "/tmp/corvnet-s_client-%lu-%d.txt", GetCurrentProcessId(),
             ++runs);
    char command[1024];
    snprintf(command, sizeof(command),
             "/bin/sh -c \"(%s) | timeout 15 openssl s_client -connect 127.0.0.1:%u "
             "-servername localhost -CAfile '%s' -verify_return_error %s > %s 2>&1\"",
             input, port, UnixPathOf(set->Path("ca.pem")).c_str(), extraArgs, output);
    if (!StartUnixProgram(command))
        return "";
    std::string windowsOutput = std::string("Z:") + output;
    for (char &c : windowsOutput)
        if (c == '/')
            c = '\\';
    return windowsOutput;
}

// What s_client wrote to its file, once it holds until or 10 s have passed; the file is
// removed when it does.
std::string SClientOutput(const std::string &windowsPath, const char *until)
{
    std::string got;
    for (int i = 0; i < 100 && got.find(until) == std::string::npos; i++) {
        Sleep(100);
        FILE *f = fopen(windowsPath.c_str(), "rb");
        got.clear();
        if (f) {
            char buf[16384];
            size_t r = fread(buf, 1, sizeof(buf), f);
            got.assign(buf, r);
            fclose(f);
        }
    }
    if (got.find(until) != std::string::npos)
        DeleteFileA(windowsPath.c_str());
    return got;
}

TEST_F(SecureServer, AnswersOpensslClientWithThePfxCertificate)
{
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    std::string output =
        StartSClient(set, PortOf(listener), "echo hello from s_client; sleep 3", "-quiet");
    ASSERT_FALSE(output.empty());
    SOCKET h = InetAcceptExA(listener, 10, INET_OPTION_SECURE, &pfx);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    char line[128];
    INT n = sizeof(line);
    ASSERT_TRUE(InetReadLineA(h, line, &n)) << std::hex << InetGetLastError();
    EXPECT_STREQ("hello from s_client", line);
    EXPECT_TRUE(InetWriteLineA(h, "hello from corvnet", nullptr));
    EXPECT_EQ(0, InetDisconnect(h));
    // s_client prints what it got and exits when its input ends.
    std::string got = SClientOutput(output, "hello from corvnet");
    EXPECT_NE(std::string::npos, got.find("hello from corvnet")) << got;
    InetDisconnect(listener);
}

// Server credentials with CREDENTIAL_CLIENT_CERTIFICATE ask every client for a certificate:
// openssl s_client presenting the set's client certificate is served, over TLS 1.3 and 1.2,
// and the server reads that certificate in the security information; a client without one,
// or with one whose root nobody trusts, is refused in the handshake, and both ends say so.
TEST_F(SecureServer, AsksForAClientCertificateAndTakesOnlyATrustedOne)
{
    SECURITYCREDENTIALSA mutual = pfx;
    mutual.dwOptions |= CREDENTIAL_CLIENT_CERTIFICATE;
    std::string key = UnixPathOf(set->Path("leaf.key"));
    std::string client = "-cert '" + UnixPathOf(set->Path("client.pem")) + "' -key '" + key + "'";
    std::string stranger =
        "-cert '" + UnixPathOf(set->Path("selfsigned.pem")) + "' -key '" + key + "'";
    struct {
        const char *what;
        std::string args;
        bool served;
    } cases[] = {
        {"the client certificate over TLS 1.3", client + " -tls1_3", true},
        {"the client certificate over TLS 1.2", client + " -tls1_2", true},
        {"no certificate", "-tls1_2", false},
        {"a certificate nobody trusts", stranger + " -tls1_2", false},
    };
    for (auto &c : cases) {
        SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
        ASSERT_NE(INVALID_SOCKET, listener);
        std::string output = StartSClient(set, PortOf(listener), "echo hello; sleep 3",
                                          ("-quiet " + c.args).c_str());
        ASSERT_FALSE(output.empty()) << c.what;
        SOCKET h = InetAcceptExA(listener, 10, INET_OPTION_SECURE, &mutual);
        DWORD error = InetGetLastError();
        if (c.served) {
            ASSERT_NE(INVALID_SOCKET, h) << c.what << std::hex << " " << error;
            char line[128];
            INT n = sizeof(line);
            EXPECT_TRUE(InetReadLineA(h, line, &n)) << c.what;
            EXPECT_STREQ("hello", line) << c.what;
            SECURITYINFOA info = {};
            info.dwSize = sizeof(info);
            ASSERT_TRUE(InetGetSecurityInformationA(h, &info)) << c.what;
            EXPECT_STREQ("CN=corvnet test client, O=corvnet tests", info.lpszCertSubject) << c.what;
            EXPECT_TRUE(InetWriteLineA(h, "served", nullptr));
            EXPECT_EQ(0, InetDisconnect(h));
            std::string got = SClientOutput(output, "served");
            EXPECT_NE(std::string::npos, got.find("served")) << c.what << ": " << got;
        } else {
            // TLS 1.3 would send the client's certificate after the server's Finished, so
            // the refusals are made over TLS 1.2, where they end the handshake itself.
            EXPECT_EQ(INVALID_SOCKET, h) << c.what;
            EXPECT_EQ(LN_ERROR_SECURITY_CONTEXT, error) << c.what << std::hex << " " << error;
            std::string got = SClientOutput(output, "alert");
            EXPECT_NE(std::string::npos, got.find("alert")) << c.what << ": " << got;
            if (h != INVALID_SOCKET)
                InetDisconnect(h);
        }
        InetDisconnect(listener);
    }
}

// Accepts count secure connections on the listener, each read from for up to 2 s (over TLS
// 1.3 the ticket follows the handshake, and the client must take it before it goes) and
// closed; how many were accepted.
int AcceptAndClose(SOCKET listener, const SECURITYCREDENTIALSA *credentials, int count)
{
    int accepted = 0;
    for (; accepted < count; accepted++) {
        SOCKET h = InetAcceptExA(listener, 10, INET_OPTION_SECURE,
                                 const_cast<LPSECURITYCREDENTIALSA>(credentials));
        if (h == INVALID_SOCKET)
            break;
        char buf[16];
        InetSetTimeout(h, 2);
        InetRead(h, buf, sizeof(buf));
        InetDisconnect(h);
    }
    return accepted;
}

size_t CountOf(const std::string &text, const char *what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// ALPN on the server: the protocols set on the listener are what its accepted handles take,
// in the server's order of preference; openssl s_client offering h2 and http/1.1 is told the
// first the server names, and the server reads the same; a client offering none of them
// is refused by the handshake's alert, one offering nothing gets nothing.
TEST_F(SecureServer, AcceptsTheApplicationProtocolsItsListenerNames)
{
    struct {
        const char *serverList, *clientArgs, *agreed; // agreed null: refused
    } cases[] = {
        {"http/1.1,h2", "-alpn h2,http/1.1", "http/1.1"},
        {"h2", "-alpn h2,http/1.1", "h2"},
        {"x-corvnet", "-alpn h2,http/1.1", nullptr},
        {"h2", "", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.serverList) + " / " + c.clientArgs);
        SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
        ASSERT_NE(INVALID_SOCKET, listener);
        ASSERT_EQ(0, InetSetApplicationProtocolsA(listener, c.serverList));
        std::string output = StartSClient(set, PortOf(listener), "echo hello; sleep 3",
                                          (std::string("-quiet ") + c.clientArgs).c_str());
        ASSERT_FALSE(output.empty());
        SOCKET h = InetAcceptExA(listener, 10, INET_OPTION_SECURE, &pfx);
        if (!c.agreed) {
            EXPECT_EQ(INVALID_SOCKET, h);
            EXPECT_EQ(LN_ERROR_SECURITY_CONTEXT, InetGetLastError());
            std::string got = SClientOutput(output, "alert");
            EXPECT_NE(std::string::npos, got.find("no application protocol")) << got;
        } else {
            ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
            char agreed[32] = {};
            EXPECT_EQ(static_cast<int>(strlen(c.agreed)),
                      InetGetApplicationProtocolA(h, agreed, sizeof(agreed)));
            EXPECT_STREQ(c.agreed, agreed);
            char line[64];
            INT n = sizeof(line);
            EXPECT_TRUE(InetReadLineA(h, line, &n));
            EXPECT_TRUE(InetWriteLineA(h, "served", nullptr));
            EXPECT_EQ(0, InetDisconnect(h));
            std::string got = SClientOutput(output, "served");
            EXPECT_NE(std::string::npos, got.find("served")) << got;
        }
        InetDisconnect(listener);
    }
}

// The server issues session tickets, and the handles of one configuration share their
// credentials and with them the tickets' keys: openssl s_client -reconnect (a full handshake,
// then five more with the session it was given) resumes every time over TLS 1.2; over TLS 1.3
// (where s_client -reconnect leaves before the ticket comes) a second s_client resumes the
// session the first one stored.
TEST_F(SecureServer, AClientComingBackResumesItsSession)
{
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    std::string output = StartSClient(set, PortOf(listener), "sleep 4", "-reconnect -tls1_2");
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(6, AcceptAndClose(listener, &pfx, 6)) << std::hex << InetGetLastError();
    std::string got = SClientOutput(output, "closed");
    EXPECT_EQ(5u, CountOf(got, "Reused, TLSv1.2")) << got.substr(0, 2000);

    char session[96];
    snprintf(session, sizeof(session), "/tmp/corvnet-session-%lu.pem", GetCurrentProcessId());
    for (const char *step : {"-sess_out", "-sess_in"}) {
        output = StartSClient(set, PortOf(listener), "sleep 1",
                              (std::string("-tls1_3 ") + step + " " + session).c_str());
        ASSERT_FALSE(output.empty()) << step;
        EXPECT_EQ(1, AcceptAndClose(listener, &pfx, 1)) << step;
        // The first stores its session once the ticket has come; the second resumes it.
        BOOL first = strcmp(step, "-sess_in") != 0;
        got = SClientOutput(output, first ? "New Session Ticket arrived" : "Reused, TLSv1.3");
        EXPECT_EQ(1u, CountOf(got, first ? "New, TLSv1.3" : "Reused, TLSv1.3"))
            << step << ": " << got.substr(0, 2000);
    }
    DeleteFileA((std::string("Z:") + session).c_str());
    InetDisconnect(listener);
}

// A client that asks to renegotiate (s_client's R command over TLS 1.2) is refused with the
// no_renegotiation warning, in sequence: the client sees the refusal, not a damaged record
// (before, the warning was dropped and the next record failed the client's integrity check).
TEST_F(SecureServer, RefusesAClientsRenegotiationCleanly)
{
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    std::string output =
        StartSClient(set, PortOf(listener),
                     "echo before; sleep 1; echo R; sleep 2; echo after; sleep 2", "-tls1_2");
    ASSERT_FALSE(output.empty());
    SOCKET h = InetAcceptExA(listener, 10, INET_OPTION_SECURE, &pfx);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    // Lines back as they come, until the client goes.
    for (int lines = 0; lines < 10; lines++) {
        char line[128];
        INT n = sizeof(line);
        if (!InetReadLineA(h, line, &n))
            break;
        if (!InetWriteLineA(h, (std::string("echo ") + line).c_str(), nullptr))
            break;
    }
    InetDisconnect(h);
    // OpenSSL takes the refusal as the end of the connection.
    std::string got = SClientOutput(output, "no renegotiation");
    EXPECT_NE(std::string::npos, got.find("echo before")) << got;
    EXPECT_NE(std::string::npos, got.find("RENEGOTIATING")) << got;
    EXPECT_EQ(std::string::npos, got.find("bad record mac")) << got;
    EXPECT_EQ(std::string::npos, got.find("decryption failed")) << got;
    EXPECT_NE(std::string::npos, got.find("no renegotiation")) << got;
    InetDisconnect(listener);
}

TEST_F(SecureServer, ServesTheLibrarysOwnClient)
{
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    struct Client {
        unsigned short port;
        std::string sent, got;
        DWORD error = 0;
        static DWORD WINAPI Run(LPVOID p)
        {
            Client *c = static_cast<Client *>(p);
            InetInitializeA(nullptr, nullptr);
            SOCKET h = InetConnectExA("localhost", c->port, INET_PROTOCOL_TCP, 20,
                                      INET_OPTION_SECURE, 0, 0, nullptr);
            if (h == INVALID_SOCKET) {
                c->error = InetGetLastError();
            } else {
                if (!WriteAll(h, c->sent))
                    c->error = InetGetLastError();
                InetShutdown(h, INET_SHUTDOWN_WRITE);
                c->got = ReadToEnd(h);
                InetDisconnect(h);
            }
            InetUninitialize();
            return 0;
        }
    } client;
    client.port = PortOf(listener);
    client.sent = Pattern(1536 * 1024, 1);
    HANDLE thread = CreateThread(nullptr, 0, Client::Run, &client, 0, nullptr);

    SOCKET h = InetAcceptExA(listener, 20, INET_OPTION_SECURE, &pfx);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    // What the server side reports: the protocol and its exact version as the client side
    // does, the suite of the platform's client (ECDHE-RSA-AES256-GCM-SHA384), a valid verdict
    // (no client certificate is checked) and no peer texts.
    SECURITYINFOEXA info = {};
    info.dwSize = sizeof(info);
    ASSERT_TRUE(InetGetSecurityInformationA(h, reinterpret_cast<LPSECURITYINFOA>(&info)))
        << std::hex << InetGetLastError();
    EXPECT_EQ(static_cast<DWORD>(SECURITY_PROTOCOL_TLS1), info.dwProtocol);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_PROTOCOL_TLS1_2), info.dwProtocolVersion);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_CIPHER_AES_GCM), info.dwCipher);
    EXPECT_EQ(256u, info.dwCipherStrength);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_HASH_SHA384), info.dwHash);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_KEYEX_ECDHE), info.dwKeyExchange);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_VALID), info.dwCertStatus);
    EXPECT_EQ(nullptr, info.lpszCertSubject);
    EXPECT_EQ(nullptr, info.lpszCertIssuer);
    std::string got = ReadToEnd(h, 1);
    std::string answer = Pattern(1536 * 1024, 2);
    EXPECT_TRUE(WriteAll(h, answer)) << std::hex << InetGetLastError();
    EXPECT_EQ(0, InetDisconnect(h));
    WaitForSingleObject(thread, 60000);
    CloseHandle(thread);
    EXPECT_EQ(0u, client.error) << std::hex << client.error;
    EXPECT_TRUE(got == client.sent) << "server got " << got.size() << " bytes";
    EXPECT_TRUE(client.got == answer) << "client got " << client.got.size() << " bytes";
    InetDisconnect(listener);
}

// Both ends corvtls's: the library's client on another thread, with corvtls's client half,
// against the library's server. Over TLS 1.3 each connection agrees on the protocol the
// listener prefers of those the client offers, carries data both ways and ends with both
// close-notify alerts; the connections after the first resume (the client reads the server's
// ticket with its first read).
struct SecureServerOwnClient : SecureServer {
    SecureServerOwnClient() { ownClient = true; }
};

TEST_F(SecureServerOwnClient, ServesTheLibrarysOwnClientOverTls13WithAlpn)
{
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    ASSERT_EQ(0, InetSetApplicationProtocolsA(listener, "h2,http/1.1"));
    struct Client {
        unsigned short port;
        std::string agreed, got;
        DWORD version = 0, error = 0;
        static DWORD WINAPI Run(LPVOID p)
        {
            Client *c = static_cast<Client *>(p);
            InetInitializeA(nullptr, nullptr);
            SOCKET h =
                InetConnectExA("localhost", c->port, INET_PROTOCOL_TCP, 20, 0, 0, 0, nullptr);
            char agreed[32] = {};
            SECURITYINFOEXA info = {};
            info.dwSize = sizeof(info);
            if (h == INVALID_SOCKET || InetSetApplicationProtocolsA(h, "x-other, http/1.1, h2") ||
                InetEnableSecurityA(h, 0, nullptr) ||
                InetGetApplicationProtocolA(h, agreed, sizeof(agreed)) < 0 ||
                !InetGetSecurityInformationA(h, reinterpret_cast<LPSECURITYINFOA>(&info)) ||
                !InetWriteLineA(h, "hello from the client", nullptr)) {
                c->error = InetGetLastError();
            } else {
                c->agreed = agreed;
                c->version = info.dwProtocolVersion;
                c->got = ReadToEnd(h);
            }
            if (h != INVALID_SOCKET)
                InetDisconnect(h);
            InetUninitialize();
            return 0;
        }
    };
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Client client;
        client.port = PortOf(listener);
        HANDLE thread = CreateThread(nullptr, 0, Client::Run, &client, 0, nullptr);
        SOCKET h = InetAcceptExA(listener, 20, INET_OPTION_SECURE, &pfx);
        ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        char agreed[32] = {};
        EXPECT_EQ(2, InetGetApplicationProtocolA(h, agreed, sizeof(agreed)));
        EXPECT_STREQ("h2", agreed);
        SECURITYINFOEXA info = {};
        info.dwSize = sizeof(info);
        ASSERT_TRUE(InetGetSecurityInformationA(h, reinterpret_cast<LPSECURITYINFOA>(&info)));
        EXPECT_EQ(static_cast<DWORD>(SECURITY_PROTOCOL_TLS1_3), info.dwProtocolVersion);
        char line[64];
        INT n = sizeof(line);
        EXPECT_TRUE(InetReadLineA(h, line, &n)) << std::hex << InetGetLastError();
        EXPECT_STREQ("hello from the client", line);
        std::string answer = Pattern(256 * 1024, round);
        EXPECT_TRUE(WriteAll(h, answer)) << std::hex << InetGetLastError();
        EXPECT_EQ(0, InetDisconnect(h));
        WaitForSingleObject(thread, 60000);
        CloseHandle(thread);
        EXPECT_EQ(0u, client.error) << std::hex << client.error;
        EXPECT_EQ("h2", client.agreed);
        EXPECT_EQ(static_cast<DWORD>(SECURITY_PROTOCOL_TLS1_3), client.version);
        EXPECT_TRUE(client.got == answer) << "client got " << client.got.size() << " bytes";
    }
    InetDisconnect(listener);
}

// A plain conversation that turns secure on both ends, as STARTTLS does.
TEST_F(SecureServer, EnablesSecurityOnBothEndsOfAPlainConnection)
{
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    struct Client {
        unsigned short port;
        std::string reply;
        INT enabled = INET_ERROR;
        DWORD error = 0;
        static DWORD WINAPI Run(LPVOID p)
        {
            Client *c = static_cast<Client *>(p);
            InetInitializeA(nullptr, nullptr);
            SOCKET h = InetConnectA("localhost", c->port, INET_PROTOCOL_TCP, 20);
            char line[64];
            INT n = sizeof(line);
            if (h != INVALID_SOCKET && InetWriteLineA(h, "STARTTLS", nullptr) &&
                InetReadLineA(h, line, &n)) {
                c->enabled = InetEnableSecurityA(h, 0, nullptr);
                c->error = InetGetLastError();
                n = sizeof(line);
                if (c->enabled == 0 && InetWriteLineA(h, "secret", nullptr) &&
                    InetReadLineA(h, line, &n))
                    c->reply = line;
            }
            InetDisconnect(h);
            InetUninitialize();
            return 0;
        }
    } client;
    client.port = PortOf(listener);
    HANDLE thread = CreateThread(nullptr, 0, Client::Run, &client, 0, nullptr);
    SOCKET h = InetAccept(listener, 20);
    ASSERT_NE(INVALID_SOCKET, h);
    char line[64];
    INT n = sizeof(line);
    ASSERT_TRUE(InetReadLineA(h, line, &n));
    EXPECT_STREQ("STARTTLS", line);
    ASSERT_TRUE(InetWriteLineA(h, "go ahead", nullptr));
    EXPECT_EQ(0, InetEnableSecurityA(h, 0, &pfx)) << std::hex << InetGetLastError();
    n = sizeof(line);
    ASSERT_TRUE(InetReadLineA(h, line, &n)) << std::hex << InetGetLastError();
    EXPECT_STREQ("secret", line);
    EXPECT_TRUE(InetWriteLineA(h, "received", nullptr));
    WaitForSingleObject(thread, 30000);
    CloseHandle(thread);
    EXPECT_EQ(0, client.enabled) << std::hex << client.error;
    EXPECT_EQ("received", client.reply);
    InetDisconnect(h);
    InetDisconnect(listener);
}

// Credentials that cannot serve fail the secure accept with their error and leave no handle;
// the caller's connection is closed.
TEST_F(SecureServer, BadCredentialsFailTheAcceptCleanly)
{
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    std::string missing = set->Path("no-such.pfx");
    struct Case {
        const char *what;
        DWORD options;
        const char *store, *password, *name;
        DWORD error;
    } cases[] = {
        {"no certificate named", 0, nullptr, nullptr, nullptr, LN_ERROR_SECURITY_CREDENTIALS},
        {"no such system store", CREDENTIAL_USERSTORE, "NO SUCH STORE", nullptr, "localhost",
         LN_ERROR_SECURITY_CREDENTIALS},
        {"wrong PFX password", CREDENTIAL_PFXFILE, pfxPath.c_str(), "wrong", "localhost",
         LN_ERROR_SECURITY_CREDENTIALS},
        {"missing PFX file", CREDENTIAL_PFXFILE, missing.c_str(), "corvnet", "localhost",
         LN_ERROR_FILE_NOT_FOUND},
        {"no PFX file name", CREDENTIAL_PFXFILE, "", "corvnet", "localhost",
         LN_ERROR_INVALID_FILE_NAME},
    };
    for (const Case &c : cases) {
        RawStartup();
        SOCKET raw = RawConnect(PortOf(listener));
        ASSERT_NE(INVALID_SOCKET, raw) << c.what;
        SECURITYCREDENTIALSA credentials = {};
        credentials.dwSize = sizeof(credentials);
        credentials.dwOptions = c.options;
        credentials.lpszCertStore = const_cast<LPSTR>(c.store);
        credentials.lpszPassword = const_cast<LPSTR>(c.password);
        credentials.lpszCertName = const_cast<LPSTR>(c.name);
        InetSetLastError(0);
        EXPECT_EQ(INVALID_SOCKET, InetAcceptExA(listener, 10, INET_OPTION_SECURE, &credentials))
            << c.what;
        EXPECT_EQ(c.error, InetGetLastError()) << c.what;
        char byte;
        EXPECT_EQ(0, RawRecvAll(raw, &byte, 1, 5000)) << c.what << ": the connection is closed";
        closesocket(raw);
    }
    InetDisconnect(listener);
}

// Credentials from a system store: the PFX's certificate and key put into a store of the
// current user's for the test, found there by its subject.
TEST_F(SecureServer, ServesWithACertificateFromTheUsersStore)
{
    std::vector<BYTE> bytes = set->Read("localhost.pfx");
    ASSERT_FALSE(bytes.empty());
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>(bytes.size()), bytes.data()};
    HCERTSTORE imported = PFXImportCertStore(&blob, L"corvnet", CRYPT_USER_KEYSET);
    ASSERT_NE(nullptr, imported);
    PCCERT_CONTEXT certificate = CertFindCertificateInStore(
        imported, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A, "localhost", nullptr);
    ASSERT_NE(nullptr, certificate);
    // A system store of this process's own, so that nothing other runs left in a shared one
    // can be found first; it goes again at the end. Another opening of the store sees the
    // certificate once this one is closed.
    char storeName[64];
    wsprintfA(storeName, "corvnet test store %lu", GetCurrentProcessId());
    wchar_t storeNameW[64];
    MultiByteToWideChar(CP_ACP, 0, storeName, -1, storeNameW, 64);
    HCERTSTORE mine =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, storeNameW);
    ASSERT_NE(nullptr, mine);
    ASSERT_TRUE(CertAddCertificateContextToStore(mine, certificate, CERT_STORE_ADD_REPLACE_EXISTING,
                                                 nullptr));
    CertCloseStore(mine, 0);

    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    struct Client {
        unsigned short port;
        std::string reply;
        DWORD error = 0;
        static DWORD WINAPI Run(LPVOID p)
        {
            Client *c = static_cast<Client *>(p);
            InetInitializeA(nullptr, nullptr);
            SOCKET h = InetConnectExA("localhost", c->port, INET_PROTOCOL_TCP, 20,
                                      INET_OPTION_SECURE, 0, 0, nullptr);
            char line[64];
            INT n = sizeof(line);
            if (h == INVALID_SOCKET)
                c->error = InetGetLastError();
            else if (InetWriteLineA(h, "from the store?", nullptr) && InetReadLineA(h, line, &n))
                c->reply = line;
            InetDisconnect(h);
            InetUninitialize();
            return 0;
        }
    } client;
    client.port = PortOf(listener);
    HANDLE thread = CreateThread(nullptr, 0, Client::Run, &client, 0, nullptr);
    SECURITYCREDENTIALSA store = {};
    store.dwSize = sizeof(store);
    store.dwOptions = CREDENTIAL_USERSTORE;
    store.lpszCertStore = storeName;
    store.lpszCertName = const_cast<LPSTR>("localhost");
    SOCKET h = InetAcceptExA(listener, 20, INET_OPTION_SECURE, &store);
    EXPECT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    char line[64];
    INT n = sizeof(line);
    if (h != INVALID_SOCKET && InetReadLineA(h, line, &n))
        InetWriteLineA(h, "yes", nullptr);
    WaitForSingleObject(thread, 30000);
    CloseHandle(thread);
    EXPECT_EQ(0u, client.error) << std::hex << client.error;
    EXPECT_EQ("yes", client.reply);
    InetDisconnect(h);
    InetDisconnect(listener);

    CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_DELETE_FLAG, storeNameW);
    CertFreeCertificateContext(certificate);
    CertCloseStore(imported, 0);
}

// A damaged record, either way: the reader reports the decryption error, no crash, and the
// handle can still be released.
TEST_F(SecureServer, ADamagedRecordIsADecryptionError)
{
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    struct Client {
        unsigned short port;
        INT read = 0;
        DWORD error = 0;
        HANDLE secured = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE damaged = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        static DWORD WINAPI Run(LPVOID p)
        {
            Client *c = static_cast<Client *>(p);
            InetInitializeA(nullptr, nullptr);
            SOCKET h = InetConnectExA("localhost", c->port, INET_PROTOCOL_TCP, 20,
                                      INET_OPTION_SECURE, 0, 0, nullptr);
            SetEvent(c->secured);
            if (h != INVALID_SOCKET) {
                WaitForSingleObject(c->damaged, 20000);
                char buf[64];
                c->read = InetRead(h, buf, sizeof(buf));
                c->error = InetGetLastError();
                // The other way: an application-data record of noise, behind the channel's back.
                const char noise[] = "\x17\x03\x03\x00\x10 sixteen bytes!!";
                send(h, noise, sizeof(noise) - 1, 0);
                Sleep(500);
                InetAbortConnection(h);
            }
            InetUninitialize();
            return 0;
        }
    } client;
    client.port = PortOf(listener);
    HANDLE thread = CreateThread(nullptr, 0, Client::Run, &client, 0, nullptr);
    SOCKET h = InetAcceptExA(listener, 20, INET_OPTION_SECURE, &pfx);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    WaitForSingleObject(client.secured, 20000);
    const char noise[] = "\x17\x03\x03\x00\x10 sixteen bytes!!";
    ASSERT_EQ(static_cast<int>(sizeof(noise) - 1), send(h, noise, sizeof(noise) - 1, 0));
    SetEvent(client.damaged);
    char buf[64];
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
    EXPECT_EQ(LN_ERROR_SECURITY_DECRYPTION, InetGetLastError());
    WaitForSingleObject(thread, 30000);
    CloseHandle(thread);
    EXPECT_EQ(INET_ERROR, client.read);
    EXPECT_EQ(LN_ERROR_SECURITY_DECRYPTION, client.error) << std::hex << client.error;
    EXPECT_EQ(0, InetAbortConnection(h));
    InetDisconnect(listener);
}

// The ends of event-driven handshakes, as their INET_EVENT_SECURE callbacks deliver them.
struct HandshakeEnds {
    static constexpr int kMost = 4;
    SOCKET handles[kMost] = {};
    DWORD errors[kMost] = {};
    bool ended[kMost] = {};
    static VOID CALLBACK Ended(SOCKET h, UINT nEventId, DWORD dwError, DWORD dwParam)
    {
        auto *self = reinterpret_cast<HandshakeEnds *>(static_cast<UINT_PTR>(dwParam));
        for (int i = 0; i < kMost; i++)
            if (self->handles[i] == h && nEventId == INET_EVENT_SECURE) {
                self->ended[i] = true;
                self->errors[i] = dwError;
            }
    }
    // Accepts the next caller with a handshake by events, as handle i, its end heard here.
    SOCKET Accept(SOCKET listener, UINT nTimeout, SECURITYCREDENTIALSA *pfx, int i)
    {
        SOCKET h = InetAcceptExA(listener, nTimeout,
                                 INET_OPTION_SECURE | INET_OPTION_EVENT_HANDSHAKE, pfx);
        handles[i] = h;
        if (h != INVALID_SOCKET)
            EXPECT_EQ(0, InetRegisterEvent(h, INET_EVENT_SECURE, Ended,
                                           static_cast<DWORD>(reinterpret_cast<UINT_PTR>(this))));
        return h;
    }
};

// A caller that sends nothing, and one that sends half a hello, hold only their own handles:
// the accept returns at once, and a real client accepted after them completes its handshake
// and its exchange while they wait; their ends come later (a timeout, and the caller gone),
// each with its error, which the handle then keeps.
TEST_F(SecureServer, HandshakesByEventsLetStalledCallersHoldNobody)
{
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    HandshakeEnds ends;
    SOCKET silent = RawConnect(PortOf(listener));
    SOCKET half = RawConnect(PortOf(listener));
    ASSERT_NE(INVALID_SOCKET, silent);
    ASSERT_NE(INVALID_SOCKET, half);
    // The start of a hello: a handshake record header and a few bytes of it.
    const char hello[] = "\x16\x03\x01\x01\x00\x01\x00\x00\xfc\x03\x03";
    ASSERT_EQ(static_cast<int>(sizeof(hello) - 1), send(half, hello, sizeof(hello) - 1, 0));
    DWORD started = GetTickCount();
    SOCKET h0 = ends.Accept(listener, 2, &pfx, 0);
    SOCKET h1 = ends.Accept(listener, 30, &pfx, 1);
    ASSERT_NE(INVALID_SOCKET, h0) << std::hex << InetGetLastError();
    ASSERT_NE(INVALID_SOCKET, h1) << std::hex << InetGetLastError();
    EXPECT_LT(GetTickCount() - started, 2000u) << "the accepts waited for the handshakes";
    char c;
    EXPECT_EQ(INET_ERROR, InetRead(h1, &c, 1));
    EXPECT_EQ(LN_ERROR_OPERATION_WOULD_BLOCK, InetGetLastError());

    std::string output =
        StartSClient(set, PortOf(listener), "echo hello from s_client; sleep 3", "-quiet");
    ASSERT_FALSE(output.empty());
    SOCKET h2 = ends.Accept(listener, 30, &pfx, 2);
    ASSERT_NE(INVALID_SOCKET, h2) << std::hex << InetGetLastError();
    ASSERT_TRUE(PumpUntil([&] { return ends.ended[2]; }, 15000));
    EXPECT_EQ(0u, ends.errors[2]) << std::hex << ends.errors[2];
    EXPECT_FALSE(ends.ended[1]) << "the half hello ended";
    char line[128];
    INT n = sizeof(line);
    // The handle is event-driven now: the line reader waits by itself.
    ASSERT_TRUE(InetReadLineA(h2, line, &n)) << std::hex << InetGetLastError();
    EXPECT_STREQ("hello from s_client", line);
    EXPECT_TRUE(InetWriteLineA(h2, "hello from corvnet", nullptr));
    std::string got = SClientOutput(output, "hello from corvnet");
    EXPECT_NE(std::string::npos, got.find("hello from corvnet")) << got;

    // The silent caller's time runs out; the half hello's caller goes.
    ASSERT_TRUE(PumpUntil([&] { return ends.ended[0]; }, 10000));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, ends.errors[0]);
    closesocket(half);
    ASSERT_TRUE(PumpUntil([&] { return ends.ended[1]; }, 10000));
    EXPECT_EQ(LN_ERROR_CONNECTION_CLOSED, ends.errors[1]);
    EXPECT_EQ(INET_ERROR, InetWrite(h0, "x", 1));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    EXPECT_EQ(INET_ERROR, InetEnableSecurityA(h0, 0, &pfx));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    for (SOCKET h : {h0, h1, h2})
        InetDisconnect(h);
    closesocket(silent);
    InetDisconnect(listener);
}

// The caller's window hears of the connection at once and of the handshake's end later,
// with the handshake's data announced after it.
TEST_F(SecureServer, AHandshakeByEventsReportsToTheCallersWindow)
{
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    const UINT kMessage = WM_USER + 21;
    EventRecorder events{kMessage};
    ASSERT_NE(nullptr, events.hWnd);
    std::string output = StartSClient(set, PortOf(listener), "echo first line; sleep 3", "-quiet");
    ASSERT_FALSE(output.empty());
    SOCKET h = InetAsyncAcceptExA(listener, 20, INET_OPTION_SECURE | INET_OPTION_EVENT_HANDSHAKE,
                                  &pfx, events.hWnd, kMessage);
    ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
    ASSERT_TRUE(events.PumpUntilCount(h, INET_EVENT_SECURE, 1, 15000));
    ASSERT_TRUE(events.PumpUntilCount(h, INET_EVENT_READ, 1, 15000));
    std::vector<UINT> order = events.Events(h);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(static_cast<UINT>(INET_EVENT_CONNECT), order[0]);
    EXPECT_EQ(static_cast<UINT>(INET_EVENT_SECURE), order[1]);
    EXPECT_EQ(0u, events.Find(h, INET_EVENT_SECURE)->error());
    char line[64] = {};
    INT got = InetRead(h, line, sizeof(line) - 1);
    EXPECT_GT(got, 0) << std::hex << InetGetLastError();
    EXPECT_EQ(0, strncmp(line, "first line", 10)) << line;
    InetDisconnect(h);
    SClientOutput(output, "");
    InetDisconnect(listener);
}

// A server that accepts 1 000 secure connections in turn (a python client makes them, one
// after another) keeps its memory flat: the credentials of its PFX are acquired once, not
// per connection (the platform keeps memory for every import of a PFX).
TEST_F(SecureServer, MemoryStaysFlatOverAThousandSecureAccepts)
{
    const int kWarmUp = 100, kCount = 1000;
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    ASSERT_NE(INVALID_SOCKET, listener);
    char result[MAX_PATH];
    snprintf(result, sizeof(result), "/tmp/corvnet-tls-clients-%lu.txt", GetCurrentProcessId());
    std::string command = PythonPath() + " " + SourcePath("tests/peers/tls_clients.py") + " " +
                          std::to_string(PortOf(listener)) + " " + std::to_string(kCount) + " " +
                          result;
    ASSERT_TRUE(StartUnixProgram(command));
    SIZE_T warm = 0;
    int accepted = 0;
    for (int i = 0; i < kCount; i++) {
        if (i == kWarmUp)
            warm = CommittedPrivateBytes();
        SOCKET h = InetAcceptExA(listener, 20, INET_OPTION_SECURE, &pfx);
        if (h == INVALID_SOCKET) {
            ADD_FAILURE() << "accept " << i << ": " << std::hex << InetGetLastError();
            break;
        }
        char c;
        if (InetRead(h, &c, 1) == 1)
            accepted++;
        InetDisconnect(h);
    }
    SIZE_T last = CommittedPrivateBytes();
    EXPECT_EQ(kCount, accepted);
    // Before the credentials were shared this grew by 5 to 27 KB a connection (4.5 MB and
    // more here); shared, it does not grow at all.
    EXPECT_LT(last, warm + 1024 * 1024)
        << "grew by " << (last - warm) / 1024 << " KB over " << kCount - kWarmUp << " accepts";
    printf("private memory: %lu KB after %d accepts, %lu KB after %d\n",
           static_cast<unsigned long>(warm / 1024), kWarmUp,
           static_cast<unsigned long>(last / 1024), kCount);
    InetDisconnect(listener);
    std::string windowsResult = std::string("Z:") + result;
    for (char &c : windowsResult)
        if (c == '/')
            c = '\\';
    DeleteFileA(windowsResult.c_str());
}

} // namespace
