// Connects (synchronous and asynchronous), listens, accepts (on a plain and on an
// asynchronous listener), adopts a socket (of this process and of another), reads data and
// lines, streams into and out of files and handles, and asks the external address, with a
// fault in each of their steps in turn:
// the n-th call of a provider entry fails (the test provider's injection, entry by entry), and
// separately the n-th allocation of the library, for n = 1, 2, ... until the operation
// completes without reaching the n-th. Loading a host file and streams into a file and into a
// global memory block go through the same with the library's platform calls (files, memory,
// the registry, modules: platform_calls.h) failing in turn; those runs must fail with an
// error of the library's, whichever it is. Each time the operation fails with the injected
// error, or, where the library is meant to go on without the failed step, succeeds with a
// handle that works; and it leaves no handle, no provider socket and no heap memory behind.
#include "provider_fixture.h"
#include "listener_connection.h"
#include "test_certificates.h"
#include "secure/secure.h"
#include "hosts/external_address.h"
#include <memory>
#include <type_traits>
#include <ostream>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

const int kInjected = WSAENETDOWN;       // the provider error every injected fault gives
const int kMostRuns = 200;               // runs of one operation in one sweep
const DWORD kSentinelError = 0x80041234; // recorded before each run; no step records it
const UINT kEventMessage = WM_USER + 9;  // of the asynchronous operations

// The names of the provider's entries, in the library's table.
const char *const kEntries[] = {
#define X(entry, ...) #entry,
    PROVIDER_CALLS(X)
#undef X
};

// What the library and the provider hold.
struct Footprint {
    INT handles;      // the library's handles, of every thread
    LONG sockets;     // sockets made through the provider and not closed
    DWORD heaps;      // the process's heaps: each handle has one of its own
    SIZE_T heapBytes; // the busy blocks of the library's heap
    DWORD heapBlocks;
    int kernelHandles; // open kernel handles among the first values (files, mappings)
    bool operator==(const Footprint &o) const
    {
        return handles == o.handles && sockets == o.sockets && heaps == o.heaps &&
               heapBytes == o.heapBytes && heapBlocks == o.heapBlocks &&
               kernelHandles == o.kernelHandles;
    }
};

std::ostream &operator<<(std::ostream &os, const Footprint &f)
{
    return os << f.handles << " handles, " << f.sockets << " sockets, " << f.heaps << " heaps, "
              << f.heapBlocks << " blocks of " << f.heapBytes << " bytes, " << f.kernelHandles
              << " kernel handles";
}

// The process's open kernel handles among the first 1024 values: Wine answers
// GetProcessHandleCount with 0, so they are probed one by one (a server request each), and
// only by the sweeps of the platform's calls, which open files and mappings.
bool g_countKernelHandles = false;

int KernelHandles()
{
    if (!g_countKernelHandles)
        return 0;
    int open = 0;
    for (UINT_PTR value = 4; value <= 4096; value += 4) {
        DWORD flags;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            open++;
    }
    return open;
}

Footprint Measure(const TestProvider &provider)
{
    Footprint f = {EnumThreadSockets(nullptr, 0, FALSE),
                   provider.OpenSockets(),
                   GetProcessHeaps(0, nullptr),
                   0,
                   0,
                   KernelHandles()};
    HANDLE heap = GetLibraryHeap();
    HeapLock(heap);
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
            f.heapBytes += entry.cbData;
            f.heapBlocks++;
        }
    HeapUnlock(heap);
    return f;
}

// Whether the allocation fault armed before the operation struck during it: if it did not,
// one of these allocations meets it. Disarms it either way.
bool AllocationFaultStruck()
{
    std::vector<LPVOID> probes;
    bool struck = true;
    for (int i = 0; i <= kMostRuns && struck; i++) {
        LPVOID probe = LibAlloc(1);
        if (probe)
            probes.push_back(probe);
        else
            struck = false;
    }
    for (LPVOID probe : probes)
        LibFree(probe);
    SetAllocationFault(0);
    return struck;
}

// One operation under faults. Prepare makes what it needs, outside any fault; Run is the
// operation; after a failed run Kept checks what the test keeps, after a successful one Use
// checks that its result works and releases it; Discard releases what Prepare made.
struct Operation {
    std::vector<const char *> tolerated; // entries whose failure the operation goes on without
    std::vector<const char *> unswept;   // provider entries not failed, each with its reason
    SOCKET result = INVALID_SOCKET;      // the handle a successful run made, if it makes one
    bool keepsLastError = true;          // a success leaves the recorded error alone
    bool anyError = false; // a failed run may record another error than the injected one
    virtual ~Operation() = default;
    virtual void Prepare() = 0;
    virtual bool Run() = 0;
    virtual void Kept() {}
    virtual void Use() = 0;
    virtual void Discard() = 0;
};

// A connect to a listener of the test's own. The local name is only recorded when the
// provider gives it.
struct Connect : Operation {
    SOCKET listener = INVALID_SOCKET;
    unsigned short port = 0;
    Connect() { tolerated = {"getsockname"}; }
    void Prepare() override { listener = RawListen(&port); }
    bool Run() override
    {
        result = InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5);
        return result != INVALID_SOCKET;
    }
    void Use() override
    {
        SOCKET peer = RawAccept(listener, 5000);
        EXPECT_NE(INVALID_SOCKET, peer);
        EXPECT_EQ(4, InetWrite(result, "ping", 4));
        char buf[4];
        EXPECT_EQ(4, RawRecvAll(peer, buf, 4, 5000));
        EXPECT_EQ(0, InetDisconnect(result));
        closesocket(peer);
    }
    void Discard() override { closesocket(listener); }
};

// The adoption of a connected socket the test made itself; a handle made is given up again
// with its socket left open, which the test closes. Without its addresses or its role the
// socket is still adopted.
struct Adopt : Operation {
    SOCKET listener = INVALID_SOCKET, mine = INVALID_SOCKET, peer = INVALID_SOCKET;
    Adopt() { tolerated = {"getsockopt", "getsockname", "getpeername"}; }
    void Prepare() override
    {
        unsigned short port = 0;
        listener = RawListen(&port);
        mine = RawConnect(port);
        peer = RawAccept(listener, 5000);
        ASSERT_NE(INVALID_SOCKET, peer);
    }
    bool Run() override
    {
        result = InetAttachSocket(mine, 0);
        return result != INVALID_SOCKET;
    }
    void Use() override
    {
        EXPECT_EQ(4, InetWrite(result, "ping", 4));
        char buf[4];
        EXPECT_EQ(4, RawRecvAll(peer, buf, 4, 5000));
        EXPECT_TRUE(InetDetachSocket(result, 0));
    }
    void Discard() override
    {
        closesocket(peer);
        closesocket(mine);
        closesocket(listener);
    }
};

// Drops the messages still queued for the window, unread: notifications of a handle that
// is gone must not reach a later handle that the provider gives the same number.
void DropQueuedMessages(EventRecorder &events)
{
    MSG msg;
    while (PeekMessageA(&msg, events.hWnd, 0, 0, PM_REMOVE)) {
    }
    events.messages.clear();
}

// An asynchronous connect, which the window procedure completes: the run ends with the
// connect event, and its error is the run's. The local name is only recorded when the
// provider gives it. The delivery of the event records its error, so a success does not
// keep the one recorded before.
struct AsyncConnect : Connect {
    EventRecorder events{kEventMessage};
    AsyncConnect() { keepsLastError = false; }
    void Prepare() override
    {
        ASSERT_NE(nullptr, events.hWnd);
        Connect::Prepare();
    }
    bool Run() override
    {
        SOCKET h =
            InetAsyncConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5, events.hWnd, kEventMessage);
        if (h == INVALID_SOCKET)
            return false;
        if (!events.PumpUntilCount(h, INET_EVENT_CONNECT, 1, 5000)) {
            ADD_FAILURE() << "no connect event";
            return false;
        }
        // The event carries the low word of the error; recorded, it is the library's code.
        UINT error = events.Find(h, INET_EVENT_CONNECT)->error();
        events.messages.clear();
        if (error) {
            InetSetLastError(error);
            return false;
        }
        result = h;
        return true;
    }
    void Discard() override
    {
        Connect::Discard();
        DropQueuedMessages(events);
    }
};

// A listen on a port the provider chooses. A socket option the provider refuses does not
// fail it, as it does not fail a connect: the options go as far as the provider takes them.
struct Listen : Operation {
    Listen() { tolerated = {"setsockopt"}; }
    void Prepare() override {}
    bool Run() override
    {
        result = InetListen(INET_ADDRESS_LOOPBACK, 0);
        return result != INVALID_SOCKET;
    }
    void Use() override
    {
        SOCKET client = RawConnect(LocalPortOf(result));
        EXPECT_NE(INVALID_SOCKET, client);
        SOCKET accepted = InetAccept(result, 5);
        EXPECT_NE(INVALID_SOCKET, accepted);
        EXPECT_EQ(0, InetDisconnect(accepted));
        EXPECT_EQ(0, InetDisconnect(result));
        closesocket(client);
    }
    void Discard() override {}
};

// An accept of a caller that waits already. The names of the two ends are only recorded
// when the provider gives them.
struct Accept : Operation {
    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET;
    Accept() { tolerated = {"getsockname", "getpeername"}; }
    void Prepare() override
    {
        listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
        ASSERT_NE(INVALID_SOCKET, listener) << std::hex << InetGetLastError();
        client = RawConnect(LocalPortOf(listener));
        ASSERT_NE(INVALID_SOCKET, client);
    }
    bool Run() override
    {
        result = InetAccept(listener, 5);
        return result != INVALID_SOCKET;
    }
    void Kept() override { EXPECT_TRUE(InetIsListening(listener)); }
    void Use() override
    {
        ASSERT_EQ(4, send(client, "ping", 4, 0));
        char buf[8];
        EXPECT_EQ(4, InetRead(result, buf, sizeof(buf)));
        EXPECT_EQ(0, InetDisconnect(result));
    }
    void Discard() override
    {
        closesocket(client);
        EXPECT_EQ(0, InetDisconnect(listener));
    }
};

// An accept on a listener that announces its callers to a window. The new handle is a
// plain blocking one: the accept takes the notifications the socket inherited from the
// listener away and makes it blocking again.
struct AcceptFromAsyncListener : Accept {
    EventRecorder events{kEventMessage};
    void Prepare() override
    {
        ASSERT_NE(nullptr, events.hWnd);
        listener = InetAsyncListen(INET_ADDRESS_LOOPBACK, 0, events.hWnd, kEventMessage);
        ASSERT_NE(INVALID_SOCKET, listener) << std::hex << InetGetLastError();
        client = RawConnect(LocalPortOf(listener));
        ASSERT_NE(INVALID_SOCKET, client);
        ASSERT_TRUE(events.PumpUntilCount(listener, INET_EVENT_ACCEPT, 1, 5000));
    }
    void Discard() override
    {
        Accept::Discard();
        DropQueuedMessages(events);
    }
};

// A read of data that has arrived already.
struct Read : Operation {
    SOCKET handle = INVALID_SOCKET, listener = INVALID_SOCKET, peer = INVALID_SOCKET;
    void Prepare() override
    {
        handle = ConnectToRawListener(&listener, &peer);
        ASSERT_NE(INVALID_SOCKET, handle) << std::hex << InetGetLastError();
        ASSERT_NE(INVALID_SOCKET, peer);
        ASSERT_EQ(4, send(peer, "data", 4, 0));
        ASSERT_TRUE(InetIsReadable(handle, 5000, nullptr));
    }
    bool Run() override
    {
        char buf[8];
        return InetRead(handle, buf, sizeof(buf)) == 4;
    }
    // A failed read keeps the handle, and the data for the next read.
    void Kept() override
    {
        char buf[8];
        EXPECT_EQ(4, InetRead(handle, buf, sizeof(buf)));
    }
    void Use() override {}
    void Discard() override
    {
        EXPECT_EQ(0, InetDisconnect(handle));
        closesocket(peer);
        closesocket(listener);
    }
};

// A secure connect to openssl s_server (the handshake, the certificate check) and, in the
// use of a successful run, a line each way through the records. A failure may be the
// provider's error or the secure channel's own, whichever step met it. The local name is
// only recorded when the provider gives it.
struct SecureConnect : Operation {
    std::unique_ptr<TlsServer> server;
    SecureConnect()
    {
        // Giving a store or a certificate back cannot undo anything when it fails.
        tolerated = {"getsockname", "CertCloseStore", "CertFreeCertificateContext"};
        anyError = true;
    }
    void Prepare() override
    {
        if (!server) {
            ASSERT_NE(nullptr, TestCertificates::Get()) << TestCertificates::Error();
            server = std::make_unique<TlsServer>("localhost");
        }
        ASSERT_NE(0, server->port);
        // Every run acquires its credentials and checks the certificate afresh: what the
        // last run left shared or kept would skip the calls the sweep fails.
        ForgetLastingState();
    }
    bool Run() override
    {
        result = InetConnectExA("localhost", server->port, INET_PROTOCOL_TCP, 10,
                                INET_OPTION_SECURE, 0, 0, nullptr);
        return result != INVALID_SOCKET;
    }
    void Use() override
    {
        EXPECT_EQ(6, InetWrite(result, "sweep\n", 6));
        char buf[16] = {};
        int got = 0;
        for (int i = 0; i < 20 && got < 6; i++) {
            int n = InetRead(result, buf + got, 6 - got);
            if (n <= 0)
                break;
            got += n;
        }
        EXPECT_STREQ("peews\n", buf);
        EXPECT_EQ(0, InetDisconnect(result));
        ForgetLastingState();
    }
    void Kept() override { ForgetLastingState(); }
    void Discard() override {}
    // The credentials a run shared, the verdict it kept and the watch of the certificate
    // stores it started are the library's lasting state, not what the run left behind.
    static void ForgetLastingState()
    {
        ForgetSharedCredentials();
        ForgetCertificateVerdicts();
    }
};

// A line each way through the records of a secure connection made beforehand.
struct SecureExchange : SecureConnect {
    SOCKET handle = INVALID_SOCKET;
    void Prepare() override
    {
        SecureConnect::Prepare();
        if (::testing::Test::HasFatalFailure())
            return;
        handle = InetConnectExA("localhost", server->port, INET_PROTOCOL_TCP, 10,
                                INET_OPTION_SECURE, 0, 0, nullptr);
        ASSERT_NE(INVALID_SOCKET, handle) << std::hex << InetGetLastError();
    }
    bool Run() override
    {
        if (InetWrite(handle, "sweep\n", 6) != 6)
            return false;
        char buf[16] = {};
        int got = 0;
        for (int i = 0; i < 20 && got < 6; i++) {
            int n = InetRead(handle, buf + got, 6 - got);
            if (n <= 0)
                return false;
            got += n;
        }
        return strcmp(buf, "peews\n") == 0;
    }
    void Use() override {}
    void Discard() override { EXPECT_EQ(0, InetDisconnect(handle)); }
};

// A host file loaded for the thread (and unloaded after a successful run).
struct LoadHostFile : Operation {
    char path[MAX_PATH] = {};
    void Prepare() override
    {
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        snprintf(path, sizeof(path), "%scorvnet-sweep-hosts-%lu.txt", dir, GetCurrentProcessId());
        HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, f);
        const char text[] = "10.1.2.3 one.example\r\n10.1.2.4 two.example alias\r\n";
        DWORD written = 0;
        WriteFile(f, text, sizeof(text) - 1, &written, nullptr);
        CloseHandle(f);
    }
    bool Run() override { return InetSetHostFileA(path) == 2; }
    void Use() override
    {
        EXPECT_EQ(InetGetAddressA("10.1.2.4"), InetGetHostAddressA("alias"));
        EXPECT_EQ(0, InetSetHostFileA(nullptr));
    }
    void Discard() override
    {
        InetSetHostFileA(nullptr);
        DeleteFileA(path);
    }
};

// A stream of what the peer sends until it closes, into a file or a global memory block. The
// handle has had a stream already, so its stream block is there before the run.
struct StreamFromPeer : Operation {
    SOCKET handle = INVALID_SOCKET, listener = INVALID_SOCKET, peer = INVALID_SOCKET;
    static constexpr int kBytes = 20000;
    void Prepare() override
    {
        handle = ConnectToRawListener(&listener, &peer);
        ASSERT_NE(INVALID_SOCKET, handle) << std::hex << InetGetLastError();
        ASSERT_EQ(1, send(peer, "x", 1, 0));
        char first;
        DWORD length = 1;
        ASSERT_EQ(1, InetReadStream(handle, &first, &length, INET_STREAM_MEMORY, nullptr, 0, 0));
        std::vector<char> data(kBytes, 'd');
        ASSERT_EQ(kBytes, send(peer, data.data(), kBytes, 0));
        closesocket(peer);
        peer = INVALID_SOCKET;
    }
    void Discard() override
    {
        EXPECT_EQ(0, InetDisconnect(handle));
        closesocket(listener);
    }
};

struct StoreStreamToFile : StreamFromPeer {
    char path[MAX_PATH] = {};
    StoreStreamToFile()
    {
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        snprintf(path, sizeof(path), "%scorvnet-sweep-store-%lu.bin", dir, GetCurrentProcessId());
    }
    bool Run() override
    {
        DWORD copied = 0;
        return InetStoreStreamA(handle, path, 0, &copied, 0, 0) == 1 && copied == kBytes;
    }
    void Use() override
    {
        WIN32_FILE_ATTRIBUTE_DATA data = {};
        EXPECT_TRUE(GetFileAttributesExA(path, GetFileExInfoStandard, &data));
        EXPECT_EQ(static_cast<DWORD>(kBytes), data.nFileSizeLow);
    }
    void Discard() override
    {
        StreamFromPeer::Discard();
        DeleteFileA(path);
    }
};

// The block is cut to the data at the end; when that fails the caller gets it uncut.
struct ReadStreamToGlobal : StreamFromPeer {
    HGLOBAL block = nullptr;
    ReadStreamToGlobal() { tolerated = {"GlobalReAlloc"}; }
    bool Run() override
    {
        block = nullptr;
        DWORD length = 0;
        return InetReadStream(handle, &block, &length, INET_STREAM_HGLOBAL, nullptr, 0, 0) == 1 &&
               length == kBytes && block;
    }
    void Use() override
    {
        EXPECT_GE(GlobalSize(block), static_cast<SIZE_T>(kBytes));
        GlobalFree(block);
    }
    // The caller owns the block of what came before the failure, as after a success.
    void Kept() override
    {
        if (block)
            GlobalFree(block);
    }
};

// A line that has arrived already, read; a failed read keeps it for the next one. The
// handle has read a line before, so its line buffer is there before the run.
struct ReadLine : Read {
    void Prepare() override
    {
        handle = ConnectToRawListener(&listener, &peer);
        ASSERT_NE(INVALID_SOCKET, handle) << std::hex << InetGetLastError();
        ASSERT_NE(INVALID_SOCKET, peer);
        ASSERT_EQ(3, send(peer, "0\r\n", 3, 0));
        ASSERT_TRUE(ReadOne("0"));
        ASSERT_EQ(10, send(peer, "one line\r\n", 10, 0));
        ASSERT_TRUE(InetIsReadable(handle, 5000, nullptr));
    }
    bool ReadOne(const char *expected)
    {
        char line[32] = {};
        INT length = sizeof(line);
        return InetReadLineA(handle, line, &length) && strcmp(line, expected) == 0;
    }
    bool Run() override { return ReadOne("one line"); }
    void Kept() override { EXPECT_TRUE(Run()) << std::hex << InetGetLastError(); }
};

// The stream into a file the caller opened and keeps.
struct ReadStreamToFileHandle : StreamFromPeer {
    char path[MAX_PATH] = {};
    HANDLE file = INVALID_HANDLE_VALUE;
    void Prepare() override
    {
        StreamFromPeer::Prepare();
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        snprintf(path, sizeof(path), "%scorvnet-sweep-file-%lu.bin", dir, GetCurrentProcessId());
        file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
    }
    bool Run() override
    {
        DWORD length = 0;
        return InetReadStream(handle, file, &length, INET_STREAM_FILE, nullptr, 0, 0) == 1 &&
               length == kBytes;
    }
    void Use() override { EXPECT_EQ(static_cast<DWORD>(kBytes), GetFileSize(file, nullptr)); }
    void Discard() override
    {
        StreamFromPeer::Discard();
        CloseHandle(file);
        DeleteFileA(path);
    }
};

// The stream passed on to another handle of the library, whose peer gets every byte.
struct ReadStreamToHandle : StreamFromPeer {
    SOCKET other = INVALID_SOCKET, otherListener = INVALID_SOCKET, otherPeer = INVALID_SOCKET;
    void Prepare() override
    {
        StreamFromPeer::Prepare();
        other = ConnectToRawListener(&otherListener, &otherPeer);
        ASSERT_NE(INVALID_SOCKET, other) << std::hex << InetGetLastError();
        ASSERT_NE(INVALID_SOCKET, otherPeer);
    }
    bool Run() override
    {
        DWORD length = 0;
        return InetReadStream(handle, reinterpret_cast<LPVOID>(other), &length, INET_STREAM_SOCKET,
                              nullptr, 0, 0) == 1 &&
               length == kBytes;
    }
    void Use() override
    {
        std::vector<char> data(kBytes);
        EXPECT_EQ(kBytes, RawRecvAll(otherPeer, data.data(), kBytes, 5000));
    }
    void Discard() override
    {
        StreamFromPeer::Discard();
        EXPECT_EQ(0, InetDisconnect(other));
        closesocket(otherPeer);
        closesocket(otherListener);
    }
};

// A file the caller opened, sent whole; the peer gets every byte of a successful run. The
// handle has sent a stream before, so its stream block is there before the run.
struct WriteStreamFromFile : Operation {
    static constexpr int kBytes = 20000;
    SOCKET handle = INVALID_SOCKET, listener = INVALID_SOCKET, peer = INVALID_SOCKET;
    char path[MAX_PATH] = {};
    HANDLE file = INVALID_HANDLE_VALUE;
    void Prepare() override
    {
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        snprintf(path, sizeof(path), "%scorvnet-sweep-send-%lu.bin", dir, GetCurrentProcessId());
        file =
            CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        std::vector<char> data(kBytes, 'f');
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, data.data(), kBytes, &written, nullptr));
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        handle = ConnectToRawListener(&listener, &peer);
        ASSERT_NE(INVALID_SOCKET, handle) << std::hex << InetGetLastError();
        ASSERT_NE(INVALID_SOCKET, peer);
        char first = 'x';
        DWORD length = 1;
        ASSERT_EQ(1, InetWriteStream(handle, &first, &length, INET_STREAM_MEMORY));
        ASSERT_EQ(1, RawRecvAll(peer, &first, 1, 5000));
    }
    bool Run() override
    {
        DWORD length = kBytes;
        return InetWriteStream(handle, file, &length, INET_STREAM_FILE) == 1 && length == kBytes;
    }
    void Use() override
    {
        std::vector<char> data(kBytes);
        EXPECT_EQ(kBytes, RawRecvAll(peer, data.data(), kBytes, 5000));
    }
    void Discard() override
    {
        EXPECT_EQ(0, InetDisconnect(handle));
        closesocket(peer);
        closesocket(listener);
        CloseHandle(file);
        DeleteFileA(path);
    }
};

// The external address asked of the address-echo service (tests/peers/address_service.py)
// named by the settings of a private current-user key: the key stands in for
// HKEY_CURRENT_USER in this process while the operation lasts, so the user's own settings
// are never touched. Each run starts with nothing kept, in memory or in the registry; keeping
// the answer cannot undo the answer when it fails, nor can the look-up of the answer kept.
struct AskExternalAddress : Operation {
    SOCKET control = INVALID_SOCKET;
    HKEY root = nullptr;
    char own[64] = {};
    AskExternalAddress()
    {
        tolerated = {"RegOpenKeyExA", "RegQueryValueExA", "RegCreateKeyExA", "RegSetValueExA"};
        // A successful run closes its socket to the service itself; a close that fails
        // leaves the socket with the provider, whatever the library does after it.
        unswept = {"closesocket"};
        keepsLastError = false;
    }
    ~AskExternalAddress() override
    {
        if (root) {
            RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
            RegCloseKey(root);
            RegDeleteTreeA(HKEY_CURRENT_USER, own);
        }
        if (control != INVALID_SOCKET)
            closesocket(control);
    }
    void Prepare() override
    {
        if (!root) {
            std::string line;
            control = StartPythonPeer("tests/peers/address_service.py", "", &line);
            ASSERT_NE(INVALID_SOCKET, control);
            unsigned service = 0, proxy = 0;
            ASSERT_EQ(2, sscanf(line.c_str(), "service=%u proxy=%u", &service, &proxy)) << line;
            snprintf(own, sizeof(own), "Software\\corvnet-tests\\sweep-%lu", GetCurrentProcessId());
            ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, own, 0, nullptr, 0,
                                                     KEY_ALL_ACCESS, nullptr, &root, nullptr));
            ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CURRENT_USER, root));
            HKEY settings;
            ASSERT_EQ(ERROR_SUCCESS,
                      RegCreateKeyExA(HKEY_CURRENT_USER, INET_SETTINGS_KEY, 0, nullptr, 0,
                                      KEY_SET_VALUE, nullptr, &settings, nullptr));
            std::string value = "127.0.0.1:" + std::to_string(service);
            RegSetValueExA(settings, "AddressService1", 0, REG_SZ,
                           reinterpret_cast<const BYTE *>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1));
            RegCloseKey(settings);
        }
        ForgetExternalAddress();
        HKEY settings;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegOpenKeyExA(HKEY_CURRENT_USER, INET_SETTINGS_KEY, 0, KEY_SET_VALUE, &settings));
        RegDeleteValueA(settings, "ExternalAddress");
        RegDeleteValueA(settings, "LastUpdated");
        RegCloseKey(settings);
    }
    bool Run() override
    {
        DWORD address = 0;
        return InetGetExternalAddress(&address) == 0 && address == 0x077100CB; // 203.0.113.7
    }
    void Use() override {}
    void Discard() override {}
};

// A connected socket that a process of the test's holds (a suspended copy of this program,
// which never runs), brought in: a success closes the other process's handle, a failure
// leaves it there, usable.
struct AttachFromProcess : Operation {
    PROCESS_INFORMATION child = {};
    SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET;
    HANDLE remote = nullptr; // the socket's handle in the child
    AttachFromProcess()
    {
        // Closing the other process's handle comes after the adoption and cannot undo it.
        tolerated = {"getsockopt", "getsockname", "getpeername", "DuplicateHandle"};
    }
    ~AttachFromProcess() override
    {
        if (child.hProcess) {
            TerminateProcess(child.hProcess, 0);
            WaitForSingleObject(child.hProcess, 5000);
            CloseHandle(child.hThread);
            CloseHandle(child.hProcess);
        }
    }
    // Whether the child still holds the socket; closes its handle either way.
    bool TakeBackRemote()
    {
        HANDLE back = nullptr;
        bool held = DuplicateHandle(child.hProcess, remote, GetCurrentProcess(), &back, 0, FALSE,
                                    DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS);
        if (held && closesocket(reinterpret_cast<SOCKET>(back)) != 0)
            CloseHandle(back);
        remote = nullptr;
        return held;
    }
    void Prepare() override
    {
        if (!child.hProcess) {
            char self[MAX_PATH];
            GetModuleFileNameA(nullptr, self, MAX_PATH);
            STARTUPINFOA startup = {};
            startup.cb = sizeof(startup);
            ASSERT_TRUE(CreateProcessA(self, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                       nullptr, nullptr, &startup, &child));
        }
        unsigned short port = 0;
        listener = RawListen(&port);
        SOCKET mine = RawConnect(port);
        peer = RawAccept(listener, 5000);
        ASSERT_NE(INVALID_SOCKET, peer);
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(mine),
                                    child.hProcess, &remote, 0, FALSE,
                                    DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
    }
    bool Run() override
    {
        result = InetAttachSocket(reinterpret_cast<SOCKET>(remote), child.dwProcessId);
        return result != INVALID_SOCKET;
    }
    void Use() override
    {
        EXPECT_EQ(4, InetWrite(result, "ping", 4));
        char buf[4];
        EXPECT_EQ(4, RawRecvAll(peer, buf, 4, 5000));
        EXPECT_EQ(0, InetDisconnect(result));
    }
    void Kept() override { EXPECT_TRUE(TakeBackRemote()) << "the other process lost it"; }
    void Discard() override
    {
        if (remote)
            TakeBackRemote();
        closesocket(peer);
        closesocket(listener);
    }
};

// The security provider's entries a secure connect and its records call, failed in turn as
// the test provider fails the sockets calls: in the library's copy of the provider's table
// (g_security.table) each stands behind a shim that refuses its n-th call with
// SEC_E_INTERNAL_ERROR and hands every other call to the platform's Schannel unchanged.
#define SECURITY_SHIMS(X)                                                                          \
    X(AcquireCredentialsHandleA, ACQUIRE_CREDENTIALS_HANDLE_FN_A,                                  \
      (SEC_CHAR * a, SEC_CHAR * b, ULONG c, PVOID d, PVOID e, SEC_GET_KEY_FN f, PVOID g,           \
       PCredHandle h, PTimeStamp i),                                                               \
      (a, b, c, d, e, f, g, h, i))                                                                 \
    X(InitializeSecurityContextA, INITIALIZE_SECURITY_CONTEXT_FN_A,                                \
      (PCredHandle a, PCtxtHandle b, SEC_CHAR * c, ULONG d, ULONG e, ULONG f, PSecBufferDesc g,    \
       ULONG h, PCtxtHandle i, PSecBufferDesc j, PULONG k, PTimeStamp l),                          \
      (a, b, c, d, e, f, g, h, i, j, k, l))                                                        \
    X(QueryContextAttributesA, QUERY_CONTEXT_ATTRIBUTES_FN_A, (PCtxtHandle a, ULONG b, void *c),   \
      (a, b, c))                                                                                   \
    X(EncryptMessage, ENCRYPT_MESSAGE_FN, (PCtxtHandle a, ULONG b, PSecBufferDesc c, ULONG d),     \
      (a, b, c, d))                                                                                \
    X(DecryptMessage, DECRYPT_MESSAGE_FN, (PCtxtHandle a, PSecBufferDesc b, ULONG c, PULONG d),    \
      (a, b, c, d))

struct SecurityShims {
    enum {
#define X(name, ...) SHIM_##name,
        SECURITY_SHIMS(X)
#undef X
            SHIM_COUNT
    };
    static inline const char *const names[SHIM_COUNT] = {
#define X(name, ...) #name,
        SECURITY_SHIMS(X)
#undef X
    };
    static inline SecurityFunctionTableA real;
    static inline volatile LONG calls[SHIM_COUNT], failAt[SHIM_COUNT];
    static bool Strikes(int i)
    {
        InterlockedIncrement(&calls[i]);
        return failAt[i] > 0 && InterlockedDecrement(&failAt[i]) == 0;
    }
#define X(name, type, params, args)                                                                \
    static SECURITY_STATUS SEC_ENTRY name params                                                   \
    {                                                                                              \
        return Strikes(SHIM_##name) ? SEC_E_INTERNAL_ERROR : real.name args;                       \
    }
    SECURITY_SHIMS(X)
#undef X
    // Puts the shims into the library's table (the provider loaded); Remove puts it back.
    static void Install()
    {
        real = g_security.table;
#define X(name, type, params, args) g_security.table.name = name;
        SECURITY_SHIMS(X)
#undef X
    }
    static void Remove()
    {
        g_security.table = real;
    }
    static int Index(const char *name)
    {
        for (int i = 0; i < SHIM_COUNT; i++)
            if (strcmp(names[i], name) == 0)
                return i;
        return -1;
    }
};

// The CryptoAPI calls the secure channel makes (CRYPTO_CALLS), failed in turn the same way:
// each bound entry of g_security stands behind a shim that refuses its n-th call (a null,
// FALSE or 0 result, E_FAIL as the last error) and calls crypt32 for every other.
#define CRYPTO_STRIP(...) __VA_ARGS__
struct CryptoShims {
    enum {
#define X(result, name, params) SHIM_##name,
        CRYPTO_CALLS(X)
#undef X
            SHIM_COUNT
    };
    static inline const char *const names[SHIM_COUNT] = {
#define X(result, name, params) #name,
        CRYPTO_CALLS(X)
#undef X
    };
    static inline volatile LONG calls[SHIM_COUNT], failAt[SHIM_COUNT];
    template <int I, typename R, typename... A> struct Shim {
        static inline R(WINAPI *real)(A...);
        static R WINAPI Call(A... a)
        {
            // A call without a result cannot fail, and is not counted as reached.
            if constexpr (!std::is_void_v<R>) {
                InterlockedIncrement(&calls[I]);
                if (failAt[I] > 0 && InterlockedDecrement(&failAt[I]) == 0) {
                    SetLastError(static_cast<DWORD>(E_FAIL));
                    return R();
                }
            }
            return real(a...);
        }
    };
#define X(result, name, params) using name##Shim = Shim<SHIM_##name, result, CRYPTO_STRIP params>;
    CRYPTO_CALLS(X)
#undef X
    static void Install()
    {
#define X(result, name, params)                                                                    \
    name##Shim::real = g_security.name;                                                            \
    g_security.name = name##Shim::Call;
        CRYPTO_CALLS(X)
#undef X
    }
    static void Remove()
    {
#define X(result, name, params) g_security.name = name##Shim::real;
        CRYPTO_CALLS(X)
#undef X
    }
    static int Index(const char *name)
    {
        for (int i = 0; i < SHIM_COUNT; i++)
            if (strcmp(names[i], name) == 0)
                return i;
        return -1;
    }
};

struct FaultSweep : ProviderTest {
    // One run of the operation with the fault that arm() sets and struck() disarms and
    // reports on; false when the fault was not reached. A run the fault fails must report
    // expectedError; one that succeeds all the same must be one that tolerated() allows.
    template <class Arm, class Struck, class Tolerated>
    bool RunOnce(Operation &op, Arm arm, Struck struck, DWORD expectedError, Tolerated tolerated,
                 int *lpFailures)
    {
        op.Prepare();
        if (HasFatalFailure())
            return false;
        Footprint before = Measure(provider);
        op.result = INVALID_SOCKET;
        arm();
        InetSetLastError(kSentinelError);
        bool succeeded = op.Run();
        DWORD error = InetGetLastError();
        bool reached = struck();
        if (!reached) {
            EXPECT_TRUE(succeeded) << "failed without a fault, error " << std::hex << error;
            if (succeeded)
                op.Use();
        } else if (succeeded) {
            EXPECT_TRUE(tolerated()) << "the operation went on without the failed step";
            if (op.keepsLastError)
                EXPECT_EQ(kSentinelError, error) << "a success recorded an error";
            op.Use();
        } else {
            ++*lpFailures;
            // 0: any error of the library's will do, so long as one was recorded.
            if (expectedError)
                EXPECT_EQ(expectedError, error);
            else
                EXPECT_TRUE(error != 0 && error != kSentinelError) << std::hex << error;
            EXPECT_EQ(INVALID_SOCKET, op.result) << "a failed run made a handle";
            op.Kept();
        }
        EXPECT_EQ(before, Measure(provider)) << "the run left this behind";
        op.Discard();
        return reached;
    }

    // A first run without a fault, which makes what the library keeps for good once it has
    // been needed (the handle table), so that the runs after it start from the same state.
    void WarmUp(Operation &op)
    {
        op.Prepare();
        if (HasFatalFailure())
            return;
        op.result = INVALID_SOCKET;
        if (op.Run())
            op.Use();
        else
            ADD_FAILURE() << "failed without a fault, error " << std::hex << InetGetLastError();
        op.Discard();
    }

    // The n-th call of each entry, for n = 1, 2, ...: arm(entry, n) sets the fault, struck(entry,
    // n) clears it and tells whether the run reached it. Returns how many runs failed.
    template <class Arm, class Struck>
    int SweepEntries(Operation &op, const std::vector<const char *> &entries, Arm arm,
                     Struck struck, DWORD expectedError)
    {
        int runs = 0, failures = 0;
        WarmUp(op);
        for (const char *entry : entries) {
            bool tolerated = false;
            for (const char *t : op.tolerated)
                tolerated = tolerated || strcmp(t, entry) == 0;
            for (int n = 1;; n++) {
                SCOPED_TRACE(testing::Message() << "call " << n << " of " << entry);
                if (++runs > kMostRuns) {
                    ADD_FAILURE() << "more than " << kMostRuns << " runs";
                    return failures;
                }
                bool reached = RunOnce(
                    op, [&] { arm(entry, n); }, [&] { return struck(entry, n); }, expectedError,
                    [&] { return tolerated; }, &failures);
                if (HasFatalFailure())
                    return failures;
                if (!reached)
                    break;
            }
        }
        return failures;
    }

    // Each entry the provider can fail, failing with kInjected.
    int SweepProviderFaults(Operation &op)
    {
        std::vector<const char *> entries;
        for (const char *entry : kEntries) {
            bool unswept = false;
            for (const char *u : op.unswept)
                unswept = unswept || strcmp(u, entry) == 0;
            if (!unswept && provider.FailCall(entry, 0, 0)) // not the entries that cannot fail
                entries.push_back(entry);
        }
        return SweepEntries(
            op, entries,
            [&](const char *entry, int n) {
                provider.Reset();
                provider.FailCall(entry, n, kInjected);
            },
            [&](const char *entry, int n) {
                provider.FailCall(entry, 0, 0);
                return provider.CallCount(entry) >= n;
            },
            op.anyError ? 0 : MapErrorCode(kInjected));
    }

    // Each of the library's platform calls, failing with ERROR_ACCESS_DENIED; any error of
    // the library's is then the right one.
    int SweepPlatformFaults(Operation &op)
    {
        g_countKernelHandles = true;
        std::vector<const char *> entries(kPlatformCallNames,
                                          kPlatformCallNames + PLATFORM_CALL_COUNT);
        return SweepEntries(
            op, entries,
            [](const char *entry, int n) {
                SetPlatformFault(PlatformCallIndex(entry), n, ERROR_ACCESS_DENIED);
            },
            [](const char *entry, int n) {
                INT call = PlatformCallIndex(entry);
                bool struck = PlatformCallCount(call) >= n;
                SetPlatformFault(call, 0, 0);
                return struck;
            },
            0);
    }

    // Each entry behind a table of shims (SecurityShims, CryptoShims): the operation loads the
    // security provider in its warm-up, and any error of the library's will do.
    template <class Shims> int SweepShimmedFaults(Operation &op)
    {
        WarmUp(op);
        if (!SecurityReady()) {
            ADD_FAILURE() << "the security provider was not loaded";
            return 0;
        }
        Shims::Install();
        std::vector<const char *> entries(Shims::names, Shims::names + Shims::SHIM_COUNT);
        int failures = SweepEntries(
            op, entries,
            [](const char *entry, int n) {
                int i = Shims::Index(entry);
                InterlockedExchange(&Shims::failAt[i], 0);
                InterlockedExchange(&Shims::calls[i], 0);
                InterlockedExchange(&Shims::failAt[i], n);
            },
            [](const char *entry, int n) {
                int i = Shims::Index(entry);
                InterlockedExchange(&Shims::failAt[i], 0);
                return Shims::calls[i] >= n;
            },
            0);
        Shims::Remove();
        return failures;
    }

    // The n-th allocation of the library, for n = 1, 2, ...; returns how many runs failed.
    // None of these operations can go on without an allocation it makes.
    int SweepAllocationFaults(Operation &op)
    {
        int failures = 0;
        WarmUp(op);
        for (int n = 1; n <= kMostRuns; n++) {
            SCOPED_TRACE(testing::Message() << "allocation " << n);
            bool reached = RunOnce(
                op, [&] { SetAllocationFault(n); }, AllocationFaultStruck,
                op.anyError ? 0 : LN_ERROR_OUT_OF_MEMORY, [] { return false; }, &failures);
            if (HasFatalFailure() || !reached)
                return failures;
        }
        ADD_FAILURE() << "the operation still allocates after " << kMostRuns << " allocations";
        return failures;
    }
};

// One sweep: an operation under one kind of fault.
enum FaultKind {
    PROVIDER_FAULTS,
    ALLOCATION_FAULTS,
    PLATFORM_FAULTS,
    SECURITY_FAULTS,
    CRYPTO_FAULTS
};

struct SweepCase {
    const char *name;
    std::unique_ptr<Operation> (*make)();
    FaultKind faults;
    bool failures; // whether some run must fail: a plain read allocates nothing
};

void PrintTo(const SweepCase &c, std::ostream *os)
{
    *os << c.name;
}

template <class Op> std::unique_ptr<Operation> Make()
{
    return std::make_unique<Op>();
}

const SweepCase kSweeps[] = {
    {"ConnectUnderProviderFaults", Make<Connect>, PROVIDER_FAULTS, true},
    {"ConnectUnderAllocationFaults", Make<Connect>, ALLOCATION_FAULTS, true},
    {"AsyncConnectUnderProviderFaults", Make<AsyncConnect>, PROVIDER_FAULTS, true},
    {"AsyncConnectUnderAllocationFaults", Make<AsyncConnect>, ALLOCATION_FAULTS, true},
    {"ListenUnderProviderFaults", Make<Listen>, PROVIDER_FAULTS, true},
    {"ListenUnderAllocationFaults", Make<Listen>, ALLOCATION_FAULTS, true},
    {"AcceptUnderProviderFaults", Make<Accept>, PROVIDER_FAULTS, true},
    {"AcceptUnderAllocationFaults", Make<Accept>, ALLOCATION_FAULTS, true},
    {"AcceptFromAsyncListenerUnderProviderFaults", Make<AcceptFromAsyncListener>, PROVIDER_FAULTS,
     true},
    {"AcceptFromAsyncListenerUnderAllocationFaults", Make<AcceptFromAsyncListener>,
     ALLOCATION_FAULTS, true},
    {"ReadUnderProviderFaults", Make<Read>, PROVIDER_FAULTS, true},
    {"ReadUnderAllocationFaults", Make<Read>, ALLOCATION_FAULTS, false},
    {"AdoptUnderProviderFaults", Make<Adopt>, PROVIDER_FAULTS, true},
    {"AdoptUnderAllocationFaults", Make<Adopt>, ALLOCATION_FAULTS, true},
    {"LoadHostFileUnderPlatformFaults", Make<LoadHostFile>, PLATFORM_FAULTS, true},
    {"LoadHostFileUnderAllocationFaults", Make<LoadHostFile>, ALLOCATION_FAULTS, true},
    {"StoreStreamToFileUnderPlatformFaults", Make<StoreStreamToFile>, PLATFORM_FAULTS, true},
    {"StoreStreamToFileUnderProviderFaults", Make<StoreStreamToFile>, PROVIDER_FAULTS, true},
    {"ReadStreamToGlobalUnderPlatformFaults", Make<ReadStreamToGlobal>, PLATFORM_FAULTS, true},
    {"ReadLineUnderProviderFaults", Make<ReadLine>, PROVIDER_FAULTS, true},
    {"ReadLineUnderAllocationFaults", Make<ReadLine>, ALLOCATION_FAULTS, false},
    {"ReadStreamToFileHandleUnderPlatformFaults", Make<ReadStreamToFileHandle>, PLATFORM_FAULTS,
     true},
    {"ReadStreamToHandleUnderProviderFaults", Make<ReadStreamToHandle>, PROVIDER_FAULTS, true},
    {"ReadStreamToHandleUnderPlatformFaults", Make<ReadStreamToHandle>, PLATFORM_FAULTS, true},
    {"WriteStreamFromFileUnderPlatformFaults", Make<WriteStreamFromFile>, PLATFORM_FAULTS, true},
    {"WriteStreamFromFileUnderProviderFaults", Make<WriteStreamFromFile>, PROVIDER_FAULTS, true},
    {"ExternalAddressUnderProviderFaults", Make<AskExternalAddress>, PROVIDER_FAULTS, true},
    {"ExternalAddressUnderPlatformFaults", Make<AskExternalAddress>, PLATFORM_FAULTS, true},
    {"ExternalAddressUnderAllocationFaults", Make<AskExternalAddress>, ALLOCATION_FAULTS, true},
    {"AttachFromProcessUnderPlatformFaults", Make<AttachFromProcess>, PLATFORM_FAULTS, true},
    {"AttachFromProcessUnderProviderFaults", Make<AttachFromProcess>, PROVIDER_FAULTS, true},
    {"AttachFromProcessUnderAllocationFaults", Make<AttachFromProcess>, ALLOCATION_FAULTS, true},
    {"SecureConnectUnderProviderFaults", Make<SecureConnect>, PROVIDER_FAULTS, true},
    {"SecureConnectUnderAllocationFaults", Make<SecureConnect>, ALLOCATION_FAULTS, true},
    {"SecureConnectUnderSecurityFaults", Make<SecureConnect>, SECURITY_FAULTS, true},
    {"SecureExchangeUnderSecurityFaults", Make<SecureExchange>, SECURITY_FAULTS, true},
    {"SecureConnectUnderCryptoFaults", Make<SecureConnect>, CRYPTO_FAULTS, true},
    {"SecureExchangeUnderProviderFaults", Make<SecureExchange>, PROVIDER_FAULTS, true},
};

struct Sweep : FaultSweep, ::testing::WithParamInterface<SweepCase> {};

TEST_P(Sweep, FailsCleanlyAtEveryStep)
{
    std::unique_ptr<Operation> op = GetParam().make();
    int failures = GetParam().faults == ALLOCATION_FAULTS ? SweepAllocationFaults(*op)
                   : GetParam().faults == PLATFORM_FAULTS ? SweepPlatformFaults(*op)
                   : GetParam().faults == SECURITY_FAULTS ? SweepShimmedFaults<SecurityShims>(*op)
                   : GetParam().faults == CRYPTO_FAULTS   ? SweepShimmedFaults<CryptoShims>(*op)
                                                          : SweepProviderFaults(*op);
    EXPECT_EQ(GetParam().failures, failures > 0) << failures << " runs failed";
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, Sweep, ::testing::ValuesIn(kSweeps),
                         [](const ::testing::TestParamInfo<SweepCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
