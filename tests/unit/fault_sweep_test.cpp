// Connects (synchronous and asynchronous), listens, accepts (on a plain and on an
// asynchronous listener), adopts a socket and reads with a fault in each of their steps in turn:
// the n-th call of a provider entry fails (the test provider's injection, entry by entry), and
// separately the n-th allocation of the library, for n = 1, 2, ... until the operation
// completes without reaching the n-th. Each time the operation fails with the injected
// error, or, where the library is meant to go on without the failed step, succeeds with a
// handle that works; and it leaves no handle, no provider socket and no heap memory behind.
#include "provider_fixture.h"
#include "listener_connection.h"
#include <memory>
#include <ostream>
#include <string.h>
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
    bool operator==(const Footprint &o) const
    {
        return handles == o.handles && sockets == o.sockets && heaps == o.heaps &&
               heapBytes == o.heapBytes && heapBlocks == o.heapBlocks;
    }
};

std::ostream &operator<<(std::ostream &os, const Footprint &f)
{
    return os << f.handles << " handles, " << f.sockets << " sockets, " << f.heaps << " heaps, "
              << f.heapBlocks << " blocks of " << f.heapBytes << " bytes";
}

Footprint Measure(const TestProvider &provider)
{
    Footprint f = {EnumThreadSockets(nullptr, 0, FALSE), provider.OpenSockets(),
                   GetProcessHeaps(0, nullptr), 0, 0};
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
    SOCKET result = INVALID_SOCKET;      // the handle a successful run made, if it makes one
    bool keepsLastError = true;          // a success leaves the recorded error alone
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
            EXPECT_EQ(expectedError, error);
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

    // The n-th call of each entry the provider can fail, for n = 1, 2, ...; returns how
    // many runs failed.
    int SweepProviderFaults(Operation &op)
    {
        int runs = 0, failures = 0;
        WarmUp(op);
        for (const char *entry : kEntries) {
            if (!provider.FailCall(entry, 0, 0))
                continue; // an entry that cannot fail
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
                    op,
                    [&] {
                        provider.Reset();
                        provider.FailCall(entry, n, kInjected);
                    },
                    [&] {
                        provider.FailCall(entry, 0, 0);
                        return provider.CallCount(entry) >= n;
                    },
                    MapErrorCode(kInjected), [&] { return tolerated; }, &failures);
                if (HasFatalFailure())
                    return failures;
                if (!reached)
                    break;
            }
        }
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
                op, [&] { SetAllocationFault(n); }, AllocationFaultStruck, LN_ERROR_OUT_OF_MEMORY,
                [] { return false; }, &failures);
            if (HasFatalFailure() || !reached)
                return failures;
        }
        ADD_FAILURE() << "the operation still allocates after " << kMostRuns << " allocations";
        return failures;
    }
};

// One sweep: an operation under one kind of fault.
struct SweepCase {
    const char *name;
    std::unique_ptr<Operation> (*make)();
    bool allocations; // faults of the library's allocations, else of the provider's calls
    bool failures;    // whether some run must fail: a plain read allocates nothing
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
    {"ConnectUnderProviderFaults", Make<Connect>, false, true},
    {"ConnectUnderAllocationFaults", Make<Connect>, true, true},
    {"AsyncConnectUnderProviderFaults", Make<AsyncConnect>, false, true},
    {"AsyncConnectUnderAllocationFaults", Make<AsyncConnect>, true, true},
    {"ListenUnderProviderFaults", Make<Listen>, false, true},
    {"ListenUnderAllocationFaults", Make<Listen>, true, true},
    {"AcceptUnderProviderFaults", Make<Accept>, false, true},
    {"AcceptUnderAllocationFaults", Make<Accept>, true, true},
    {"AcceptFromAsyncListenerUnderProviderFaults", Make<AcceptFromAsyncListener>, false, true},
    {"AcceptFromAsyncListenerUnderAllocationFaults", Make<AcceptFromAsyncListener>, true, true},
    {"ReadUnderProviderFaults", Make<Read>, false, true},
    {"ReadUnderAllocationFaults", Make<Read>, true, false},
    {"AdoptUnderProviderFaults", Make<Adopt>, false, true},
    {"AdoptUnderAllocationFaults", Make<Adopt>, true, true},
};

struct Sweep : FaultSweep, ::testing::WithParamInterface<SweepCase> {};

TEST_P(Sweep, FailsCleanlyAtEveryStep)
{
    std::unique_ptr<Operation> op = GetParam().make();
    int failures = GetParam().allocations ? SweepAllocationFaults(*op) : SweepProviderFaults(*op);
    EXPECT_EQ(GetParam().failures, failures > 0) << failures << " runs failed";
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, Sweep, ::testing::ValuesIn(kSweeps),
                         [](const ::testing::TestParamInfo<SweepCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
