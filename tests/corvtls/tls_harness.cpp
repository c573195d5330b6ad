/*
 * Drives TLS endpoints through SSPI function tables, taken either from corvtls.dll or from the
 * platform's security.dll, so one set of helpers serves both. A test gets a table, acquires
 * credentials (a server's from a ServerCertificate), runs a handshake in memory or over a socket,
 * then moves records with Seal and Open. Unread peer bytes stay in an endpoint's `in` and its
 * latest Step or Open status in `last`; together they tell the loops when to fetch more. Unix
 * shell commands run in folders of their own and report back through files, which is also how the
 * certificates are made.
 */
#include "tls_harness.h"
#include "test_support.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

static PSecurityFunctionTableA TableOf(const char *module)
{
    // The module is not unloaded, because the returned table points into it. A missing DLL or a
    // missing entry point gives null.
    HMODULE m = LoadLibraryA(module);
    auto init =
        m ? reinterpret_cast<INIT_SECURITY_INTERFACE_A>(GetProcAddress(m, "InitSecurityInterfaceA"))
          : nullptr;
    return init ? init() : nullptr;
}

PSecurityFunctionTableA CorvtlsTable()
{
    // The static runs the load once, on the first call, and keeps its result; a failed load stays
    // null for the rest of the process.
    static PSecurityFunctionTableA table = TableOf("corvtls.dll");
    return table;
}

PSecurityFunctionTableA PlatformTable()
{
    static PSecurityFunctionTableA table = TableOf("security.dll");
    return table;
}

std::string UnixToWindowsPath(const std::string &unixPath)
{
    // Wine maps drive Z: to the Unix root by default, so "/tmp/a" becomes "Z:\tmp\a". The input
    // has to be an absolute path.
    std::string path = "Z:" + unixPath;
    for (char &c : path) {
        if (c == '/')
            c = '\\';
    }
    return path;
}

std::string CertDirUnix()
{
    return CORVTLS_CERT_DIR;
}

std::string CertFile(const char *name)
{
    return UnixToWindowsPath(CertDirUnix() + "/" + name);
}

// An empty result stands for a missing file as well as an empty one, and UnixCommand::Wait polls
// on that basis. Sharing for writing lets the read succeed while another process still has the
// file open.
std::string ReadFileBytes(const std::string &path)
{
    std::string bytes;
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return bytes;
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(f, buffer, sizeof buffer, &n, nullptr) && n)
        bytes.append(buffer, n);
    CloseHandle(f);
    return bytes;
}

bool EnsureCertificates()
{
    // Test processes run at once; one makes the certificates while the others wait.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "corvtls-test-certificates");
    // The wait is longer than the 60 seconds allowed for the script below, so a waiter outlasts
    // one complete run by another process. An abandoned mutex, left by a process that died, still
    // grants ownership and passes here.
    if (!mutex || WaitForSingleObject(mutex, 90000) == WAIT_TIMEOUT)
        return false;
    WIN32_FILE_ATTRIBUTE_DATA ready;
    FILETIME now;
    // The clock is read after the wait. Taken earlier, it could lie before a stamp written while
    // this process was waiting, and the subtraction below would wrap.
    GetSystemTimeAsFileTime(&now);
    bool fresh = GetFileAttributesExA(CertFile("ready").c_str(), GetFileExInfoStandard, &ready);
    if (fresh) {
        ULARGE_INTEGER made = {
            {ready.ftLastWriteTime.dwLowDateTime, ready.ftLastWriteTime.dwHighDateTime}};
        ULARGE_INTEGER current = {{now.dwLowDateTime, now.dwHighDateTime}};
        // FILETIME counts units of 100 ns, so one day is 864000000000. The subtraction is
        // unsigned: a stamp in the future wraps to a huge age and counts as stale.
        fresh = current.QuadPart - made.QuadPart < 24ull * 3600 * 10000000;
    }
    if (!fresh) {
        UnixCommand make;
        // Success needs all three: the shell started, it finished in time, and it exited with 0.
        // The order matters, since status means something only after Wait returns true.
        fresh =
            make.Start(std::string("sh '") + CORVTLS_MAKE_CERTS + "' '" + CertDirUnix() + "'") &&
            make.Wait(60000) && make.status == 0;
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return fresh;
}

// --- Certificates --------------------------------------------------------------------------
bool ServerCertificate::FromPfx()
{
    std::string pfx = ReadFileBytes(CertFile("server.pfx"));
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>(pfx.size()),
                            reinterpret_cast<BYTE *>(const_cast<char *>(pfx.data()))};
    // As the library imports a PFX.
    store = PFXImportCertStore(&blob, L"corvtls-test",
                               CRYPT_USER_KEYSET | CRYPT_EXPORTABLE | PKCS12_NO_PERSIST_KEY);
    if (!store)
        return false;
    // The search matches "localhost" anywhere in the subject and takes the first hit. Both handles
    // are members, so the destructor releases the store even when nothing is found.
    cert = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A,
                                      "localhost", nullptr);
    return cert != nullptr;
}

bool ServerCertificate::FromPem(const char *file)
{
    std::string pem = ReadFileBytes(CertFile(file));
    // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
    // big enough. derSize goes in as that capacity and comes back as the real length.
    std::vector<BYTE> der(pem.size());
    DWORD derSize = static_cast<DWORD>(der.size());
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &derSize,
                              nullptr, nullptr))
        return false;
    store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    return store && CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), derSize,
                                                     CERT_STORE_ADD_ALWAYS, &cert);
}

// Joins the bare certificate from server.pem to an RSA key read from a DER file. The key is
// decoded to a CryptoAPI blob, imported into a new named container, and tied to the certificate by
// that name. The exportable flag decides whether the key can later be read back out of the
// container.
bool ServerCertificate::WithOwnKey(const char *keyFile, bool exportable)
{
    if (!FromPem("server.pem"))
        return false;
    std::string key = ReadFileBytes(CertFile(keyFile));
    BYTE *blob = nullptr;
    DWORD blobSize = 0;
    // With the allocate flag the decoder makes the buffer itself and writes its address through
    // &blob, hence the LocalFree further down.
    if (!CryptDecodeObjectEx(
            X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, reinterpret_cast<const BYTE *>(key.data()),
            static_cast<DWORD>(key.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &blobSize))
        return false;
    char name[64];
    snprintf(name, sizeof name, "corvtls-test-%lu-%lu", GetCurrentProcessId(), GetTickCount());
    // Recorded before the container exists, so the destructor deletes it whichever later step
    // fails.
    container = name;
    HCRYPTPROV provider = 0;
    HCRYPTKEY imported = 0;
    bool ok =
        CryptAcquireContextA(&provider, name, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET) &&
        CryptImportKey(provider, blob, blobSize, 0, exportable ? CRYPT_EXPORTABLE : 0, &imported);
    LocalFree(blob);
    // The key handle belongs to the provider and has to go first. Closing both leaves the key in
    // its container, where the property set below finds it by name.
    if (imported)
        CryptDestroyKey(imported);
    if (provider)
        CryptReleaseContext(provider, 0);
    if (!ok)
        return false;
    // Widening char by char is enough because the name is pure ASCII. The string must live until
    // the property is set, as info holds only a pointer to it.
    std::wstring wideName(container.begin(), container.end());
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<LPWSTR>(wideName.c_str());
    info.dwProvType = PROV_RSA_AES;
    info.dwKeySpec = AT_KEYEXCHANGE;
    return CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
}

ServerCertificate::~ServerCertificate()
{
    if (cert)
        CertFreeCertificateContext(cert);
    if (store)
        CertCloseStore(store, 0);
    // Named containers outlast the process, so the one made by WithOwnKey is deleted here. After a
    // delete the returned handle is undefined and must not be released.
    if (!container.empty()) {
        HCRYPTPROV gone = 0;
        CryptAcquireContextA(&gone, container.c_str(), nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET);
    }
}

SECURITY_STATUS AcquireServer(PSecurityFunctionTableA table, PCCERT_CONTEXT cert, DWORD protocols,
                              CredHandle *credential)
{
    SCHANNEL_CRED sc = {};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    // A null certificate gives a count of zero, which makes a credential without any certificate.
    // paCred holds the address of the parameter, valid only during this call.
    sc.cCreds = cert ? 1 : 0;
    sc.paCred = &cert;
    sc.grbitEnabledProtocols = protocols;
    TimeStamp expiry;
    return table->AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A),
                                            SECPKG_CRED_INBOUND, nullptr, &sc, nullptr, nullptr,
                                            credential, &expiry);
}

SECURITY_STATUS AcquireClient(PSecurityFunctionTableA table, CredHandle *credential)
{
    SCHANNEL_CRED sc = {};
    sc.dwVersion = SCHANNEL_CRED_VERSION;
    // Manual validation leaves checking the server's certificate to the caller, and no default
    // credentials keeps a client certificate from being picked automatically.
    sc.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    TimeStamp expiry;
    return table->AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A),
                                            SECPKG_CRED_OUTBOUND, nullptr, &sc, nullptr, nullptr,
                                            credential, &expiry);
}

// --- Endpoints -----------------------------------------------------------------------------
Endpoint::~Endpoint()
{
    // Two zero halves mean the handle was never filled in. The context goes before the credential
    // it was made from.
    if (ctx.dwLower || ctx.dwUpper)
        table->DeleteSecurityContext(&ctx);
    if (cred.dwLower || cred.dwUpper)
        table->FreeCredentialsHandle(&cred);
}

// Feeds everything in `in` to the handshake and appends any reply to `out`. On
// SEC_E_INCOMPLETE_MESSAGE `in` stays whole, so the caller adds bytes and the same message is
// offered again from its start.
SECURITY_STATUS Endpoint::Step(std::string &out)
{
    SecBuffer inBuffers[2] = {{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc input = {SECBUFFER_VERSION, 2, inBuffers};
    SecBuffer outBuffer = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc output = {SECBUFFER_VERSION, 1, &outBuffer};
    ULONG attributes = 0;
    TimeStamp expiry;
    // The first call passes no existing context and lets the library fill ctx; later calls pass
    // ctx back. A client's first call also has no input, as it speaks first.
    bool first = !started;
    SECURITY_STATUS status;
    if (server) {
        status = table->AcceptSecurityContext(&cred, first ? nullptr : &ctx, &input, kServerRequest,
                                              SECURITY_NATIVE_DREP, first ? &ctx : nullptr, &output,
                                              &attributes, &expiry);
    } else {
        status = table->InitializeSecurityContextA(
            &cred, first ? nullptr : &ctx, const_cast<char *>("localhost"), kClientRequest, 0,
            SECURITY_NATIVE_DREP, first ? nullptr : &input, 0, first ? &ctx : nullptr, &output,
            &attributes, &expiry);
    }
    started = true;
    last = status;
    // Done before the status is looked at, so an alert produced by a failing call still reaches
    // the caller. The library allocated this buffer and must free it.
    if (outBuffer.pvBuffer) {
        out.append(static_cast<char *>(outBuffer.pvBuffer), outBuffer.cbBuffer);
        table->FreeContextBuffer(outBuffer.pvBuffer);
    }
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
        // The library turns the empty second buffer into EXTRA when bytes are left over. With 300
        // bytes in and 40 extra, the first 260 are erased and the 40 wait for the next Step or
        // Open.
        size_t extra = inBuffers[1].BufferType == SECBUFFER_EXTRA ? inBuffers[1].cbBuffer : 0;
        in.erase(0, in.size() - extra);
    }
    if (status == SEC_E_OK) {
        done = true;
        // Seal takes its buffer sizes from here, so it can be used only once the handshake is
        // done.
        QuerySizes();
    }
    return status;
}

bool Endpoint::QuerySizes()
{
    return table->QueryContextAttributesA(&ctx, SECPKG_ATTR_STREAM_SIZES, &sizes) == SEC_E_OK;
}

// Splits the text into records of at most cbMaximumMessage bytes. If that is 16384, 40000 bytes
// become records of 16384, 16384 and 7232. The do loop makes empty text still produce one record.
SECURITY_STATUS Endpoint::Seal(const std::string &plain, std::string &out)
{
    std::vector<char> record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
    size_t at = 0;
    do {
        size_t n = plain.size() - at;
        if (n > sizes.cbMaximumMessage)
            n = sizes.cbMaximumMessage;
        memcpy(record.data() + sizes.cbHeader, plain.data() + at, n);
        SecBuffer b[4] = {
            {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
            {static_cast<ULONG>(n), SECBUFFER_DATA, record.data() + sizes.cbHeader},
            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + n},
            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc d = {SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS status = table->EncryptMessage(&ctx, 0, &d, 0);
        if (status != SEC_E_OK)
            return status;
        // The lengths are read back after encryption because the trailer may come out shorter than
        // the space reserved. Header, data and trailer lie side by side, so one append takes the
        // whole record.
        out.append(record.data(), b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
        at += n;
    } while (at < plain.size());
    return SEC_E_OK;
}

// Decrypts one batch in place inside `in`. An incomplete record returns early with `in` untrimmed,
// so the caller can append more and try again.
SECURITY_STATUS Endpoint::Open(std::string &plain)
{
    SecBuffer b[4] = {{static_cast<ULONG>(in.size()), SECBUFFER_DATA, in.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc d = {SECBUFFER_VERSION, 4, b};
    SECURITY_STATUS status = table->DecryptMessage(&ctx, &d, 0, nullptr);
    last = status;
    if (status != SEC_E_OK)
        return status;
    SecBuffer *data = nullptr, *extra = nullptr;
    for (int i = 1; i < 4; i++) {
        if (!data && b[i].BufferType == SECBUFFER_DATA)
            data = &b[i];
        if (!extra && b[i].BufferType == SECBUFFER_EXTRA)
            extra = &b[i];
    }
    // Both buffers point into `in`, so the plaintext is copied out first, and the leftover goes
    // through a temporary string before `in` is replaced.
    if (data)
        plain.append(static_cast<char *>(data->pvBuffer), data->cbBuffer);
    in = extra ? std::string(static_cast<char *>(extra->pvBuffer), extra->cbBuffer) : std::string();
    return status;
}

SECURITY_STATUS Endpoint::Shutdown(std::string &out)
{
    // Closing takes two steps: the token marks the context for shutdown, then the next handshake
    // call yields the bytes to send. Neither status is stored in `last`.
    DWORD kind = SCHANNEL_SHUTDOWN;
    SecBuffer b = {sizeof kind, SECBUFFER_TOKEN, &kind};
    SecBufferDesc d = {SECBUFFER_VERSION, 1, &b};
    SECURITY_STATUS status = table->ApplyControlToken(&ctx, &d);
    if (status != SEC_E_OK)
        return status;
    SecBuffer outBuffer = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc output = {SECBUFFER_VERSION, 1, &outBuffer};
    ULONG attributes = 0;
    TimeStamp expiry;
    // The library produces the alert with this call on either side.
    status = table->InitializeSecurityContextA(&cred, &ctx, nullptr, kClientRequest, 0,
                                               SECURITY_NATIVE_DREP, nullptr, 0, &ctx, &output,
                                               &attributes, &expiry);
    if (outBuffer.pvBuffer) {
        out.append(static_cast<char *>(outBuffer.pvBuffer), outBuffer.cbBuffer);
        table->FreeContextBuffer(outBuffer.pvBuffer);
    }
    return status;
}

static size_t Deliver(std::string &wire, std::string &in, size_t chunk)
{
    // A chunk of 0 means the whole wire. Ten bytes with a chunk of 3 arrive as 3, 3, 3 and 1; the
    // result is 0 only when the wire is empty.
    size_t n = chunk && chunk < wire.size() ? chunk : wire.size();
    in.append(wire, 0, n);
    wire.erase(0, n);
    return n;
}

static bool Fail(std::string *why, const char *what, SECURITY_STATUS status)
{
    // `why` may be null. The constant false lets callers report and leave in one statement, giving
    // text such as "decrypt: 0x80090330".
    if (why) {
        char text[128];
        snprintf(text, sizeof text, "%s: 0x%08lx", what, static_cast<unsigned long>(status));
        *why = text;
    }
    return false;
}

bool HandshakeInMemory(Endpoint &client, Endpoint &server, size_t chunk, std::string *why)
{
    std::string toServer, toClient;
    SECURITY_STATUS status = client.Step(toServer);
    if (status != SEC_I_CONTINUE_NEEDED)
        return Fail(why, "first client call", status);
    for (int round = 0; round < 200000 && !(client.done && server.done); round++) {
        bool moved = false;
        // The server goes first because the client's opening message is already waiting for it.
        for (Endpoint *e : {&server, &client}) {
            std::string &wire = e == &server ? toServer : toClient;
            std::string &reply = e == &server ? toClient : toServer;
            if (e->done)
                continue;
            // New bytes are fetched only when the endpoint has none or has said they are too few.
            // Leftovers from one Step are otherwise handled first, without touching the wire.
            bool starved = e->in.empty() || e->last == SEC_E_INCOMPLETE_MESSAGE;
            if (starved && Deliver(wire, e->in, chunk) == 0)
                continue;
            status = e->Step(reply);
            moved = true;
            if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED &&
                status != SEC_E_INCOMPLETE_MESSAGE)
                return Fail(why, e->server ? "server handshake" : "client handshake", status);
        }
        // Neither side could step: each is finished or waits on an empty wire, so further rounds
        // would change nothing.
        if (!moved)
            return Fail(why, "handshake stalled", 0);
    }
    // What follows the handshake on either wire is the start of the records.
    server.in += toServer;
    client.in += toClient;
    return client.done && server.done ? true : Fail(why, "handshake unfinished", 0);
}

bool Transfer(Endpoint &from, Endpoint &to, const std::string &data, size_t chunk, std::string *why)
{
    std::string wire;
    SECURITY_STATUS status = from.Seal(data, wire);
    if (status != SEC_E_OK)
        return Fail(why, "encrypt", status);
    std::string plain;
    // Bytes the receiver already held came earlier in the stream, so they go in front of the new
    // records. Passing them through the wire makes the chunk size apply to them too.
    std::string held = to.in;
    to.in.clear();
    wire = held + wire;
    for (long round = 0; round < 10000000 && plain.size() < data.size(); round++) {
        if ((to.in.empty() || to.last == SEC_E_INCOMPLETE_MESSAGE) &&
            Deliver(wire, to.in, chunk) == 0)
            return Fail(why, "records ran out", to.last);
        status = to.Open(plain);
        if (status != SEC_E_OK && status != SEC_E_INCOMPLETE_MESSAGE)
            return Fail(why, "decrypt", status);
    }
    // Undelivered bytes go back behind whatever `in` still holds. For empty data the loop never
    // runs, so the sealed record stays here for a later Open.
    to.in += wire;
    if (plain != data)
        return Fail(why, "plaintext differs", 0);
    return true;
}

// --- Sockets -------------------------------------------------------------------------------
bool SendAll(SOCKET s, const std::string &bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        // send may accept only part of the bytes, so the loop continues from where it stopped.
        int n = send(s, bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

// Returns the byte count, 0 when the peer has closed, and a negative value on timeout or error.
// ReadUntil depends on telling 0 from negative.
int ReceiveSome(SOCKET s, std::string &into, DWORD ms)
{
    fd_set read;
    FD_ZERO(&read);
    FD_SET(s, &read);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    timeval tv = {static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
    if (select(0, &read, nullptr, nullptr, &tv) != 1)
        return -1;
    char buffer[16384];
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n > 0)
        into.append(buffer, n);
    return n;
}

bool HandshakeOverSocket(Endpoint &e, SOCKET s, const char *target, std::string *why)
{
    std::string out;
    if (!e.server) {
        if (e.Step(out) != SEC_I_CONTINUE_NEEDED)
            return Fail(why, "first client call", e.last);
        if (!SendAll(s, out))
            return Fail(why, "send", 0);
        out.clear();
    }
    for (int round = 0; round < 1000 && !e.done; round++) {
        if ((e.in.empty() || e.last == SEC_E_INCOMPLETE_MESSAGE) &&
            ReceiveSome(s, e.in, 10000) <= 0)
            return Fail(why, "peer closed or silent during the handshake", e.last);
        SECURITY_STATUS status = e.Step(out);
        // Sent before the status is judged, so the peer receives the alert of a failed handshake
        // and the last message of a finished one.
        if (!out.empty() && !SendAll(s, out))
            return Fail(why, "send", 0);
        out.clear();
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED &&
            status != SEC_E_INCOMPLETE_MESSAGE)
            return Fail(why, e.server ? "server handshake" : "client handshake", status);
    }
    (void)target;
    return e.done;
}

// Text already in `plain` counts, so a match left from an earlier call, or an empty `until`,
// returns true without reading.
bool ReadUntil(Endpoint &e, SOCKET s, std::string &plain, const std::string &until, DWORD ms)
{
    DWORD start = GetTickCount();
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    while (plain.find(until) == std::string::npos && GetTickCount() - start < ms) {
        if (e.in.empty() || e.last == SEC_E_INCOMPLETE_MESSAGE) {
            // Waiting in slices of a second brings control back to the deadline check, so a silent
            // peer can overrun `ms` by about one second at most.
            int n = ReceiveSome(s, e.in, 1000);
            if (n == 0)
                return !until.empty() ? plain.find(until) != std::string::npos : true;
            if (n < 0)
                continue;
        }
        SECURITY_STATUS status = e.Open(plain);
        // The peer has closed the TLS session, so no more text will come and what has arrived
        // decides the result.
        if (status == SEC_I_CONTEXT_EXPIRED)
            return plain.find(until) != std::string::npos;
        if (status != SEC_E_OK && status != SEC_E_INCOMPLETE_MESSAGE)
            return false;
    }
    return plain.find(until) != std::string::npos;
}

// --- Unix commands -------------------------------------------------------------------------
bool UnixCommand::Start(const std::string &shellCommand)
{
    // Process ids repeat from run to run under Wine: the clock keeps a folder from an earlier
    // run (and the status file in it) from being taken for this command's.
    static int count = 0;
    LARGE_INTEGER stamp;
    QueryPerformanceCounter(&stamp);
    char name[96];
    snprintf(name, sizeof name, "/corvtls-runs/%lu-%d-%llx", GetCurrentProcessId(), ++count,
             static_cast<unsigned long long>(stamp.QuadPart));
    // The parent folder usually exists already, so this result is ignored; only the command's own
    // folder has to be new.
    CreateDirectoryA(UnixToWindowsPath(std::string(CORVTLS_RUN_DIR) + "/corvtls-runs").c_str(),
                     nullptr);
    dir = std::string(CORVTLS_RUN_DIR) + name;
    if (!CreateDirectoryA(UnixToWindowsPath(dir).c_str(), nullptr))
        return false;
    // The exit code is written to a temporary name and then renamed, so Wait never reads a
    // half-written file. The command runs inside braces in this same shell: a bare `exit` in it
    // would end the shell before the code is saved, and Wait would run out.
    std::string script = "cd '" + dir + "' && { " + shellCommand + " ; } ; echo $? > status.tmp" +
                         " && mv status.tmp status";
    // The command line is split by the Windows rules, where only a quote needs escaping;
    // the scripts hold no backslashes.
    std::string quoted;
    // For example, echo "a" becomes echo \"a\", which keeps the script a single argument to sh -c.
    for (char c : script) {
        if (c == '"')
            quoted += '\\';
        quoted += c;
    }
    return StartUnixProgram("/bin/sh -c \"" + quoted + "\"");
}

bool UnixCommand::Wait(DWORD ms)
{
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        // Missing and empty both read as "not finished". A command that exits with 3 leaves "3"
        // and a newline, which atoi turns into 3. On timeout status is left unchanged and the
        // command is not stopped.
        std::string s = ReadFileBytes(UnixToWindowsPath(dir + "/status"));
        if (!s.empty()) {
            status = atoi(s.c_str());
            return true;
        }
        Sleep(20);
    }
    return false;
}

UnixCommand::~UnixCommand()
{
    if (dir.empty())
        return;
    std::string folder = UnixToWindowsPath(dir);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        // A folder can be removed only when empty, so its files go first. Subfolders are skipped,
        // and one left by the command would keep the folder in place.
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((folder + "\\" + found.cFileName).c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(folder.c_str());
}

std::string UnixCommand::Output(const char *name) const
{
    // The command runs with its folder as the working directory, so a file it wrote under a
    // relative name is found here; one it never wrote reads as empty.
    return ReadFileBytes(UnixToWindowsPath(dir + "/" + name));
}
