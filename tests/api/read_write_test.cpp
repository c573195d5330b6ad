// Raw reads and writes through the exported functions, against real peers on loopback:
// the echo, silent, closer, trickle and UDP peers and raw sockets of the test itself.
#include "library_fixture.h"
#include "listener_connection.h"
#include "transfer_support.h"
#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

const DWORD kSentinelError = 0x80041234; // a recorded error no function here produces
// On a little-endian machine this value lies in memory as the bytes 7F 00 00 01, which read in
// order are 127.0.0.1.
const DWORD kLoopback = 0x0100007F;      // 127.0.0.1 in network order

struct ReadWrite : LibraryTest {
    LinuxPeers peers;
    void SetUp() override
    {
        LibraryTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so its outcome is
        // asked for here before any peer is started.
        if (!HasFatalFailure())
            ASSERT_TRUE(peers.Start());
    }

    // An ASSERT cannot stand in a function that returns a value, so a failed connect is recorded
    // with EXPECT and the test goes on with INVALID_SOCKET. The protocol defaults to TCP; the UDP
    // tests pass theirs.
    SOCKET Open(unsigned short port, INT protocol = INET_PROTOCOL_TCP)
    {
        SOCKET h = InetConnectA("127.0.0.1", port, protocol, 5);
        EXPECT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        return h;
    }
};

// Sends all of text through the library (bounded in calls).
bool WriteAll(SOCKET h, const std::string &text)
{
    size_t sent = 0;
    // A write may take only part of the text, so each round sends the rest from where the last one
    // stopped. The limit of 100 calls keeps a library that accepts very little at a time from
    // holding up the test run, and the final comparison turns that case into a failure.
    for (int calls = 0; sent < text.size() && calls < 100; calls++) {
        INT r = InetWrite(h, text.data() + sent, static_cast<INT>(text.size() - sent));
        // Zero counts as failure too, as it would bring the loop no further.
        if (r <= 0)
            return false;
        sent += r;
    }
    return sent == text.size();
}

// The library handle's own port, as the udp peer reports it: "127.0.0.1:PORT ...".
unsigned short PortInUdpReply(const std::string &reply)
{
    size_t colon = reply.find(':');
    return colon == std::string::npos
               ? 0
               : static_cast<unsigned short>(atoi(reply.c_str() + colon + 1));
}

TEST_F(ReadWrite, EchoRoundTripAndTheSenderOfTcpData)
{
    SOCKET h = Open(peers.echo);
    ASSERT_TRUE(WriteAll(h, "hello, echo"));
    EXPECT_EQ("hello, echo", ReadCount(h, 11));

    ASSERT_TRUE(WriteAll(h, "again"));
    char buf[16] = {};
    DWORD address = 0;
    UINT port = 0;
    INT n = InetReadEx(h, buf, sizeof(buf), 0, &address, &port);
    // This one must be fatal, because n is used below as a length for substr and for the string
    // built from buf.
    ASSERT_GT(n, 0);
    EXPECT_EQ(kLoopback, address);
    EXPECT_EQ(peers.echo, port);
    // TCP may hand over the five bytes in pieces and this is a single read, so only the first n
    // characters are compared: with n = 2 both sides are "ag".
    EXPECT_EQ(std::string("again").substr(0, n), std::string(buf, n));
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
    EXPECT_FALSE(InetIsBlocking(h));
    EXPECT_FALSE(InetIsConnectionClosed(h));
}

TEST_F(ReadWrite, SuccessfulTransfersLeaveTheLastErrorAlone)
{
    SOCKET h = Open(peers.echo);
    // The sentinel is recorded after the connect and has to survive both calls, which shows that a
    // successful transfer neither sets nor clears the last error.
    InetSetLastError(kSentinelError);
    EXPECT_EQ(3, InetWrite(h, "abc", 3));
    EXPECT_EQ("abc", ReadCount(h, 3));
    EXPECT_EQ(kSentinelError, InetGetLastError());
}

TEST_F(ReadWrite, BadArgumentsAreRefusedEachWithInvalidParameterAndSendNothing)
{
    SOCKET h = Open(peers.echo);
    // Each call is made with an error recorded before it that none of them produces.
    struct {
        const char *what;
        // None of the lambdas captures anything, so each converts to this plain function pointer
        // and a row can carry its whole call, bad argument included. A new refusal needs only a
        // new row.
        INT (*call)(SOCKET, char *);
    } cases[] = {
        {"read null buffer", [](SOCKET s, char *) { return InetRead(s, nullptr, 8); }},
        {"read count 0", [](SOCKET s, char *b) { return InetRead(s, b, 0); }},
        {"read count -1", [](SOCKET s, char *b) { return InetRead(s, b, -1); }},
        {"readex null buffer",
         [](SOCKET s, char *) { return InetReadEx(s, nullptr, 8, 0, nullptr, nullptr); }},
        {"readex count -1",
         [](SOCKET s, char *b) { return InetReadEx(s, b, -1, 0, nullptr, nullptr); }},
        {"readex reserved",
         [](SOCKET s, char *b) { return InetReadEx(s, b, 8, 1, nullptr, nullptr); }},
        {"write null buffer", [](SOCKET s, char *) { return InetWrite(s, nullptr, 3); }},
        {"write count 0", [](SOCKET s, char *b) { return InetWrite(s, b, 0); }},
        {"write count -5", [](SOCKET s, char *b) { return InetWrite(s, b, -5); }},
        {"writeex null buffer",
         [](SOCKET s, char *) { return InetWriteEx(s, nullptr, 3, 0, 0, 0); }},
        {"writeex count -1", [](SOCKET s, char *b) { return InetWriteEx(s, b, -1, 0, 0, 0); }},
        {"writeex reserved", [](SOCKET s, char *b) { return InetWriteEx(s, b, 3, 7, 0, 0); }},
    };
    for (auto &c : cases) {
        // The buffer holds recognisable text in every round, so a write that wrongly went out
        // would come back from the echo peer.
        char buf[8] = "bad";
        InetSetLastError(kSentinelError);
        EXPECT_EQ(INET_ERROR, c.call(h, buf)) << c.what;
        EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError()) << c.what;
    }
    // Nothing went out and the handle is as it was.
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
    // TCP keeps the order of bytes, so anything sent by the refused calls would be echoed ahead of
    // "ok" and spoil this comparison. The wait of 300 ms after it looks for stray bytes behind it.
    ASSERT_TRUE(WriteAll(h, "ok"));
    EXPECT_EQ("ok", ReadCount(h, 2));
    // Starts at a value that cannot be right, so the 0 expected below must have been written by
    // the call.
    DWORD avail = 99;
    EXPECT_FALSE(InetIsReadable(h, 300, &avail));
    EXPECT_EQ(0u, avail);
}

TEST_F(ReadWrite, ZeroLengthReadExIsAcceptedAndLeavesTheData)
{
    SOCKET h = Open(peers.echo);
    ASSERT_TRUE(WriteAll(h, "xyz"));
    DWORD avail = 0;
    // The three bytes may arrive separately, so the wait is for the full count and not just for
    // the handle to become readable. The later checks then know exactly what is queued.
    ASSERT_TRUE(PumpUntil([&] { return InetIsReadable(h, 100, &avail) && avail == 3; }, 5000));

    char buf[4] = {};
    DWORD address = 0;
    UINT port = 0;
    // With a count of 0 InetReadEx still reports the sender and returns 0, while InetRead refuses
    // the same count further down. Neither may take anything from the queue, which the final
    // ReadCount proves.
    EXPECT_EQ(0, InetReadEx(h, buf, 0, 0, &address, &port));
    EXPECT_EQ(kLoopback, address);
    EXPECT_EQ(peers.echo, port);
    // An empty read is not the end of the connection.
    EXPECT_FALSE(InetIsConnectionClosed(h));
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, 0));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    EXPECT_EQ("xyz", ReadCount(h, 3));
}

TEST_F(ReadWrite, ClosedPeerReadsAsZeroWithTheErrorUnchanged)
{
    SOCKET h = Open(peers.closer);
    // The peer's 16 bytes have to be taken first: the close is only met by a read that finds no
    // data left before it.
    EXPECT_EQ("0123456789012345", ReadCount(h, 16));
    InetSetLastError(kSentinelError);
    char buf[8];
    // A return of 0 is the sign of an orderly close and not an error, so the sentinel stays
    // recorded. The caller tells the two apart by 0 against INET_ERROR.
    EXPECT_EQ(0, InetRead(h, buf, sizeof(buf)));
    EXPECT_EQ(kSentinelError, InetGetLastError());
    EXPECT_TRUE(InetIsConnectionClosed(h));

    DWORD avail = 99;
    // A closed connection counts as readable with 0 bytes available, because a read on it returns
    // at once. TRUE therefore does not promise data.
    EXPECT_TRUE(InetIsReadable(h, 0, &avail));
    EXPECT_EQ(0u, avail);
    EXPECT_EQ(0, InetRead(h, buf, sizeof(buf)));
}

TEST_F(ReadWrite, ReadTimesOutAndTheHandleStaysUsable)
{
    SOCKET h = Open(peers.echo);
    ASSERT_EQ(0, InetSetTimeout(h, 1));
    char buf[8];
    LARGE_INTEGER start = Now();
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    // The timeout is given in seconds and measured in milliseconds; the 100 ms of slack allow for
    // the coarseness of the timers.
    EXPECT_GE(ElapsedMs(start), 900.0);
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
    EXPECT_FALSE(InetIsBlocking(h));

    // The timeout belongs to the one read only: the same handle still sends and receives
    // afterwards.
    ASSERT_TRUE(WriteAll(h, "late"));
    EXPECT_EQ("late", ReadCount(h, 4));
}

TEST_F(ReadWrite, SilentPeerTimesOutTheReadEx)
{
    SOCKET h = Open(peers.silent);
    ASSERT_EQ(0, InetSetTimeout(h, 2));
    ASSERT_TRUE(WriteAll(h, "anyone?"));
    char buf[8];
    // Both out-parameters start with values that no peer here would produce, so any write to them
    // by the failed read shows up below.
    DWORD address = 0x11111111;
    UINT port = 7;
    LARGE_INTEGER start = Now();
    EXPECT_EQ(INET_ERROR, InetReadEx(h, buf, sizeof(buf), 0, &address, &port));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    EXPECT_GE(ElapsedMs(start), 1900.0);
    // A failed wait does not fill the out-parameters.
    EXPECT_EQ(0x11111111u, address);
    EXPECT_EQ(7u, port);
}

struct TimeoutSeen {
    // OnTimeout counts its calls here and overwrites the other fields each time, so they describe
    // the latest call only.
    int calls = 0;
    SOCKET handle = INVALID_SOCKET;
    UINT event = 0;
    DWORD error = 0, param = 0, lastError = 0;
};
// The callback is a plain function without an object of its own, so it leaves what it saw here for
// the test to check once the read has returned.
TimeoutSeen g_timeoutSeen;

VOID CALLBACK OnTimeout(SOCKET hSocket, UINT nEventId, DWORD dwError, DWORD dwParam)
{
    g_timeoutSeen.calls++;
    g_timeoutSeen.handle = hSocket;
    g_timeoutSeen.event = nEventId;
    g_timeoutSeen.error = dwError;
    g_timeoutSeen.param = dwParam;
    // Has to be read before the next line replaces it. The test expects the timeout here, so the
    // library must record the error before it calls back.
    g_timeoutSeen.lastError = InetGetLastError();
    InetSetLastError(kSentinelError); // the failed read still reports its own error
}

TEST_F(ReadWrite, TimeoutIsDeliveredToItsCallback)
{
    SOCKET h = Open(peers.silent);
    ASSERT_EQ(0, InetRegisterEvent(h, INET_EVENT_TIMEOUT, OnTimeout, 77));
    ASSERT_EQ(0, InetSetTimeout(h, 1));
    char buf[8];
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    // No messages are pumped between the read and this check, so the callback must have run by the
    // time InetRead returns, and exactly once.
    EXPECT_EQ(1, g_timeoutSeen.calls);
    EXPECT_EQ(h, g_timeoutSeen.handle);
    EXPECT_EQ(static_cast<UINT>(INET_EVENT_TIMEOUT), g_timeoutSeen.event);
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, g_timeoutSeen.error);
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, g_timeoutSeen.lastError);
    EXPECT_EQ(77u, g_timeoutSeen.param);
}

// Sends text on s after ms, from a thread of its own; the thread is waited for on exit.
struct LateSender {
    // The first three members are given in braces by the tests, as in {pair.peerEnd, 1500, "after
    // a while"}, so their order matters. The others keep their defaults unless set before Start.
    SOCKET s;
    DWORD ms;
    const char *text;
    SOCKET watched = INVALID_SOCKET; // a library handle whose state is sampled meanwhile
    // Stays at -2 when there is no watched handle, so a sample never taken does not look like one
    // that was.
    INT statusSeen = -2;
    BOOL blockingSeen = FALSE;
    HANDLE thread = nullptr;
    static DWORD WINAPI Run(LPVOID p)
    {
        LateSender *self = static_cast<LateSender *>(p);
        // The delay is split so that the sample falls in the middle of the reader's wait: 1500 ms
        // become 750 before it and 750 after. Subtracting the first half from the whole keeps odd
        // values exact, as 7 gives 3 and 4.
        Sleep(self->ms / 2);
        if (self->watched != INVALID_SOCKET) {
            self->statusSeen = InetGetStatus(self->watched);
            self->blockingSeen = InetIsBlocking(self->watched);
        }
        Sleep(self->ms - self->ms / 2);
        send(self->s, self->text, static_cast<int>(strlen(self->text)), 0);
        return 0;
    }
    // The thread works on this very object, so the object must stay where it is until the thread
    // has ended.
    void Start() { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    ~LateSender()
    {
        // In the tests the RawPair is declared before the sender and is therefore destroyed after
        // it, so this wait keeps the socket open until the thread has sent. A sender that was
        // never started has nothing to wait for.
        if (thread) {
            WaitForSingleObject(thread, 20000);
            CloseHandle(thread);
        }
    }
};

TEST_F(ReadWrite, TimeoutZeroWaitsWithoutLimitAndTheWaitShowsInTheStatus)
{
    RawPair pair;
    ASSERT_TRUE(pair.Open());
    ASSERT_EQ(0, InetSetTimeout(pair.handle, 0));
    LateSender late{pair.peerEnd, 1500, "after a while"};
    late.watched = pair.handle;
    late.Start();
    LARGE_INTEGER start = Now();
    char buf[32] = {};
    INT n = InetRead(pair.handle, buf, sizeof(buf));
    // The clock starts after the thread does, so part of its 1500 ms may already be over; 1200
    // leaves room for that and still shows that the read really waited.
    EXPECT_GE(ElapsedMs(start), 1200.0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string("after a while").substr(0, n), std::string(buf, n));
    // The samples are written by the other thread, so they are read only once it has ended.
    WaitForSingleObject(late.thread, 20000);
    EXPECT_EQ(INET_STATUS_READ, late.statusSeen);
    EXPECT_TRUE(late.blockingSeen);
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(pair.handle));
    EXPECT_FALSE(InetIsBlocking(pair.handle));
}

TEST_F(ReadWrite, TimeoutOfOneSecondGivesUpBeforeLateData)
{
    RawPair pair;
    ASSERT_TRUE(pair.Open());
    ASSERT_EQ(0, InetSetTimeout(pair.handle, 1));
    // The text leaves 1.5 seconds after the read has given up, which keeps the two events clearly
    // apart even on a slow machine.
    LateSender late{pair.peerEnd, 2500, "too late"};
    late.Start();
    char buf[32];
    EXPECT_EQ(INET_ERROR, InetRead(pair.handle, buf, sizeof(buf)));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    WaitForSingleObject(late.thread, 20000);
    // The whole text has to be there, so the read that timed out left nothing pending that could
    // swallow later bytes.
    EXPECT_EQ("too late", ReadCount(pair.handle, 8));
}

TEST_F(ReadWrite, CancelRequestedBeforeAWaitFailsItAndKeepsTheHandle)
{
    SOCKET h = Open(peers.echo);
    // No call is waiting at this moment, so the request is kept and the next blocking call uses it
    // up.
    ASSERT_EQ(0, InetCancelBlockingCall(h));
    EXPECT_EQ(INET_ERROR, InetWrite(h, "lost", 4));
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError());
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
    // Only that one wait was cancelled, and nothing was sent by it.
    ASSERT_TRUE(WriteAll(h, "kept"));
    EXPECT_EQ("kept", ReadCount(h, 4));
}

TEST_F(ReadWrite, CancelledReadLeavesTheDataForTheNext)
{
    SOCKET h = Open(peers.echo);
    ASSERT_TRUE(WriteAll(h, "data"));
    ASSERT_EQ(0, InetCancelBlockingCall(h));
    char buf[8];
    // The echo may already have arrived by now, yet the pending cancel comes first and the read
    // fails without taking any of it.
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
    EXPECT_EQ(LN_ERROR_OPERATION_CANCELED, InetGetLastError());
    EXPECT_EQ("data", ReadCount(h, 4));
}

TEST_F(ReadWrite, TcpWriteExGoesOnlyToTheConnectedPeer)
{
    SOCKET h = Open(peers.echo);
    // A zero address or port means the connected one, so the rows with a zero test the other value
    // alone. 0x0200007F is 127.0.0.2. In the last row the low 16 bits equal the right port, so a
    // check made after cutting the port to 16 bits would let it pass.
    struct {
        const char *what;
        DWORD address;
        UINT port;
        DWORD error;
    } refused[] = {
        {"other address", 0x0200007F, 0, LN_ERROR_INVALID_HOSTADDRESS},
        {"other address, same port", 0x0200007F, peers.echo, LN_ERROR_INVALID_HOSTADDRESS},
        {"other port", 0, static_cast<UINT>(peers.echo + 1), LN_ERROR_INVALID_SERVICE_PORT},
        {"other port, same address", kLoopback, static_cast<UINT>(peers.echo + 1),
         LN_ERROR_INVALID_SERVICE_PORT},
        {"port beyond 16 bits", kLoopback, 0x10000u + peers.echo, LN_ERROR_INVALID_SERVICE_PORT},
    };
    for (auto &r : refused) {
        InetSetLastError(0);
        EXPECT_EQ(INET_ERROR, InetWriteEx(h, "BAD", 3, 0, r.address, r.port)) << r.what;
        EXPECT_EQ(r.error, InetGetLastError()) << r.what;
    }
    // Naming the connected peer exactly and leaving both values zero are the two accepted forms.
    EXPECT_EQ(2, InetWriteEx(h, "ok", 2, 0, kLoopback, peers.echo));
    EXPECT_EQ(1, InetWriteEx(h, "!", 1, 0, 0, 0));
    // The echo brings back only what was accepted.
    EXPECT_EQ("ok!", ReadCount(h, 3));
    DWORD avail = 99;
    EXPECT_FALSE(InetIsReadable(h, 300, &avail));
}

TEST_F(ReadWrite, UdpWritesGoToTheDefaultDestinationAndReadsNameTheSender)
{
    SOCKET h = Open(peers.udp, INET_PROTOCOL_UDP);
    ASSERT_EQ(0, InetSetTimeout(h, 5));
    ASSERT_EQ(4, InetWrite(h, "ping", 4));
    char buf[128] = {};
    DWORD address = 0;
    UINT port = 0;
    INT n = InetReadEx(h, buf, sizeof(buf) - 1, 0, &address, &port);
    ASSERT_GT(n, 0) << std::hex << InetGetLastError();
    std::string reply(buf, n);
    EXPECT_EQ(0u, reply.find("127.0.0.1:")) << reply;
    EXPECT_EQ(" ping", reply.substr(reply.size() - 5));
    EXPECT_NE(0, PortInUdpReply(reply));
    EXPECT_EQ(kLoopback, address);
    EXPECT_EQ(peers.udp, port);
}

TEST_F(ReadWrite, UdpWriteExRedirectsAndIsRemembered)
{
    SOCKET h = Open(peers.udp, INET_PROTOCOL_UDP);
    ASSERT_EQ(0, InetSetTimeout(h, 5));
    char buf[128];
    DWORD address = 0;
    UINT port = 0;

    ASSERT_EQ(3, InetWriteEx(h, "one", 3, 0, kLoopback, peers.udp2));
    INT n = InetReadEx(h, buf, sizeof(buf), 0, &address, &port);
    ASSERT_GT(n, 0);
    // Each UDP peer answers from its own port, so the sender of the reply tells which of the two
    // received the datagram.
    EXPECT_EQ(peers.udp2, port);
    EXPECT_EQ(" one", std::string(buf, n).substr(n - 4));

    // The redirection became the destination of plain writes and of WriteEx with zeros.
    for (const char *text : {"two", "six"}) {
        // The first letter picks the call: "two" goes through InetWrite and "six" through
        // InetWriteEx with zeros. Both must follow the destination set above.
        INT sent = text[0] == 't' ? InetWrite(h, text, 3) : InetWriteEx(h, text, 3, 0, 0, 0);
        ASSERT_EQ(3, sent) << text;
        // Cleared in each round, so the port left by the previous read cannot satisfy the check.
        port = 0;
        n = InetReadEx(h, buf, sizeof(buf), 0, &address, &port);
        ASSERT_GT(n, 0) << text;
        EXPECT_EQ(peers.udp2, port) << text;
        EXPECT_EQ(std::string(" ") + text, std::string(buf, n).substr(n - 4));
    }

    // A port only, with the recorded address.
    ASSERT_EQ(4, InetWriteEx(h, "back", 4, 0, 0, peers.udp));
    n = InetReadEx(h, buf, sizeof(buf), 0, &address, &port);
    ASSERT_GT(n, 0);
    EXPECT_EQ(peers.udp, port);
    EXPECT_EQ(kLoopback, address);
}

TEST_F(ReadWrite, ADatagramReadMakesItsSenderTheDestination)
{
    SOCKET h = Open(peers.udp, INET_PROTOCOL_UDP);
    ASSERT_EQ(0, InetSetTimeout(h, 5));
    char buf[128];
    ASSERT_EQ(1, InetWrite(h, "?", 1));
    INT n = InetRead(h, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    // The raw socket needs the library's local port to send to, and the peer's reply to the first
    // datagram supplies it.
    unsigned short ours = PortInUdpReply(std::string(buf, n));
    ASSERT_NE(0, ours);

    unsigned short rawPort = 0;
    SOCKET raw = RawUdp(&rawPort);
    ASSERT_EQ(5, RawSendTo(raw, ours, "hello", 5));
    n = InetRead(h, buf, sizeof(buf));
    // A datagram arrives whole or not at all, so unlike TCP the full length can be demanded of a
    // single read.
    ASSERT_EQ(5, n);
    EXPECT_EQ("hello", std::string(buf, n));

    // No address is given, so this goes to the sender of the last datagram read. A plain InetRead
    // is enough to change the destination, even though it does not report the sender.
    ASSERT_EQ(6, InetWrite(h, "answer", 6));
    unsigned short from = 0;
    EXPECT_EQ("answer", RawRecvFrom(raw, 5000, &from));
    EXPECT_EQ(ours, from);
    ASSERT_EQ(5, InetWriteEx(h, "again", 5, 0, 0, 0));
    EXPECT_EQ("again", RawRecvFrom(raw, 5000));

    // An empty datagram reads as 0 and is no end of anything.
    ASSERT_EQ(0, RawSendTo(raw, ours, "", 0));
    EXPECT_EQ(0, InetRead(h, buf, sizeof(buf)));
    EXPECT_FALSE(InetIsConnectionClosed(h));
    closesocket(raw);
}

TEST_F(ReadWrite, DatagramLargerThanTheBufferIsAnError)
{
    SOCKET h = Open(peers.udp, INET_PROTOCOL_UDP);
    ASSERT_EQ(0, InetSetTimeout(h, 5));
    // The reply carries the sender's address as well as these 11 bytes, so it cannot fit the
    // buffer of 4.
    ASSERT_EQ(11, InetWrite(h, "hello world", 11));
    char buf[4];
    InetSetLastError(0);
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
    // WSAEMSGSIZE is 10040, or 0x2738, so the recorded error is 0x80042738: the Winsock code in
    // the low word under a fixed high part.
    EXPECT_EQ(0x80040000u + WSAEMSGSIZE, InetGetLastError());
}

TEST_F(ReadWrite, FlushWaitsForTheTrickleToPause)
{
    SOCKET h = Open(peers.trickle);
    // The clock starts after the connect, when some of the trickle may already have passed; the
    // quiet time at the end of the flush makes up for it in the bound below.
    LARGE_INTEGER start = Now();
    EXPECT_EQ(0, InetFlush(h));
    // The peer sends for 1.5 s; the flush ends only after half a second of quiet.
    EXPECT_GE(ElapsedMs(start), 1500.0);
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
    EXPECT_FALSE(InetIsBlocking(h));
    EXPECT_FALSE(InetIsConnectionClosed(h));
    DWORD avail = 99;
    // The bytes that arrived during the flush are gone, while the connection itself is still open.
    EXPECT_FALSE(InetIsReadable(h, 0, &avail));
    EXPECT_EQ(0u, avail);
}

TEST_F(ReadWrite, FlushDropsWaitingInputAndEndsAtTheClose)
{
    SOCKET h = Open(peers.closer);
    DWORD avail = 0;
    // All 16 bytes must be waiting before the flush, or the test would not show that it drops
    // them.
    ASSERT_TRUE(PumpUntil([&] { return InetIsReadable(h, 100, &avail) && avail == 16; }, 5000));
    EXPECT_EQ(0, InetFlush(h));
    // The flush does not mark the close: the next read does.
    EXPECT_FALSE(InetIsConnectionClosed(h));
    char buf[8];
    // Zero instead of 8 proves both points: the input was dropped, and this read is the one that
    // meets the close.
    EXPECT_EQ(0, InetRead(h, buf, sizeof(buf)));
    EXPECT_TRUE(InetIsConnectionClosed(h));
}

TEST_F(ReadWrite, FlushServesOnlyTcp)
{
    SOCKET h = Open(peers.udp, INET_PROTOCOL_UDP);
    // A refusal by protocol, made on a handle that is otherwise in order.
    EXPECT_EQ(INET_ERROR, InetFlush(h));
    EXPECT_EQ(LN_ERROR_PROTOCOL_NOT_SUPPORTED, InetGetLastError());
}

TEST_F(ReadWrite, ReadableQueriesPollOrWait)
{
    SOCKET h = Open(peers.echo);
    DWORD avail = 99;
    // FALSE from the queries is an answer and not a failure, so the sentinel has to last through
    // the poll and the wait alike.
    InetSetLastError(kSentinelError);
    LARGE_INTEGER start = Now();
    EXPECT_FALSE(InetIsReadable(h, 0, &avail));
    EXPECT_LT(ElapsedMs(start), 1000.0);
    EXPECT_EQ(0u, avail);
    EXPECT_EQ(kSentinelError, InetGetLastError());

    start = Now();
    // The wait is in milliseconds, unlike the seconds of InetSetTimeout, and the count may be left
    // out by passing null.
    EXPECT_FALSE(InetIsReadable(h, 1500, nullptr));
    EXPECT_GE(ElapsedMs(start), 1400.0);
    EXPECT_EQ(kSentinelError, InetGetLastError());

    ASSERT_TRUE(WriteAll(h, "four"));
    ASSERT_TRUE(PumpUntil([&] { return InetIsReadable(h, 100, &avail) && avail == 4; }, 5000));
    EXPECT_TRUE(InetIsReadable(h, 0, nullptr));
    EXPECT_EQ("four", ReadCount(h, 4));
}

TEST_F(ReadWrite, WritableAndUrgentQueries)
{
    SOCKET tcp = Open(peers.echo);
    SOCKET udp = Open(peers.udp, INET_PROTOCOL_UDP);
    EXPECT_TRUE(InetIsWritable(tcp, 0));
    EXPECT_TRUE(InetIsWritable(udp, 1000));
    InetSetLastError(kSentinelError);
    // FALSE with the recorded error unchanged means that no urgent data waits, not that the query
    // failed.
    EXPECT_FALSE(InetIsUrgent(tcp));
    EXPECT_EQ(kSentinelError, InetGetLastError());
}

TEST_F(ReadWrite, UrgentWhileOutOfBandDataWaits)
{
    RawPair pair;
    ASSERT_TRUE(pair.Open());
    EXPECT_FALSE(InetIsUrgent(pair.handle));
    ASSERT_EQ(1, send(pair.peerEnd, "!", 1, MSG_OOB));
    // The byte needs time to arrive even on loopback, so the query is repeated until it answers or
    // 3 seconds are over.
    EXPECT_TRUE(PumpUntil([&] { return InetIsUrgent(pair.handle) != FALSE; }, 3000));
}

TEST_F(ReadWrite, AsynchronousHandleDoesNotWait)
{
    SOCKET h = Open(peers.silent);
    // The window serves only as the target that InetEnableEvents asks for; it is never shown and
    // its messages are not looked at.
    HWND wnd = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, wnd);
    ASSERT_EQ(0, InetEnableEvents(h, wnd, WM_USER + 1)) << std::hex << InetGetLastError();
    // A timeout is set on purpose: the read must ignore it and return at once, which the limit of
    // 4 seconds tells from a wait of 5.
    ASSERT_EQ(0, InetSetTimeout(h, 5));
    char buf[8];
    LARGE_INTEGER start = Now();
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
    EXPECT_EQ(LN_ERROR_OPERATION_WOULD_BLOCK, InetGetLastError());
    EXPECT_LT(ElapsedMs(start), 4000.0);
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(h));
    // The handle goes first, so that it is not left with a destroyed window as its target.
    InetDisconnect(h);
    DestroyWindow(wnd);
}

struct ReadWriteAnyThread : ReadWrite {
    // Set in the constructor because GoogleTest runs it before SetUp. The test below uses one
    // handle from two threads.
    ReadWriteAnyThread() { initOptions = INET_INIT_STARTUP | INET_INIT_ANYTHREAD; }
};

TEST_F(ReadWriteAnyThread, QueriesRefuseWhileTheHandleWaits)
{
    SOCKET h = Open(peers.silent);
    ASSERT_EQ(0, InetSetTimeout(h, 3));
    // Both start as TRUE, so the FALSE expected at the end can only come from the other thread.
    BOOL readable = TRUE, writable = TRUE;
    DWORD readableError = 0, writableError = 0;
    struct Query {
        SOCKET h;
        BOOL *readable, *writable;
        DWORD *readableError, *writableError;
        static DWORD WINAPI Run(LPVOID p)
        {
            Query *q = static_cast<Query *>(p);
            // One second into a wait of three: late enough for the main thread to be inside
            // InetRead, early enough to finish before it times out.
            Sleep(1000);
            DWORD avail = 0;
            *q->readable = InetIsReadable(q->h, 0, &avail);
            *q->readableError = InetGetLastError();
            *q->writable = InetIsWritable(q->h, 0);
            *q->writableError = InetGetLastError();
            return 0;
        }
    } query = {h, &readable, &writable, &readableError, &writableError};
    HANDLE t = CreateThread(nullptr, 0, Query::Run, &query, 0, nullptr);
    char buf[8];
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    // The thread writes through pointers to locals of this test, so it must have ended before they
    // are read.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 20000));
    CloseHandle(t);
    EXPECT_FALSE(readable);
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, readableError);
    EXPECT_FALSE(writable);
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, writableError);
    // Once the wait is over they answer again.
    EXPECT_TRUE(InetIsWritable(h, 0));
}

} // namespace
