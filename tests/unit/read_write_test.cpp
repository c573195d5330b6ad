// Reads and writes seen from inside the record: the stream block and its bytes, the flags
// a wait examines when it ends, asynchronous mode and the secure branch.
#include "library_fixture.h"
#include "secure/secure.h"
#include "transfer/transfer.h"
#include "listener_connection.h"
#include <string.h>
#include <string>

namespace {

// Tests reads, writes, flushes and readiness queries by looking into the socket record behind a
// handle and changing it. SetUp joins a library handle to a raw socket at the far end, which the
// tests drive with plain socket calls. Helpers plant state in the record, such as held bytes or a
// notification window, and tests set flags directly. They then call the public functions and check
// the result, the last error and what became of the record. Planted state has to be taken out
// again before the base class tears the library down.
struct ReadWriteRecord : LibraryTest {
    SOCKET listener = INVALID_SOCKET, peerEnd = INVALID_SOCKET, h = INVALID_SOCKET;
    HWND window = nullptr;

    void SetUp() override
    {
        LibraryTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before connecting.
        if (HasFatalFailure())
            return;
        h = ConnectToRawListener(&listener, &peerEnd);
        ASSERT_NE(INVALID_SOCKET, h) << std::hex << InetGetLastError();
        ASSERT_NE(INVALID_SOCKET, peerEnd);
    }
    void TearDown() override
    {
        // A test may have released the handle already; the lookup then finds no record and there
        // is nothing to undo.
        if (SocketRecord *r = FindSocketRecord(h, TRUE)) {
            r->events.notifyWindow = nullptr; /* never attached for real */
            r->options &= ~INET_OPTION_SECURE;
        }
        if (window)
            DestroyWindow(window);
        // After an early end of SetUp this may still be INVALID_SOCKET, for which closesocket
        // merely returns an error.
        closesocket(peerEnd);
        closesocket(listener);
        LibraryTest::TearDown();
    }

    SocketRecord *Record() { return FindSocketRecord(h, TRUE); }

    // Puts text into the handle's stream block as a reader would have left it.
    StreamBlock *HoldInBlock(const char *text, DWORD position = 0)
    {
        // An existing block is reused, and its position and count are overwritten below.
        if (!Record()->stream && !CreateStreamBlock(h, STREAM_BLOCK_CAPACITY))
            return nullptr;
        StreamBlock *block = Record()->stream;
        // The count is the number of unread bytes, not an end offset: ten characters at position 3
        // give position 3 and count 10. Nothing here checks the size, so position plus length must
        // stay within the block's capacity.
        memcpy(block->data + position, text, strlen(text));
        block->position = position;
        block->count = static_cast<DWORD>(strlen(text));
        return block;
    }

    // Sends text from the far end and waits until the handle's socket has all of it.
    void FromPeer(const char *text)
    {
        ASSERT_EQ(static_cast<int>(strlen(text)),
                  send(peerEnd, text, static_cast<int>(strlen(text)), 0));
        u_long available = 0;
        ASSERT_TRUE(PumpUntil(
            [&] {
                // FIONREAD reports everything queued on the socket, so this is exact only when
                // earlier input has been consumed: older bytes would satisfy the wait too early.
                // The provider is asked directly, which leaves the record's wait state out of it.
                return g_socketApi.ioctlsocket(h, FIONREAD, &available) == 0 &&
                       available >= strlen(text);
            },
            5000));
    }

    // Simulates event notification to a window of this thread without subclassing it.
    void MakeAsynchronous()
    {
        // The window belongs to this thread, so messages posted to it land in the queue that the
        // test reads with PeekMessageA.
        window =
            CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, window);
        Record()->events.notifyWindow = window;
        Record()->events.notifyMessage = PROVIDER_NOTIFY_MESSAGE;
        // The record's fields do not change the socket itself. Without non-blocking mode, a
        // receive on an empty socket would hang instead of failing at once.
        u_long nonBlocking = 1;
        ASSERT_EQ(0, SockIoctl(h, FIONBIO, &nonBlocking));
    }
};

// Whether the far end of a connection learns within two seconds that it is gone (reset
// or closed), with nothing sent before.
bool PeerSeesTheEnd(SOCKET s)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv = {2, 0};
    // A closed or reset connection also makes a socket readable, so select waits for either.
    // Winsock ignores the first argument.
    if (select(0, &set, nullptr, nullptr, &tv) != 1)
        return false;
    char buf[16];
    // 0 means an orderly close and a negative result a reset; a positive one would be data, which
    // is not the end.
    return recv(s, buf, sizeof(buf), 0) <= 0;
}

// The size asked for must not exceed the 256 bytes of the buffer. An error and the end of the
// stream both come back as an empty string, so tests that need to tell them apart call InetRead
// themselves.
std::string Read(SOCKET h, INT cb)
{
    char buf[256];
    INT n = InetRead(h, buf, cb);
    return n > 0 ? std::string(buf, n) : std::string();
}

TEST_F(ReadWriteRecord, StreamBlockIsMadeOnceWithItsCapacity)
{
    ASSERT_EQ(nullptr, Record()->stream);
    ASSERT_EQ(1, CreateStreamBlock(h, STREAM_BLOCK_CAPACITY));
    StreamBlock *block = Record()->stream;
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(static_cast<DWORD>(STREAM_BLOCK_CAPACITY), block->capacity);
    EXPECT_EQ(0u, block->count);
    EXPECT_EQ(0u, block->position);
    EXPECT_EQ(0u, block->flags);
    EXPECT_EQ(0u, block->startTime);
    EXPECT_EQ(0u, block->streamError);
    EXPECT_GE(HeapSize(GetLibraryHeap(), 0, block),
              offsetof(StreamBlock, data) + STREAM_BLOCK_CAPACITY);
    EXPECT_EQ(0, block->data[STREAM_BLOCK_CAPACITY - 1]);

    // A second call keeps the block and whatever it holds.
    block->count = 3;
    EXPECT_EQ(1, CreateStreamBlock(h, STREAM_BLOCK_CAPACITY));
    EXPECT_EQ(block, Record()->stream);
    EXPECT_EQ(3u, block->count);
}

TEST_F(ReadWriteRecord, StreamBlockFailures)
{
    // The fault is switched off again below, because the last call of this test has to succeed.
    SetAllocationFault(1);
    EXPECT_EQ(0, CreateStreamBlock(h, STREAM_BLOCK_CAPACITY));
    EXPECT_EQ(LN_ERROR_OUT_OF_MEMORY, InetGetLastError());
    EXPECT_EQ(nullptr, Record()->stream);
    SetAllocationFault(0);

    // Adding the header size to a capacity 16 below 2^32 can wrap a 32-bit sum to a small number.
    // An allocation of that size would succeed with far too little room, so the call has to fail
    // instead.
    EXPECT_EQ(0, CreateStreamBlock(h, 0xFFFFFFF0u));
    EXPECT_EQ(LN_ERROR_OUT_OF_MEMORY, InetGetLastError());
    EXPECT_EQ(nullptr, Record()->stream);

    EXPECT_EQ(0, CreateStreamBlock(static_cast<SOCKET>(0x7FFF0001), STREAM_BLOCK_CAPACITY));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());

    // None of the failures above may spoil the handle: a normal request still gets its block.
    EXPECT_EQ(1, CreateStreamBlock(h, STREAM_BLOCK_CAPACITY));
}

TEST_F(ReadWriteRecord, ReadHandsOutHeldBytesBeforeTheSocketsAndReadExBypassesThem)
{
    StreamBlock *block = HoldInBlock("0123456789", 3);
    ASSERT_NE(nullptr, block);
    FromPeer("SOCK");

    // Taking four of the ten held bytes moves the position from 3 to 7 and lowers the count from
    // 10 to 6.
    EXPECT_EQ("0123", Read(h, 4));
    EXPECT_EQ(6u, block->count);
    EXPECT_EQ(7u, block->position);
    DWORD avail = 0;
    EXPECT_TRUE(InetIsReadable(h, 0, &avail));
    EXPECT_EQ(6u, avail);

    char buf[16];
    DWORD address = 0;
    UINT port = 0;
    // This read takes the socket's bytes although six are still held, so mixing the two read calls
    // on one handle can return bytes out of order.
    EXPECT_EQ(4, InetReadEx(h, buf, sizeof(buf), 0, &address, &port));
    EXPECT_EQ("SOCK", std::string(buf, 4));
    EXPECT_EQ(0x0100007Fu, address);
    EXPECT_EQ(6u, block->count);

    // The rest of the block, however much more is asked, and without touching the socket.
    FromPeer("MORE");
    // A read does not combine the two sources: it returns the six held bytes although 100 were
    // asked for and more are waiting in the socket.
    EXPECT_EQ("456789", Read(h, 100));
    EXPECT_EQ(0u, block->count);
    EXPECT_EQ("MORE", Read(h, 100));
}

TEST_F(ReadWriteRecord, FlushKeepsTheHeldBytes)
{
    ASSERT_NE(nullptr, HoldInBlock("keep"));
    FromPeer("drop these");
    EXPECT_EQ(0, InetFlush(h));
    EXPECT_EQ("keep", Read(h, 16));
    DWORD avail = 9;
    // With the held bytes used up, not being readable shows that the flush did discard what the
    // socket had received.
    EXPECT_FALSE(InetIsReadable(h, 0, &avail));
    EXPECT_EQ(0u, avail);
}

TEST_F(ReadWriteRecord, TransfersCountTheBytes)
{
    EXPECT_EQ(5, InetWrite(h, "12345", 5));
    EXPECT_EQ(5u, Record()->bytesSent);
    FromPeer("abc");
    EXPECT_EQ("abc", Read(h, 16));
    EXPECT_EQ(3u, Record()->bytesReceived);
}

TEST_F(ReadWriteRecord, AsynchronousHandleTriesAtOnce)
{
    MakeAsynchronous();
    // A timeout is set to show that it plays no part here: both reads must report that they would
    // block, not that time ran out.
    ASSERT_EQ(0, InetSetTimeout(h, 5));
    char buf[8];
    EXPECT_EQ(INET_ERROR, InetRead(h, buf, sizeof(buf)));
    EXPECT_EQ(LN_ERROR_OPERATION_WOULD_BLOCK, InetGetLastError());
    EXPECT_EQ(INET_ERROR, InetReadEx(h, buf, sizeof(buf), 0, nullptr, nullptr));
    EXPECT_EQ(LN_ERROR_OPERATION_WOULD_BLOCK, InetGetLastError());
    EXPECT_EQ(INET_STATUS_IDLE, Record()->wait.status);
    EXPECT_EQ(2, InetWrite(h, "hi", 2));
    char got[2];
    EXPECT_EQ(2, RawRecvAll(peerEnd, got, 2, 5000));
}

TEST_F(ReadWriteRecord, AsynchronousReadOfHeldBytesAsksForAnotherRead)
{
    MakeAsynchronous();
    ASSERT_NE(nullptr, HoldInBlock("abcdef"));
    EXPECT_EQ("abc", Read(h, 3));
    MSG msg;
    ASSERT_TRUE(
        PeekMessageA(&msg, window, PROVIDER_NOTIFY_MESSAGE, PROVIDER_NOTIFY_MESSAGE, PM_REMOVE));
    // The message has the form WSAAsyncSelect uses: socket in wParam, event in the low word of
    // lParam. The provider signals only what arrives at the socket, so without this message a
    // reader waiting for events would never learn of the bytes left in the block.
    EXPECT_EQ(h, static_cast<SOCKET>(msg.wParam));
    EXPECT_EQ(FD_READ, LOWORD(msg.lParam));
    // Taking the last bytes asks for nothing more.
    EXPECT_EQ("def", Read(h, 3));
    EXPECT_FALSE(
        PeekMessageA(&msg, window, PROVIDER_NOTIFY_MESSAGE, PROVIDER_NOTIFY_MESSAGE, PM_REMOVE));
}

TEST_F(ReadWriteRecord, AbortSeenAfterAWaitReleasesTheHandle)
{
    struct {
        const char *what;
        INT (*call)(SOCKET);
    } cases[] = {
        {"read",
         [](SOCKET s) {
             char b[4];
             return InetRead(s, b, 4);
         }},
        {"readex",
         [](SOCKET s) {
             char b[4];
             return InetReadEx(s, b, 4, 0, nullptr, nullptr);
         }},
        {"write", [](SOCKET s) { return InetWrite(s, "x", 1); }},
        {"writeex", [](SOCKET s) { return InetWriteEx(s, "x", 1, 0, 0, 0); }},
        {"flush", [](SOCKET s) { return InetFlush(s); }},
    };
    for (auto &c : cases) {
        // Each call releases the handle, so every case after the first needs a new connection. The
        // old listener and far end are closed first because their variables are about to be
        // overwritten.
        if (h == INVALID_SOCKET || !Record()) {
            closesocket(listener);
            closesocket(peerEnd);
            h = ConnectToRawListener(&listener, &peerEnd);
            ASSERT_NE(INVALID_SOCKET, h);
        }
        FromPeer("ready"); // so that the read waits end at once
        // Set before the call, so the abort is already there when the call's wait ends and it
        // looks at the flags.
        SetRecordFlagTo(Record(), RECORD_ABORTED, 1);
        EXPECT_EQ(INET_ERROR, c.call(h)) << c.what;
        EXPECT_EQ(LN_ERROR_CONNECTION_ABORTED, InetGetLastError()) << c.what;
        EXPECT_EQ(nullptr, FindSocketRecord(h, TRUE)) << c.what;
        EXPECT_TRUE(PeerSeesTheEnd(peerEnd)) << c.what;
        // Makes the next pass connect again and keeps TearDown from looking up a handle that is
        // gone.
        h = INVALID_SOCKET;
    }
}

TEST_F(ReadWriteRecord, QueriesRefuseAnAbortedOrWaitingHandle)
{
    DWORD avail = 5;
    SetRecordFlagTo(Record(), RECORD_ABORTED, 1);
    EXPECT_FALSE(InetIsReadable(h, 0, &avail));
    EXPECT_EQ(LN_ERROR_CONNECTION_ABORTED, InetGetLastError());
    EXPECT_EQ(0u, avail);
    EXPECT_FALSE(InetIsWritable(h, 0));
    EXPECT_EQ(LN_ERROR_CONNECTION_ABORTED, InetGetLastError());
    // Unlike the transfers, a query that sees the abort leaves the record in place, so the flag
    // can be cleared and the same handle used for the rest of the test.
    SetRecordFlagTo(Record(), RECORD_ABORTED, 0);

    SetRecordFlagTo(Record(), RECORD_BLOCKING, 1);
    EXPECT_FALSE(InetIsReadable(h, 0, &avail));
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, InetGetLastError());
    EXPECT_FALSE(InetIsWritable(h, 0));
    EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, InetGetLastError());
    // Held bytes are reported even then: they need no provider call.
    ASSERT_NE(nullptr, HoldInBlock("12"));
    EXPECT_TRUE(InetIsReadable(h, 0, &avail));
    EXPECT_EQ(2u, avail);
    SetRecordFlagTo(Record(), RECORD_BLOCKING, 0);
    EXPECT_TRUE(InetIsWritable(h, 0));
    EXPECT_NE(nullptr, Record());
}

TEST_F(ReadWriteRecord, FlushClearsACancelRequest)
{
    // The request is planted before the flush starts. The flush still succeeds and removes it, so
    // it cannot cancel a later operation.
    SetRecordFlagTo(Record(), RECORD_CANCEL_REQUESTED, 1);
    EXPECT_EQ(0, InetFlush(h));
    EXPECT_EQ(0, HasRecordFlag(Record(), RECORD_CANCEL_REQUESTED));
    EXPECT_EQ(0, HasRecordFlag(Record(), RECORD_BLOCKING));
    EXPECT_EQ(INET_STATUS_IDLE, Record()->wait.status);
}

TEST_F(ReadWriteRecord, SecureHandleGoesThroughTheSecureChannel)
{
    // Only the option is set and no secure state is created, so a transfer has to fail rather than
    // fall back to plain bytes.
    Record()->options |= INET_OPTION_SECURE;
    // The secure channel is not built yet: each transfer reports that, and the read fills
    // no out-parameter.
    struct {
        const char *what;
        INT (*call)(SOCKET, DWORD *, UINT *);
    } cases[] = {
        {"read",
         [](SOCKET s, DWORD *, UINT *) {
             char buf[8];
             return InetRead(s, buf, sizeof(buf));
         }},
        {"readex",
         [](SOCKET s, DWORD *address, UINT *port) {
             char buf[8];
             return InetReadEx(s, buf, sizeof(buf), 0, address, port);
         }},
        {"write", [](SOCKET s, DWORD *, UINT *) { return InetWrite(s, "plain", 5); }},
        {"writeex", [](SOCKET s, DWORD *, UINT *) { return InetWriteEx(s, "plain", 5, 0, 0, 0); }},
    };
    for (auto &c : cases) {
        // Recognisable values, so that any write to the out-parameters shows up in the checks
        // below.
        DWORD address = 0x22222222;
        UINT port = 9;
        // Cleared for each case, or the code left by the previous one could satisfy the check.
        InetSetLastError(0);
        EXPECT_EQ(INET_ERROR, c.call(h, &address, &port)) << c.what;
        EXPECT_EQ(LN_ERROR_SECURITY_NOT_INITIALIZED, InetGetLastError()) << c.what;
        EXPECT_EQ(0x22222222u, address) << c.what;
        EXPECT_EQ(9u, port) << c.what;
    }
    // The destination is checked before the secure channel is asked.
    EXPECT_EQ(INET_ERROR, InetWriteEx(h, "plain", 5, 0, 0x0200007F, 0));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTADDRESS, InetGetLastError());
    // No plain byte reached the peer.
    char got[8];
    EXPECT_EQ(0, RawRecvAll(peerEnd, got, sizeof(got), 300));
}

TEST_F(ReadWriteRecord, SecureHandleIsReadableWhileTheChannelHoldsInput)
{
    SocketRecord *r = Record();
    r->options |= INET_OPTION_SECURE;
    ASSERT_NE(nullptr, CreateSecureState(h));
    DWORD avail = 0;
    // Decrypted bytes count at once. Undecrypted ones count only while pendingDecrypt is set, and
    // then with their encrypted length, as in the row with 7. The flag alone, with no bytes behind
    // it, does not make the handle readable.
    struct {
        DWORD decrypted, undecrypted;
        LONG pending;
        BOOL readable;
        DWORD avail;
    } cases[] = {
        {5, 0, 0, TRUE, 5},  // plaintext decrypted and not yet handed out
        {0, 7, 1, TRUE, 7},  // a record to decrypt before anything more is received
        {0, 7, 0, FALSE, 0}, // an incomplete record: the socket has to deliver more
        {0, 0, 1, FALSE, 0},
    };
    for (auto &c : cases) {
        r->secure->decryptedCount = c.decrypted;
        r->secure->undecryptedCount = c.undecrypted;
        r->secure->pendingDecrypt = c.pending;
        // A value no case expects, so the rows that end in 0 prove that the count is written even
        // when the answer is no.
        avail = 99;
        EXPECT_EQ(c.readable, InetIsReadable(h, 0, &avail)) << c.decrypted << " " << c.undecrypted;
        EXPECT_EQ(c.avail, avail) << c.decrypted << " " << c.undecrypted;
    }
    // The counts were made up, with no data behind them, so they are cleared before the library is
    // stopped.
    r->secure->decryptedCount = r->secure->undecryptedCount = 0;
    r->secure->pendingDecrypt = 0;
}

} // namespace
