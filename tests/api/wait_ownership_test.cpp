// Who owns a wait: calls made on a waiting handle from code run inside the wait (the same
// thread, nested) or from another thread must leave the wait its mark, never cancel a wait
// that is not the handle's, and never free a record that a wait still uses.
#include "provider_fixture.h"
#include "full_listener.h"
#include "listener_connection.h"
#include <string.h>
#include <vector>
#include <stdio.h>

namespace {

// These tests run code from inside the library's waits through the provider's wait callback, or
// from a second thread, and check how the interrupted wait then ends. A callback gets a struct
// from the test's stack, makes its calls on the waiting handle and stores the results, which the
// test checks once the blocking call has returned. Callbacks may run repeatedly, so each struct
// guards its work to happen once. The callback has to be removed before its struct goes away,
// which is why TearDown clears it first, even after a failed assertion has left the test early.
struct WaitOwnership : ProviderTest {
    SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET;
    void TearDown() override
    {
        provider.SetWaitCallback(nullptr, nullptr);
        if (peer != INVALID_SOCKET)
            closesocket(peer);
        if (listener != INVALID_SOCKET)
            closesocket(listener);
        ProviderTest::TearDown();
    }
};

// ---- A nested call on the waiting handle -----------------------------------------------

struct NestedOnSameHandle {
    SOCKET h = INVALID_SOCKET;
    // The test expects exactly one call: the refused write must not start a wait of its own, and
    // the abort must end the outer wait at once.
    int calls = 0;
    INT nested = 0;
    DWORD nestedError = 0;
    BOOL blockingAfter = FALSE;
    INT statusAfter = 0;
    // Starts at a value other than the expected 0, so an abort that was never made cannot pass for
    // a successful one.
    INT abort = -2;
    static VOID CALLBACK Run(LPCSTR, SOCKET, LPVOID p)
    {
        NestedOnSameHandle *n = static_cast<NestedOnSameHandle *>(p);
        if (n->calls++)
            return;
        // e.g. a timer handler that writes a keep-alive on the connection being read
        n->nested = InetWrite(n->h, "x", 1);
        // Read at once, before the queries below can replace the thread's last error.
        n->nestedError = InetGetLastError();
        n->blockingAfter = InetIsBlocking(n->h);
        n->statusAfter = InetGetStatus(n->h);
        // Comes last because it ends the outer read, after which the blocking mark and status
        // could no longer be observed.
        n->abort = InetAbortConnection(n->h);
    }
};

TEST_F(WaitOwnership, NestedWriteInsideAReadWaitKeepsTheReadMarkedAsWaiting)
{
    SOCKET h = ConnectToRawListener(&listener, &peer);
    ASSERT_NE(INVALID_SOCKET, h);
    ASSERT_EQ(0, InetSetTimeout(h, 10));
    NestedOnSameHandle n;
    n.h = h;
    provider.SetWaitCallback(NestedOnSameHandle::Run, &n);
    char buf[8];
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
    // Saved before the callback is removed, so that no later call can change the error being
    // checked.
    DWORD readError = InetGetLastError();
    provider.SetWaitCallback(nullptr, nullptr);
    ASSERT_EQ(1, n.calls);
    EXPECT_EQ(INET_ERROR, n.nested);
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, n.nestedError);
    EXPECT_TRUE(n.blockingAfter) << "the outer read is still waiting";
    EXPECT_EQ(INET_STATUS_READ, n.statusAfter);
    EXPECT_EQ(0, n.abort);
    EXPECT_EQ(LN_ERROR_CONNECTION_ABORTED, readError) << std::hex << readError;
}

struct NestedInConnect {
    SOCKET h = INVALID_SOCKET;
    int calls = 0;
    static VOID CALLBACK Run(LPCSTR, SOCKET, LPVOID p)
    {
        NestedInConnect *n = static_cast<NestedInConnect *>(p);
        if (n->calls++)
            return;
        // InetConnectA has not returned yet, so the handle can only be learned by asking which one
        // is blocking.
        n->h = InetGetBlockingSocket();
        char b;
        InetRead(n->h, &b, 1); // refused: the thread is inside a blocking call
    }
};

TEST_F(WaitOwnership, FailedConnectLeavesNoHandleEvenAfterANestedCallOnIt)
{
    FullListener full;
    ASSERT_TRUE(full.Open());
    NestedInConnect n;
    provider.SetWaitCallback(NestedInConnect::Run, &n);
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", full.port, INET_PROTOCOL_TCP, 1));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    provider.SetWaitCallback(nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, n.h);
    // The connect timed out, so its handle must be unknown by now. A record kept alive by the
    // nested read would still answer with a status.
    EXPECT_EQ(INET_ERROR, InetGetStatus(n.h)) << "the failed connect left its handle behind";
    InetDisconnect(n.h);
}

// ---- Cancelling another thread's handle from inside one's own wait ----------------------

struct CrossThread {
    SOCKET a = INVALID_SOCKET; // main thread's handle, waiting in a read
    SOCKET b = INVALID_SOCKET; // the other thread's handle
    SOCKET peerB = INVALID_SOCKET;
    SOCKET peerA = INVALID_SOCKET;
    // Manual reset, so the event stays set: the other thread gets through even when the main
    // thread's wait began first, and setting it again does no harm.
    HANDLE aWaiting = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    INT cancel = -2;
    INT readB = -2;
    DWORD readBError = 0;
    static VOID CALLBACK Run(LPCSTR, SOCKET s, LPVOID p)
    {
        CrossThread *c = static_cast<CrossThread *>(p);
        if (s == c->a) {
            SetEvent(c->aWaiting);
        } else if (s == c->b && c->cancel == -2) {
            // Runs on b's thread while b itself waits. Since cancel then no longer holds -2, a
            // later callback for b does nothing.
            c->cancel = InetCancelBlockingCall(c->a); // a's read, on the main thread
            send(c->peerB, "ok", 2, 0);               // b's read can now complete
        }
    }
    static DWORD WINAPI Thread(LPVOID p)
    {
        CrossThread *c = static_cast<CrossThread *>(p);
        if (!InetInitializeExA(TEST_PROVIDER_MODULE, nullptr, nullptr))
            return 1;
        SOCKET listener = INVALID_SOCKET;
        SOCKET b = ConnectToRawListener(&listener, &c->peerB);
        // b's read must not start before a is waiting, or the cancel would find no blocking call
        // on a.
        if (WaitForSingleObject(c->aWaiting, 10000) == WAIT_OBJECT_0 && b != INVALID_SOCKET) {
            InetSetTimeout(b, 10);
            // Published only now, so waits during b's own connect are not taken for its read.
            c->b = b;
            char buf[8];
            c->readB = InetRead(b, buf, sizeof(buf));
            c->readBError = InetGetLastError();
            InetDisconnect(b);
        }
        send(c->peerA, "go", 2, 0); // ends a's wait whatever happened
        closesocket(c->peerB);
        closesocket(listener);
        InetUninitialize();
        return 0;
    }
};

// The expected course: a waits, b starts reading, b's callback cancels a and sends "ok" to b. a's
// read then ends as cancelled and b's read returns 2. Had the cancel hit the calling thread's own
// wait, b would report an error instead.
TEST_F(WaitOwnership, CancelOfAnotherThreadsHandleDoesNotCancelTheCallersOwnWait)
{
    CrossThread c;
    c.a = ConnectToRawListener(&listener, &peer);
    ASSERT_NE(INVALID_SOCKET, c.a);
    c.peerA = peer;
    ASSERT_EQ(0, InetSetTimeout(c.a, 10));
    provider.SetWaitCallback(CrossThread::Run, &c);
    HANDLE t = CreateThread(nullptr, 0, CrossThread::Thread, &c, 0, nullptr);
    char buf[8];
    EXPECT_EQ(INET_ERROR, InetRead(c.a, buf, sizeof(buf)));
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError()) << "a's cancel flag ends a's read";
    // The thread uses c, which lives on this stack, so the test must not go on before it has
    // ended.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 20000));
    CloseHandle(t);
    provider.SetWaitCallback(nullptr, nullptr);
    EXPECT_EQ(0, c.cancel);
    EXPECT_EQ(2, c.readB) << "b's read was cancelled instead: error " << std::hex << c.readBError;
}

// ---- INET_INIT_ANYTHREAD: an abort from another thread while the owner waits -------------

struct WaitOwnershipAnyThread : LibraryTest {
    // The options are set in the constructor because the test framework runs SetUp, where the
    // library is started, only after construction.
    WaitOwnershipAnyThread() { initOptions = INET_INIT_STARTUP | INET_INIT_ANYTHREAD; }
};

TEST_F(WaitOwnershipAnyThread, AbortFromAnotherThreadDuringAReadDoesNotFreeTheWaitingRecord)
{
    SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET;
    SOCKET h = ConnectToRawListener(&listener, &peer);
    ASSERT_NE(INVALID_SOCKET, h);
    ASSERT_EQ(0, InetSetTimeout(h, 3));
    struct Other {
        SOCKET h;
        BOOL blockingBefore = FALSE;
        INT abort = -2;
        INT statusAfter = 0;
        static DWORD WINAPI Run(LPVOID p)
        {
            Other *o = static_cast<Other *>(p);
            // Gives the main thread time to enter its read. blockingBefore then records whether it
            // really was waiting.
            Sleep(700);
            o->blockingBefore = InetIsBlocking(o->h);
            o->abort = InetAbortConnection(o->h);
            // Asked right after the abort, when the owner may not have left its wait. Any status
            // but INET_ERROR shows that the record still exists.
            o->statusAfter = InetGetStatus(o->h);
            return 0;
        }
    } other = {h};
    HANDLE t = CreateThread(nullptr, 0, Other::Run, &other, 0, nullptr);
    char buf[8];
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
    DWORD readError = InetGetLastError();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 10000));
    CloseHandle(t);
    EXPECT_TRUE(other.blockingBefore);
    EXPECT_EQ(0, other.abort);
    EXPECT_NE(INET_ERROR, other.statusAfter)
        << "the record was freed while its owner was still waiting on it";
    EXPECT_EQ(LN_ERROR_CONNECTION_ABORTED, readError) << std::hex << readError;
    // This fixture does not derive from WaitOwnership, so the test closes its raw sockets itself.
    closesocket(peer);
    closesocket(listener);
}

} // namespace
