// Handles moved between threads (InetAttachThread), given up with their socket left open
// (InetDetachSocket) and adopted (InetAttachSocket): in this process, from a child process
// the test starts, and as a listener that is then accepted on.
#include "library_fixture.h"
#include "listener_connection.h"
#include "transfer_support.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

// Starts the library on the test's own thread, which therefore owns the handles made in the test
// body. The assertion in SetUp keeps the body from running when the start fails.
class HandleTransfer : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(StartLibrary()); }
    void TearDown() override { StopLibrary(); }
};

// Whether the provider still routes the socket's notifications somewhere: blocking mode is
// refused (WSAEINVAL) while they are selected.
bool NotificationSelected(SOCKET s)
{
    u_long blocking = 0;
    // The probe has a side effect: where nothing is selected the call succeeds and leaves the
    // socket in blocking mode. Callers that receive on the raw socket afterwards get a blocking
    // socket.
    return ioctlsocket(s, FIONBIO, &blocking) == SOCKET_ERROR && WSAGetLastError() == WSAEINVAL;
}

// n bytes from a raw socket, fewer when it closed or 5 s passed.
std::string RawRead(SOCKET s, int n)
{
    char buffer[64] = {};
    // Requests above 64 are cut to the buffer size, so a longer expected text could never match.
    int got = RawRecvAll(s, buffer, n < 64 ? n : 64, 5000);
    // An error result below zero becomes an empty string here, as a negative length would turn
    // into a huge size.
    return std::string(buffer, got > 0 ? got : 0);
}

// A raw connection of the test's own, both ends raw sockets: mine is for the library to
// adopt (closed by its release), the listener and the peer close with the object.
struct RawConnection {
    // All three start out invalid so that the destructor can run after an Open that failed half
    // way; closing an invalid socket merely returns an error.
    SOCKET listener = INVALID_SOCKET, mine = INVALID_SOCKET, peer = INVALID_SOCKET;
    unsigned short port = 0;
    bool Open()
    {
        listener = RawListen(&port);
        mine = RawConnect(port);
        // Connecting before accepting works on one thread because the system completes the
        // connection into the listener's backlog, where it waits for this accept.
        peer = RawAccept(listener, 5000);
        return mine != INVALID_SOCKET && peer != INVALID_SOCKET;
    }
    ~RawConnection()
    {
        closesocket(peer);
        closesocket(listener);
    }
};

// Stored as the last error before a call, it is still there afterwards only if the call recorded
// nothing, which tells a silent success from one that overwrote the error.
const DWORD kSentinel = LN_ERROR_FILE_EMPTY; // a last error no transfer call records

TEST_F(HandleTransfer, AMovedHandleServesItsNewOwnerAndRefusesTheOldOne)
{
    RawPair pair;
    ASSERT_TRUE(pair.Open());
    DWORD self = GetCurrentThreadId();
    // The worker returns the number of the step that failed, or 0 when all passed, because its
    // checks are plain comparisons; the one assertion on the result then names the step.
    DWORD other = OnOtherThread([&]() -> DWORD {
        if (!InetInitializeA(nullptr, nullptr))
            return 1;
        if (InetWrite(pair.handle, "x", 1) != INET_ERROR ||
            InetGetLastError() != LN_ERROR_NOT_HANDLE_OWNER)
            return 2;
        // Thread id 0 stands for the calling thread, and the return value is the previous owner.
        // The first call therefore answers with the test thread's id and the second, a move to
        // itself, with the worker's own.
        if (InetAttachThread(pair.handle, 0) != static_cast<INT>(self))
            return 3;
        if (InetAttachThread(pair.handle, 0) != static_cast<INT>(GetCurrentThreadId()))
            return 4;
        if (InetWrite(pair.handle, "moved", 5) != 5)
            return 5;
        // Given back, named by id this time.
        return InetAttachThread(pair.handle, self) == static_cast<INT>(GetCurrentThreadId()) ? 0
                                                                                             : 6;
    });
    EXPECT_EQ(0u, other);
    EXPECT_EQ("moved", RawRead(pair.peerEnd, 5));
    // Writing from the test thread shows that ownership really came back, since step 2 proved that
    // a thread which isn't the owner is refused.
    EXPECT_EQ(1, InetWrite(pair.handle, "!", 1)) << std::hex << InetGetLastError();

    EXPECT_EQ(-1, InetAttachThread(pair.handle + 4000, 0));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

TEST_F(HandleTransfer, DetachLeavesTheSocketOpenForAnotherThreadToAdopt)
{
    RawPair pair;
    ASSERT_TRUE(pair.Open());
    EXPECT_TRUE(InetDetachSocket(pair.handle, 0));
    // Once detached, the number means nothing to the library although the socket behind it is
    // open, so the status query fails like one for an unknown handle.
    EXPECT_EQ(INET_ERROR, InetGetStatus(pair.handle));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    // Sent while no library handle exists for the socket: the two bytes wait in the system's
    // receive buffer and must reach whoever adopts it.
    ASSERT_EQ(2, send(pair.peerEnd, "hi", 2, 0));

    SOCKET adopted = INVALID_SOCKET;
    DWORD owner = 0;
    std::string got;
    EXPECT_EQ(0u, OnOtherThread([&]() -> DWORD {
                  if (!InetInitializeA(nullptr, nullptr))
                      return 1;
                  // Within one process adoption keeps the socket's number, so the result has to
                  // equal the detached handle.
                  adopted = InetAttachSocket(pair.handle, 0);
                  owner = GetCurrentThreadId();
                  if (adopted != pair.handle)
                      return 2;
                  got = ReadCount(adopted, 2);
                  return InetWrite(adopted, "back", 4) == 4 ? 0 : 3;
              }));
    EXPECT_EQ("hi", got);
    EXPECT_EQ("back", RawRead(pair.peerEnd, 4));
    // The adopting thread owns a fresh, idle record.
    EXPECT_EQ(INET_ERROR, InetWrite(adopted, "x", 1));
    EXPECT_EQ(LN_ERROR_NOT_HANDLE_OWNER, InetGetLastError());
    // The move has to come before the timeout query below, which answers only the owner. Its
    // return value also confirms that the adopting thread was the owner until now.
    EXPECT_EQ(static_cast<INT>(owner), InetAttachThread(adopted, 0));
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(adopted));
    // The timeout of a record on which none was set; nothing carries over from the detached one.
    EXPECT_EQ(60, InetGetTimeout(adopted));
}

TEST_F(HandleTransfer, DetachChecksTheNamedOwnerOnly)
{
    RawPair pair;
    ASSERT_TRUE(pair.Open());
    // A wrong owner is an error, but a handle the library doesn't know counts as already detached:
    // the call returns TRUE and the sentinel stays in place. Only the missing handle and the wrong
    // owner replace it.
    struct Case {
        const char *what;
        SOCKET handle;
        DWORD thread;
        BOOL result;
        DWORD error;
    } cases[] = {
        {"no handle", INVALID_SOCKET, 0, FALSE, LN_ERROR_INVALID_HANDLE},
        {"another owner named", pair.handle, GetCurrentThreadId() + 1, FALSE,
         LN_ERROR_INVALID_HANDLE},
        {"an unknown handle", pair.handle + 4000, 0, TRUE, kSentinel},
    };
    for (const Case &c : cases) {
        InetSetLastError(kSentinel);
        EXPECT_EQ(c.result, InetDetachSocket(c.handle, c.thread)) << c.what;
        EXPECT_EQ(c.error, InetGetLastError()) << c.what;
    }
    EXPECT_EQ(1, InetWrite(pair.handle, "x", 1)) << "the handle is still known";
}

TEST_F(HandleTransfer, DetachByAnotherThreadCancelsTheOwnersNotification)
{
    RawPair pair;
    ASSERT_TRUE(pair.Open());
    EventRecorder recorder;
    ASSERT_NE(nullptr, recorder.hWnd);
    ASSERT_EQ(0, InetEnableEvents(pair.handle, recorder.hWnd, recorder.eventMessage));
    // Confirms that the probe reports a selection while one exists; without this, the opposite
    // result after the detach would prove nothing.
    ASSERT_TRUE(NotificationSelected(pair.handle));
    DWORD self = GetCurrentThreadId();
    BOOL detached = FALSE;
    DWORD error = 0;
    OnOtherThread([&]() -> DWORD {
        InetInitializeA(nullptr, nullptr);
        InetSetLastError(kSentinel);
        // A thread that isn't the owner may detach if it names the owner's id.
        detached = InetDetachSocket(pair.handle, self);
        error = InetGetLastError();
        return 0;
    });
    EXPECT_TRUE(detached);
    EXPECT_EQ(kSentinel, error) << "success records nothing";
    EXPECT_FALSE(NotificationSelected(pair.handle));
    EXPECT_EQ(2, send(pair.peerEnd, "ok", 2, 0));
    char buffer[4] = {};
    // The bytes are read with the raw socket function because the library has given the handle up.
    // For the same reason the test closes the socket itself.
    EXPECT_EQ(2, RawRecvAll(pair.handle, buffer, 2, 5000));
    closesocket(pair.handle);
}

// Counts the thread's windows of the library's class ("Corvane" and its version).
BOOL CALLBACK CountWindow(HWND hWnd, LPARAM count)
{
    char name[64] = {};
    GetClassNameA(hWnd, name, sizeof(name));
    // Only the first seven characters are compared, so the version that follows them doesn't
    // matter.
    if (strncmp(name, "Corvane", 7) == 0)
        ++*reinterpret_cast<int *>(count);
    // TRUE keeps the enumeration going; FALSE would stop it at the first window and spoil the
    // count.
    return TRUE;
}

// Counts for the calling thread only, so it must run on the thread that owns the handle, where the
// hidden window is created.
int ThreadWindows()
{
    int count = 0;
    EnumThreadWindows(GetCurrentThreadId(), CountWindow, reinterpret_cast<LPARAM>(&count));
    return count;
}

VOID CALLBACK NoEvent(SOCKET, UINT, DWORD, DWORD) {}

TEST_F(HandleTransfer, DetachDestroysTheHandlesOwnWindowWhoeverDetaches)
{
    for (bool fromOwner : {true, false}) {
        SCOPED_TRACE(fromOwner ? "the owner detaches" : "another thread detaches");
        RawPair pair;
        ASSERT_TRUE(pair.Open());
        // Taken as a base because the thread may already have windows of this class; the checks
        // look at the difference of one, not at an absolute count.
        int before = ThreadWindows();
        // A callback for a provider event gives the handle a hidden window of its own.
        ASSERT_EQ(0, InetRegisterEvent(pair.handle, INET_EVENT_READ, NoEvent, 0));
        ASSERT_EQ(before + 1, ThreadWindows());
        DWORD self = GetCurrentThreadId();
        // The owner can pass 0, while the other thread has to name the owner. Both must end with
        // the same result.
        BOOL detached = fromOwner ? InetDetachSocket(pair.handle, 0)
                                  : static_cast<BOOL>(OnOtherThread([&]() -> DWORD {
                                        return InetDetachSocket(pair.handle, self);
                                    }));
        EXPECT_TRUE(detached);
        // From another thread the window is closed through this thread's messages.
        EXPECT_TRUE(PumpUntil([&] { return ThreadWindows() == before; }, 5000));
        EXPECT_FALSE(NotificationSelected(pair.handle));
        closesocket(pair.handle);
    }
}

TEST_F(HandleTransfer, AnAdoptedHandleWithNotificationStillSelectedIsMadeBlocking)
{
    EventRecorder recorder;
    RawConnection c;
    ASSERT_TRUE(c.Open());
    // The former owner's selection is left in place, as an asynchronous owner leaves it.
    ASSERT_EQ(0, WSAAsyncSelect(c.mine, recorder.hWnd, WM_USER + 9, FD_READ));
    // Selecting window messages also made the socket non-blocking, so adoption has to cancel the
    // selection first: blocking mode is refused while it stands.
    ASSERT_EQ(c.mine, InetAttachSocket(c.mine, 0)) << std::hex << InetGetLastError();
    EXPECT_FALSE(NotificationSelected(c.mine));
    EXPECT_EQ(1, InetWrite(c.mine, "z", 1));
    EXPECT_EQ("z", RawRead(c.peer, 1));
}

// A blocking read of the owner, from which the handle must not be taken away.
struct WaitingOwner {
    RawPair pair;
    HANDLE thread = nullptr;
    DWORD id = 0;
    // Written by the waiting thread and read by the test only after that thread has ended, so it
    // needs no lock.
    INT result = 0;
    static DWORD WINAPI Run(LPVOID p)
    {
        WaitingOwner *w = static_cast<WaitingOwner *>(p);
        char buffer[8];
        w->result = InetRead(w->pair.handle, buffer, sizeof(buffer));
        return 0;
    }
};

TEST_F(HandleTransfer, AHandleInABlockingWaitIsNeitherDetachedNorMoved)
{
    WaitingOwner w;
    ASSERT_TRUE(w.pair.Open());
    // Created suspended so that its id is known and the handle can be moved to it before it reads.
    // Running at once, it could call InetRead while the test thread is still the owner and be
    // refused.
    w.thread = CreateThread(nullptr, 0, WaitingOwner::Run, &w, CREATE_SUSPENDED, &w.id);
    ASSERT_EQ(static_cast<INT>(GetCurrentThreadId()), InetAttachThread(w.pair.handle, w.id));
    // Any thread may look at the status from here on, to see the wait begin.
    INITDATAA data = {};
    data.dwSize = sizeof(data);
    data.dwOptions = INET_INIT_ANYTHREAD;
    ASSERT_TRUE(InetInitializeExA(nullptr, nullptr, &data));
    ResumeThread(w.thread);
    // The refusals below hold only during the wait. Detaching before the read has begun could
    // succeed and take the handle from under the thread.
    EXPECT_TRUE(PumpUntil([&] { return InetGetStatus(w.pair.handle) == INET_STATUS_READ; }, 5000));
    EXPECT_FALSE(InetDetachSocket(w.pair.handle, w.id));
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, InetGetLastError());
    EXPECT_EQ(-1, InetAttachThread(w.pair.handle, 0));
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, InetGetLastError());
    // INVALID_SOCKET becomes -1 in the cast. Adopting a handle that the library already holds is
    // refused as well.
    EXPECT_EQ(-1, static_cast<INT>(InetAttachSocket(w.pair.handle, 0)));
    // Three bytes end the read, whose result is therefore 3 although its buffer holds eight.
    send(w.pair.peerEnd, "end", 3, 0);
    WaitForSingleObject(w.thread, 10000);
    CloseHandle(w.thread);
    EXPECT_EQ(3, w.result);
    // With the wait over the same move succeeds, and the previous owner it reports is still the
    // waiting thread, so the refused calls changed nothing.
    EXPECT_EQ(static_cast<INT>(w.id), InetAttachThread(w.pair.handle, 0));
}

TEST_F(HandleTransfer, DetachIsRefusedWhileReadAheadBytesAreUnread)
{
    RawPair pair;
    ASSERT_TRUE(pair.Open());
    // Ten bytes, two lines of five. Reading the first line leaves "two" and its line end inside
    // the library, where a new holder of the socket could not find them, so the detach has to be
    // refused.
    ASSERT_EQ(10, send(pair.peerEnd, "one\r\ntwo\r\n", 10, 0));
    char line[32] = {};
    INT length = sizeof(line);
    ASSERT_TRUE(InetReadLineA(pair.handle, line, &length));
    EXPECT_STREQ("one", line);
    EXPECT_FALSE(InetDetachSocket(pair.handle, 0));
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, InetGetLastError());
    // The variable carries the buffer size into the call, so it is set again before the second
    // line is read.
    length = sizeof(line);
    ASSERT_TRUE(InetReadLineA(pair.handle, line, &length));
    EXPECT_STREQ("two", line);
    // Both lines have been handed out, nothing is held back, and the same detach now succeeds.
    EXPECT_TRUE(InetDetachSocket(pair.handle, 0));
    closesocket(pair.handle);
}

TEST_F(HandleTransfer, AnAdoptedConnectionIsConnectedWithBothPorts)
{
    RawConnection c;
    ASSERT_TRUE(c.Open());
    SOCKET mine = c.mine, peer = c.peer;
    unsigned short port = c.port;
    ASSERT_EQ(mine, InetAttachSocket(mine, 0)) << std::hex << InetGetLastError();
    EXPECT_TRUE(InetIsConnected(mine));
    EXPECT_FALSE(InetIsListening(mine));
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(mine));
    DWORD address = 0;
    UINT remotePort = 0, localPort = 0;
    EXPECT_EQ(0, InetGetPeerAddress(mine, &address, &remotePort));
    // Addresses are in network byte order, hence the htonl, while ports are compared in host order
    // as they come.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), address);
    EXPECT_EQ(port, remotePort);
    EXPECT_EQ(0, InetGetLocalAddress(mine, &address, &localPort));
    EXPECT_EQ(LocalPortOf(mine), localPort);
    // On a connected stream the explicit address and port are those of the peer, and the write
    // goes through.
    EXPECT_EQ(4, InetWriteEx(mine, "peer", 4, 0, htonl(INADDR_LOOPBACK), port))
        << std::hex << InetGetLastError();
    EXPECT_EQ("peer", RawRead(peer, 4));
    ASSERT_EQ(3, send(peer, "abc", 3, 0));
    DWORD avail = 0;
    EXPECT_TRUE(InetIsReadable(mine, 5, &avail));
    EXPECT_EQ(3u, avail);
}

TEST_F(HandleTransfer, AnAdoptedListenerListensAndAccepts)
{
    unsigned short port = 0;
    SOCKET raw = RawListen(&port);
    SOCKET listener = InetAttachSocket(raw, 0);
    ASSERT_EQ(raw, listener) << std::hex << InetGetLastError();
    EXPECT_TRUE(InetIsListening(listener));
    EXPECT_FALSE(InetIsConnected(listener));
    EXPECT_EQ(INET_STATUS_LISTEN, InetGetStatus(listener));
    // The connection completes against the adopted listener's backlog, so the accept that follows
    // on this same thread finds it waiting.
    SOCKET caller = RawConnect(port);
    ASSERT_NE(INVALID_SOCKET, caller);
    SOCKET accepted = InetAccept(listener, 5);
    ASSERT_NE(INVALID_SOCKET, accepted) << std::hex << InetGetLastError();
    EXPECT_EQ(2, InetWrite(accepted, "ok", 2));
    EXPECT_EQ("ok", RawRead(caller, 2));
    closesocket(caller);
}

TEST_F(HandleTransfer, AnAdoptedDatagramSocketSendsDatagrams)
{
    unsigned short port = 0, otherPort = 0;
    SOCKET mine = RawUdp(&port);
    SOCKET other = RawUdp(&otherPort);
    ASSERT_EQ(mine, InetAttachSocket(mine, 0)) << std::hex << InetGetLastError();
    EXPECT_FALSE(InetIsConnected(mine));
    EXPECT_FALSE(InetIsListening(mine));
    DWORD address = 0;
    UINT localPort = 0;
    EXPECT_EQ(0, InetGetLocalAddress(mine, &address, &localPort));
    EXPECT_EQ(port, localPort);
    // The socket has no peer, so each datagram needs its destination in the call.
    EXPECT_EQ(5, InetWriteEx(mine, "datum", 5, 0, htonl(INADDR_LOOPBACK), otherPort))
        << std::hex << InetGetLastError();
    unsigned short from = 0;
    EXPECT_EQ("datum", RawRecvFrom(other, 5000, &from));
    // The receiver sees the port to which the adopted socket was bound, so the datagram left
    // through that socket and not through a new one.
    EXPECT_EQ(port, from);
    closesocket(other);
}

TEST_F(HandleTransfer, ANonSocketOrAMissingProcessIsNotAdopted)
{
    EXPECT_EQ(INVALID_SOCKET, InetAttachSocket(INVALID_SOCKET, 0));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    HANDLE notASocket = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(INVALID_SOCKET, InetAttachSocket(reinterpret_cast<SOCKET>(notASocket), 0));
    // A provider error is the base plus its Winsock code: 0x80040000 + 10038 (0x2736) gives
    // 0x80042736.
    EXPECT_EQ(0x80040000UL + WSAENOTSOCK, InetGetLastError());
    // The same event handle, but with a process id that can't be opened: the error is now about
    // the parameter, so the process is looked up before the handle is judged.
    EXPECT_EQ(INVALID_SOCKET, InetAttachSocket(reinterpret_cast<SOCKET>(notASocket), 0x7FFFFFF0));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    CloseHandle(notASocket);
}

// The parent's side: a connection made here, detached, and served by a child process, this
// program or (program given) another one holding the same child test.
void ServeByAChild(const std::string &program = std::string())
{
    RawPair pair;
    ASSERT_TRUE(pair.Open());
    ASSERT_TRUE(InetDetachSocket(pair.handle, 0));
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(4, send(pair.peerEnd, "ping", 4, 0));
    char value[64];
    snprintf(value, sizeof(value), "%lu %lu %lu %u", GetCurrentProcessId(),
             static_cast<unsigned long>(pair.handle),
             static_cast<unsigned long>(reinterpret_cast<UINT_PTR>(event)), pair.port);
    SetEnvironmentVariableA("CORVNET_TRANSFER_FROM", value);
    const char *filter = "--gtest_filter=HandleTransferChild.ServesTheParentsConnection";
    if (program.empty())
        RunThisProgramWith(filter, 30000);
    else
        EXPECT_TRUE(RunProgramWith(program, filter, 30000)) << program;
    SetEnvironmentVariableA("CORVNET_TRANSFER_FROM", nullptr);
    char reply[64] = {};
    int n = RawRecvAll(pair.peerEnd, reply, sizeof(reply) - 1, 10000);
    EXPECT_STREQ("pong", n > 0 ? reply : "(nothing)");
    // The socket went with the child and is closed here; the event the child failed to
    // adopt stayed.
    int type = 0, len = sizeof(type);
    EXPECT_EQ(SOCKET_ERROR,
              getsockopt(pair.handle, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len));
    EXPECT_TRUE(SetEvent(event));
    CloseHandle(event);
}

TEST_F(HandleTransfer, AConnectionMadeHereIsServedByAChildProcess)
{
    ServeByAChild();
}

#ifdef _WIN64
// A 64-bit process gives its connection to a 32-bit one, the same test program built for 32
// bits (CORVNET_I686_BUILD_DIR, the tree's build/ by default; tools/test.sh builds it first):
// socket handles have 32-bit values in both, and the 64-bit prefix runs the 32-bit program.
// Only here: a 32-bit prefix runs no 64-bit program.
TEST_F(HandleTransfer, AProcessOfTheOtherArchitectureServesTheConnection)
{
    char dir[MAX_PATH] = {};
    std::string other = GetEnvironmentVariableA("CORVNET_I686_BUILD_DIR", dir, MAX_PATH)
                            ? std::string(dir)
                            : SourcePath("build");
    std::string program = "Z:" + other + "/bin/corvnet_api_tests.exe";
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(program.c_str()))
        << "no 32-bit build at " << other << " (tools/test.sh builds it before the 64-bit run)";
    ServeByAChild(program);
}
#endif

} // namespace

// Run by the case above in a process of its own; it reports through the connection.
TEST(HandleTransferChild, ServesTheParentsConnection)
{
    char value[64] = {};
    // In an ordinary run of all tests the variable is absent and the case is skipped.
    if (!GetEnvironmentVariableA("CORVNET_TRANSFER_FROM", value, sizeof(value)))
        GTEST_SKIP() << "run by AConnectionMadeHereIsServedByAChildProcess";
    unsigned long pid = 0, socket = 0, event = 0;
    unsigned port = 0;
    ASSERT_EQ(4, sscanf(value, "%lu %lu %lu %u", &pid, &socket, &event, &port));
    ASSERT_TRUE(StartLibrary());
    std::string failure;
    // Tried first, with a handle that is valid in the parent but no socket. It must fail and leave
    // the parent's event open, which the parent checks by setting it.
    if (InetAttachSocket(static_cast<SOCKET>(event), pid) != INVALID_SOCKET)
        failure = "an event adopted";
    // Naming another process makes the library bring the socket over, so the child gets a handle
    // value of its own.
    SOCKET h = InetAttachSocket(static_cast<SOCKET>(socket), pid);
    char buffer[8] = {};
    UINT peerPort = 0;
    DWORD address = 0;
    if (h == INVALID_SOCKET)
        failure = "not adopted";
    else if (h == static_cast<SOCKET>(socket))
        failure = "the parent's handle value kept";
    else if (!InetIsConnected(h))
        failure = "not connected";
    else if (InetGetPeerAddress(h, &address, &peerPort) != 0 || peerPort != port)
        failure = "wrong peer port";
    else if (ReadCount(h, 4) != "ping")
        failure = "no ping";
    // A failure text is sent in place of "pong", so the parent's comparison shows the reason.
    // Without an adopted handle there is no way to send it, and the parent reports "(nothing)".
    std::string reply = failure.empty() ? "pong" : failure;
    if (h != INVALID_SOCKET) {
        InetWrite(h, reply.data(), static_cast<INT>(reply.size()));
        InetDisconnect(h);
    }
    EXPECT_EQ("", failure);
    StopLibrary();
}
