// Stream transfers through the exported functions, against raw sockets of the test on
// loopback: what each kind of destination and source receives or sends, markers, text and
// wide output, files at an offset, progress and stream figures, busy handles, event-driven
// handles on the far side of a stream, and short sends through the test provider.
#include "provider_fixture.h"
#include "listener_connection.h"
#include "transfer_support.h"
#include <string.h>
#include <string>
#include <vector>

namespace {

const DWORD kSentinelError = 0x80041234; // a recorded error no function here produces

// What a stream call gave: its result, the count it stored and the last error after it.
struct Outcome {
    // The stream calls return 1 for a complete stream and 0 for a failed one. A failure can still
    // come with a count above 0: the bytes moved before it stay counted, as the timeout of
    // EventDrivenSourceIsWaitedForAndHearsOfLaterData shows.
    INT result;
    DWORD count;
    DWORD error;
};

// One variable carries both directions: length goes in as the most bytes wanted and comes back as
// the bytes delivered, so max itself stays untouched. Rows that read into a global block, a file
// or another handle pass 0, and the stream then runs to the peer's end. An empty marker is turned
// into a null pointer with length 0.
Outcome ReadStream(SOCKET h, LPVOID target, DWORD max, DWORD options,
                   const std::string &marker = std::string())
{
    DWORD length = max;
    // Recording the sentinel first means that a call which fails without setting an error shows
    // this value, not an error left over from an earlier call.
    InetSetLastError(kSentinelError);
    INT r = InetReadStream(h, target, &length, options, marker.empty() ? nullptr : marker.data(),
                           static_cast<DWORD>(marker.size()), 0);
    return {r, length, InetGetLastError()};
}

// Takes length by value but hands its address to the call, so the local copy comes back as the
// count of bytes sent. For a global block or memory the length must be given; a file or a handle
// as source may pass 0.
Outcome WriteStream(SOCKET h, LPVOID source, DWORD length, DWORD options)
{
    InetSetLastError(kSentinelError);
    INT r = InetWriteStream(h, source, &length, options);
    return {r, length, InetGetLastError()};
}

// The stream functions take a socket as target or source by value inside the pointer argument, not
// as the address of a SOCKET variable.
LPVOID AsTarget(SOCKET h)
{
    return reinterpret_cast<LPVOID>(h);
}

// The whole content of a global block.
std::string GlobalContent(HGLOBAL g)
{
    // The size is that of the block, which includes the zero bytes the reader puts after the data.
    // Callers therefore cut the result to the delivered count before they compare.
    SIZE_T size = GlobalSize(g);
    const char *p = static_cast<const char *>(GlobalLock(g));
    // A block that cannot be locked yields a text no test expects, so the comparison fails with a
    // readable message and no string is built from a null pointer.
    std::string content = p ? std::string(p, size) : std::string("<unlocked>");
    GlobalUnlock(g);
    return content;
}

// Copies the content into a new moveable block of that size, without a terminator. The block has
// to be locked for the copy and unlocked again, and the caller frees it.
HGLOBAL GlobalWith(const std::string &content)
{
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, content.size());
    memcpy(GlobalLock(g), content.data(), content.size());
    GlobalUnlock(g);
    return g;
}

// What the raw socket receives: exactly n bytes within 10 s, then nothing for 200 ms.
std::string Received(SOCKET s, size_t n)
{
    std::string got(n, '\0');
    // Waits for the expected bytes first. A result of 0 or below shrinks the text to nothing, so a
    // failed receive shows as missing data.
    int r = RawRecvAll(s, &got[0], static_cast<int>(n), 10000);
    got.resize(r > 0 ? r : 0);
    // Whatever still arrives in the last 200 ms is appended. A sender that sends too much thus
    // gives a text longer than n, and the caller's comparison fails on surplus bytes as it does on
    // missing ones.
    return got + RawReceived(s, 200);
}

// What a progress callback saw: the figures and status of its handle at each event.
struct ProgressSeen {
    // 0 when the figures could be fetched from inside the callback; info holds nothing but zeros
    // if that failed before filling it.
    INT infoResult;
    INETSTREAMINFO info;
    INT status;
};
// Global because the library calls back through a plain function pointer, which has no place for a
// test object. Every entry is one event, in the order of arrival.
std::vector<ProgressSeen> g_progress;
// An optional extra step for a test, run inside the callback while the stream is still going on.
void (*g_onProgress)(SOCKET) = nullptr;

// Takes the figures and the status before the hook runs, so calls the hook makes on the same
// handle cannot colour what was recorded for this event.
VOID CALLBACK OnProgress(SOCKET hSocket, UINT, DWORD, DWORD)
{
    ProgressSeen seen = {};
    seen.infoResult = InetGetStreamInfo(hSocket, &seen.info);
    seen.status = InetGetStatus(hSocket);
    g_progress.push_back(seen);
    if (g_onProgress)
        g_onProgress(hSocket);
}

struct Streams : LibraryTest {
    void SetUp() override
    {
        // The globals outlive a test, so both are reset before the library is set up; otherwise
        // events of an earlier test would be counted in this one.
        g_progress.clear();
        g_onProgress = nullptr;
        LibraryTest::SetUp();
    }
    void TearDown() override
    {
        // The hook goes before the library is torn down, so an event delivered during the teardown
        // finds nothing to call.
        g_onProgress = nullptr;
        LibraryTest::TearDown();
    }
    // ASSERT_TRUE may only stand in a function returning void, which is why the pair is filled
    // through a reference and not returned.
    void Open(RawPair &pair, UINT timeout = 5)
    {
        ASSERT_TRUE(OpenPair(pair, timeout)) << std::hex << InetGetLastError();
    }
};

// Follows 150 bytes through two readers: the stream takes 100 of them into a 128-byte buffer,
// InetRead gets the other 50, and nothing is readable after that. This fails if the stream takes
// more from the connection than it delivers and does not keep the surplus for the next read.
TEST_F(Streams, MemoryReaderStopsAtItsSizeAndInetReadHasTheRest)
{
    const std::string sent = Pattern(150);
    for (DWORD options : {static_cast<DWORD>(INET_STREAM_MEMORY), 0ul}) {
        SCOPED_TRACE(testing::Message() << "options " << options);
        RawPair pair;
        Open(pair);
        ASSERT_TRUE(RawSendAll(pair.peerEnd, sent));
        // A buffer whose first bytes are not all 0 is memory for the default kind.
        char buf[128];
        // The fill serves twice: it makes the default kind see memory, and the 28 bytes behind the
        // first 100 reveal a write past the size.
        memset(buf, '#', sizeof(buf));
        Outcome o = ReadStream(pair.handle, buf, 100, options);
        EXPECT_EQ(1, o.result) << std::hex << o.error;
        ASSERT_EQ(100u, o.count);
        EXPECT_EQ(sent.substr(0, 100), std::string(buf, 100));
        EXPECT_EQ(std::string(28, '#'), std::string(buf + 100, 28)) << "written past the size";
        EXPECT_EQ(sent.substr(100), ReadCount(pair.handle, 50));
        DWORD avail = 99;
        EXPECT_FALSE(InetIsReadable(pair.handle, 200, &avail));
    }
}

// The marker is delivered as part of the data and counted with it. The two hard rows test the
// matcher after a mismatch. In "ABABAC!" the fourth byte breaks a match of "ABAC", but the "AB"
// just read already begins the next one, so the stream ends after 6 bytes. In the broken match, 4
// bytes fit, then a second CR comes, which must itself count as a new first byte: 4 + 5 gives 9.
TEST_F(Streams, MarkerEndsTheStreamWhereverItBegins)
{
    const std::string dotLine = "\r\n.\r\n";
    struct {
        const char *what;
        std::string sent, marker;
        // Bytes expected up to and including the marker, for example 2 for "AB" plus 5 for the dot
        // line.
        DWORD count;
    } cases[] = {
        {"after text", "AB\r\n.\r\nMORE", dotLine, 7},
        {"after an empty line", "\r\n\r\n.\r\nREST", dotLine, 7},
        {"inside a broken match", "\r\n.\r\r\n.\r\nX", dotLine, 9},
        {"at the start", "\r\n.\r\ntail", dotLine, 5},
        {"overlapping itself", "ABABAC!", "ABAC", 6},
        {"one byte", "abc;def", ";", 4},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawPair pair;
        // A missed marker shows as a wait that times out.
        Open(pair, 2);
        ASSERT_TRUE(RawSendAll(pair.peerEnd, c.sent));
        char buf[64];
        Outcome o = ReadStream(pair.handle, buf, sizeof(buf), INET_STREAM_MEMORY, c.marker);
        EXPECT_EQ(1, o.result) << std::hex << o.error;
        ASSERT_EQ(c.count, o.count);
        EXPECT_EQ(c.sent.substr(0, c.count), std::string(buf, o.count));
        // The bytes after the marker stay for the next read.
        std::string rest = c.sent.substr(c.count);
        EXPECT_EQ(rest, ReadCount(pair.handle, rest.size()));
    }
}

// Runs each conversion to the exact number of bytes it should deliver. In text mode a CR from the
// peer is dropped and an LF becomes CR LF, so "A\nB\r\nC" grows from 6 to 7 bytes without the
// existing CR LF being doubled. With unicode each character then takes two bytes.
TEST_F(Streams, TextAndUnicodeShapeWhatIsDelivered)
{
    const DWORD kMemory = INET_STREAM_MEMORY, kGlobal = INET_STREAM_HGLOBAL;
    const std::string big = Pattern(10000);
    struct {
        const char *what;
        std::string sent;
        // The limit counts bytes after conversion, not bytes received. "A\nB" as wide text would
        // need 8 bytes; with a limit of 6 the stream ends after the line feed and B is not
        // delivered.
        DWORD options, max;
        std::string delivered;
        // The delivered bytes plus a terminator as wide as one character: 3 + 1 = 4 for "xyz", 4 +
        // 2 = 6 for the wide "AB", 10000 + 1 for the large block.
        SIZE_T globalSize; // 0: memory
    } cases[] = {
        {"text: LF becomes CR LF", "A\nB\r\nC", kMemory | INET_STREAM_TEXT, 7, "A\r\nB\r\nC", 0},
        {"text: NUL and CR dropped", std::string("A\0\rB\n", 5), kMemory | INET_STREAM_TEXT, 4,
         "AB\r\n", 0},
        {"text and unicode", "A\nB", kMemory | INET_STREAM_TEXT | INET_STREAM_UNICODE, 6,
         std::string("A\0\r\0\n\0", 6), 0},
        {"unicode into a global block", "AB", kGlobal | INET_STREAM_UNICODE, 0,
         std::string("A\0B\0", 4), 6},
        {"a global block grows", big, kGlobal, 0, big, 10001},
        {"default kind with a zero variable", "xyz", INET_STREAM_DEFAULT, 0, "xyz", 4},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawPair pair;
        Open(pair);
        ASSERT_TRUE(RawSendAll(pair.peerEnd, c.sent));
        // The rows with a limit of 0 have no size or marker to stop them, so only the peer's end
        // completes them.
        shutdown(pair.peerEnd, SD_SEND);
        if (c.globalSize == 0) {
            char buf[64];
            memset(buf, '#', sizeof(buf));
            Outcome o = ReadStream(pair.handle, buf, c.max, c.options);
            EXPECT_EQ(1, o.result) << std::hex << o.error;
            ASSERT_EQ(c.delivered.size(), o.count);
            EXPECT_EQ(c.delivered, std::string(buf, o.count));
            // Memory gets no terminator: the byte after the data still has the fill.
            EXPECT_EQ('#', buf[o.count]);
            continue;
        }
        // Has to be null for the default kind, which takes a variable of zeros for a global block
        // to be created. The block belongs to the test afterwards and is freed below.
        HGLOBAL g = nullptr;
        Outcome o = ReadStream(pair.handle, &g, c.max, c.options);
        EXPECT_EQ(1, o.result) << std::hex << o.error;
        EXPECT_EQ(c.delivered.size(), o.count);
        ASSERT_NE(nullptr, g);
        // The block must have been cut to its final size; spare room left from growing while the
        // data came would show here.
        EXPECT_EQ(c.globalSize, GlobalSize(g));
        std::string content = GlobalContent(g);
        EXPECT_EQ(c.delivered, content.substr(0, c.delivered.size()));
        EXPECT_EQ(std::string(c.globalSize - c.delivered.size(), '\0'),
                  content.substr(c.delivered.size()))
            << "zero terminated";
        GlobalFree(g);
    }
}

// An LF in text mode gives two bytes, and the limit can fall between them. The CR then ends the
// first stream and the LF must be remembered with the handle until the next one. For "A\n\nB" the
// first call gives "A\r"; the second begins with the owed LF, converts the other line feed in full
// and ends with B, 4 bytes.
TEST_F(Streams, TextStreamStoppingAfterACarriageReturnOwesTheLineFeed)
{
    const DWORD kText = INET_STREAM_MEMORY | INET_STREAM_TEXT;
    struct {
        std::string sent;
        // Both limits are exact. The peer keeps its connection open, so a stream that delivered a
        // byte too few would wait for more data and time out.
        DWORD firstMax, secondMax;
        std::string first, second;
    } cases[] = {
        {"A\nB", 2, 2, "A\r", "\nB"},
        {"A\n\nB", 2, 4, "A\r", "\n\r\nB"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.first + c.second);
        RawPair pair;
        Open(pair);
        ASSERT_TRUE(RawSendAll(pair.peerEnd, c.sent));
        char buf[16];
        Outcome o = ReadStream(pair.handle, buf, c.firstMax, kText);
        EXPECT_EQ(1, o.result) << std::hex << o.error;
        EXPECT_EQ(c.first, std::string(buf, o.count));
        o = ReadStream(pair.handle, buf, c.secondMax, kText);
        EXPECT_EQ(1, o.result) << std::hex << o.error;
        EXPECT_EQ(c.second, std::string(buf, o.count));
    }
}

// An end before any data is an error for all four kinds of target, unlike an end after data, which
// completes a stream without a size. Each target must also be left empty: no bytes in the file,
// none at the destination's peer, no block in the variable.
TEST_F(Streams, PeerClosingBeforeTheFirstByteFailsEveryKind)
{
    ScratchFile file("closed-first");
    struct Context {
        RawPair source, destination;
        HANDLE file;
        HGLOBAL global;
    };
    struct {
        const char *what;
        // Lambdas without captures turn into plain function pointers, so all that a row needs has
        // to come through the Context.
        Outcome (*run)(Context &);
        bool global;
    } cases[] = {
        {"memory",
         [](Context &c) {
             char buf[16];
             return ReadStream(c.source.handle, buf, sizeof(buf), INET_STREAM_MEMORY);
         },
         false},
        {"global block",
         [](Context &c) { return ReadStream(c.source.handle, &c.global, 0, INET_STREAM_HGLOBAL); },
         true},
        {"file",
         [](Context &c) { return ReadStream(c.source.handle, c.file, 0, INET_STREAM_FILE); },
         false},
        {"handle",
         [](Context &c) {
             return ReadStream(c.source.handle, AsTarget(c.destination.handle), 0,
                               INET_STREAM_SOCKET);
         },
         false},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(row.what);
        Context c;
        Open(c.source);
        Open(c.destination);
        // Created anew for each row, which empties it. The share mode of 0 keeps everyone else
        // from opening the file, so the handle has to be closed before the content is read back.
        c.file = CreateFileA(file.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, c.file);
        // Deliberately not null, so that the check below can tell a variable the reader cleared
        // from one it never touched.
        c.global = reinterpret_cast<HGLOBAL>(0x1234);
        shutdown(c.source.peerEnd, SD_SEND);
        Outcome o = row.run(c);
        // Once the close is known, the next stream is refused at once.
        Outcome again = row.run(c);
        CloseHandle(c.file);
        EXPECT_EQ(0, o.result);
        EXPECT_EQ(0u, o.count);
        EXPECT_EQ(LN_ERROR_CONNECTION_CLOSED, o.error) << std::hex << o.error;
        if (row.global) {
            EXPECT_EQ(nullptr, c.global) << "no block, and no handle left in the variable";
        }
        EXPECT_EQ("", file.Read());
        EXPECT_EQ("", RawReceived(c.destination.peerEnd, 200));
        EXPECT_EQ(0, again.result);
        EXPECT_EQ(LN_ERROR_CONNECTION_CLOSED, again.error) << std::hex << again.error;
    }
}

// The file ends where the stream ends: storing 300 bytes at offset 1000 of a 5000-byte file leaves
// 1300 bytes, and the old tail is gone. The byte order mark is written only at offset 0, since
// further in it would land in the middle of the text.
TEST_F(Streams, StoreStreamWritesFromTheOffset)
{
    ScratchFile file("store");
    const std::string existing = Pattern(5000, 9), sent = Pattern(300, 1);
    // FF FE is the byte order mark of little-endian UTF-16.
    const std::string head = existing.substr(0, 1000), mark = "\xFF\xFE";
    struct {
        const char *what;
        bool wide;
        // A length of 0 means up to the peer's end.
        DWORD offset, options, length;
        std::string content;
        // Counts the bytes written after widening but leaves out the mark: 300 bytes from the peer
        // give 600 here, while the file holds 602.
        DWORD copied;
    } cases[] = {
        {"at 1000 the head stays", false, 1000, 0, 0, head + sent, 300},
        {"at 0 the content is replaced", true, 0, 0, 0, sent, 300},
        {"unicode at 0 begins with the mark", false, 0, INET_STREAM_UNICODE, 0,
         mark + Widened(sent), 600},
        {"unicode at 1000 has no mark", true, 1000, INET_STREAM_UNICODE, 0, head + Widened(sent),
         600},
        {"the kind given is replaced by a file", false, 0, INET_STREAM_MEMORY | INET_STREAM_UNICODE,
         0, mark + Widened(sent), 600},
        {"a length ends it early", false, 0, 0, 100, sent.substr(0, 100), 100},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawPair pair;
        Open(pair);
        // Every row starts from the same 5000 bytes, since the row before has changed the file.
        ASSERT_TRUE(file.Write(existing));
        ASSERT_TRUE(RawSendAll(pair.peerEnd, sent));
        shutdown(pair.peerEnd, SD_SEND);
        DWORD copied = 77;
        InetSetLastError(kSentinelError);
        INT r = c.wide ? InetStoreStreamW(pair.handle, file.WidePath().c_str(), c.length, &copied,
                                          c.offset, c.options)
                       : InetStoreStreamA(pair.handle, file.path.c_str(), c.length, &copied,
                                          c.offset, c.options);
        EXPECT_EQ(1, r) << std::hex << InetGetLastError();
        EXPECT_EQ(c.copied, copied);
        EXPECT_EQ(c.content, file.Read());
        // What the length left out stays for the next read.
        std::string rest = c.length ? sent.substr(c.length) : std::string();
        EXPECT_EQ(rest, ReadCount(pair.handle, rest.size()));
    }
}

// A store at offset 0 replaces the content, so whatever can be refused has to be refused before
// the file is opened for it. Each row would otherwise leave an emptied file behind.
TEST_F(Streams, RefusedStoreLeavesTheFileAsItWas)
{
    ScratchFile file("store-refused");
    const std::string existing = Pattern(5000, 5);
    unsigned short udpPort = 0;
    SOCKET raw = RawUdp(&udpPort);
    SOCKET udp = InetConnectA("127.0.0.1", udpPort, INET_PROTOCOL_UDP, 5);
    ASSERT_NE(INVALID_SOCKET, udp);
    RawPair closed;
    Open(closed);
    shutdown(closed.peerEnd, SD_SEND);
    char byte;
    // The read that returns 0 is what makes the library learn of the close. Without it the store
    // would find the end only while reading, after it had opened the file.
    ASSERT_EQ(0, InetRead(closed.handle, &byte, 1)) << "the close is known";
    struct {
        const char *what;
        SOCKET handle;
        bool wide;
        DWORD error;
    } cases[] = {
        {"UDP handle", udp, false, LN_ERROR_PROTOCOL_NOT_SUPPORTED},
        {"unknown handle", ReleasedHandle(), false, LN_ERROR_INVALID_HANDLE},
        {"peer already closed", closed.handle, false, LN_ERROR_CONNECTION_CLOSED},
        {"peer already closed, wide", closed.handle, true, LN_ERROR_CONNECTION_CLOSED},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(file.Write(existing));
        DWORD copied = 77;
        InetSetLastError(kSentinelError);
        INT r = c.wide ? InetStoreStreamW(c.handle, file.WidePath().c_str(), 0, &copied, 0, 0)
                       : InetStoreStreamA(c.handle, file.path.c_str(), 0, &copied, 0, 0);
        EXPECT_EQ(0, r);
        EXPECT_EQ(c.error, InetGetLastError()) << std::hex << InetGetLastError();
        // The count is set to 0 on a refusal too; the 77 put in before would show if it were left
        // alone.
        EXPECT_EQ(0u, copied);
        EXPECT_TRUE(existing == file.Read()) << "the file was changed";
    }
    EXPECT_EQ("", RawRecvFrom(raw, 200));
    closesocket(raw);
}

// One refused call of BadInputIsRefusedAndTouchesNothing: the function, the handle, what is
// passed as the buffer (or file name), the length (none: a null pointer), the options.
enum class Call { Read, Write, StoreA, StoreW };
enum class Who { Tcp, Udp, Unknown };
// ReadOnly is a page of zeros that faults when written, NoAccess a page that faults on any access,
// and UnknownHandle a released socket used as the source of a stream.
enum class Buffer { Null, Memory, ReadOnly, NoAccess, NoFile, SmallGlobal, UnknownHandle, Empty };
struct BadCall {
    const char *what;
    Call call;
    Who who;
    Buffer buffer;
    bool withLength;
    // For the stream calls length is what goes in. For the store calls it is only the start value
    // of the count they return, as Make passes them a fixed length of 0.
    DWORD length, options, error;
    // Set where the count must read 0 after the refusal. The other rows either pass no length or
    // are refused with the length left unchecked.
    bool zeroesLength;
};

// What the refused calls work with.
struct BadInput {
    SOCKET tcp, udp, unknown;
    char memory[16];
    BYTE *readOnly, *noAccess;
    HGLOBAL small;
    wchar_t emptyName[1]; // zero: an empty name in either form
    // Kept in the object, not in Make, so the test can look at what the refused call stored.
    DWORD length;

    // Builds the arguments from the row's enums, makes the one call and returns its result. The
    // last error is left as the call set it, so the test must read it before it calls anything
    // else.
    INT Make(const BadCall &c)
    {
        SOCKET h = c.who == Who::Tcp ? tcp : c.who == Who::Udp ? udp : unknown;
        LPVOID buffer = nullptr;
        switch (c.buffer) {
        case Buffer::Null: break;
        case Buffer::Memory: buffer = memory; break;
        case Buffer::ReadOnly: buffer = readOnly; break;
        case Buffer::NoAccess: buffer = noAccess; break;
        case Buffer::NoFile: buffer = INVALID_HANDLE_VALUE; break;
        case Buffer::SmallGlobal: buffer = small; break;
        case Buffer::UnknownHandle: buffer = AsTarget(unknown); break;
        case Buffer::Empty: buffer = emptyName; break;
        }
        // Set again for every row, because the call before may have stored 0 in it.
        length = c.length;
        LPDWORD lpLength = c.withLength ? &length : nullptr;
        switch (c.call) {
        case Call::Read: return InetReadStream(h, buffer, lpLength, c.options, nullptr, 0, 0);
        case Call::Write: return InetWriteStream(h, buffer, lpLength, c.options);
        case Call::StoreA:
            return InetStoreStreamA(h, static_cast<LPCSTR>(buffer), 0, lpLength, 0, c.options);
        case Call::StoreW:
            return InetStoreStreamW(h, static_cast<LPCWSTR>(buffer), 0, lpLength, 0, c.options);
        }
        // Reached only by a Call value without a case above. It differs from the 0 the test
        // expects, so such a row fails and does not pass unnoticed.
        return -2;
    }
};

// Makes the refused calls one after another on the same connection and only then checks that it is
// untouched: nothing sent, status idle, and the line the peer sent beforehand still complete.
TEST_F(Streams, BadInputIsRefusedAndTouchesNothing)
{
    RawPair pair;
    Open(pair);
    unsigned short udpPort = 0;
    SOCKET raw = RawUdp(&udpPort);
    BadInput in = {};
    in.tcp = pair.handle;
    in.udp = InetConnectA("127.0.0.1", udpPort, INET_PROTOCOL_UDP, 5);
    ASSERT_NE(INVALID_SOCKET, in.udp);
    in.unknown = ReleasedHandle();
    // Four zero bytes that cannot be written, and a page that cannot be read at all.
    in.readOnly = static_cast<BYTE *>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    // VirtualAlloc hands out zeroed memory, so the page needs no writing before it is locked. The
    // zeros matter: the default kind takes them for a global variable to fill, which then cannot
    // be written.
    ASSERT_TRUE(VirtualProtect(in.readOnly, 4096, PAGE_READONLY, &old));
    in.noAccess = static_cast<BYTE *>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_NOACCESS));
    // Only 10 bytes, so that the row announcing 100 asks for more than the block holds.
    in.small = GlobalAlloc(GMEM_MOVEABLE, 10);
    // Sent before the first call, so that any refused read that took even one byte would spoil the
    // line checked at the end.
    ASSERT_TRUE(RawSendAll(pair.peerEnd, "KEEP\n"));

    using B = Buffer;
    const Call R = Call::Read, W = Call::Write;
    const Who T = Who::Tcp;
    const DWORD kMem = INET_STREAM_MEMORY, kGlobal = INET_STREAM_HGLOBAL;
    const DWORD kFile = INET_STREAM_FILE, kHandle = INET_STREAM_SOCKET;
    const BadCall cases[] = {
        {"read: null buffer", R, T, B::Null, true, 16, kMem, LN_ERROR_INVALID_BUFFER, false},
        {"read: null length", R, T, B::Memory, false, 16, kMem, LN_ERROR_INVALID_PARAMETER, false},
        {"read: kind 5", R, T, B::Memory, true, 16, 5, LN_ERROR_INVALID_PARAMETER, true},
        {"read: kind 255, text", R, T, B::Memory, true, 16, 0xFF | INET_STREAM_TEXT,
         LN_ERROR_INVALID_PARAMETER, true},
        {"read: memory of size 0", R, T, B::Memory, true, 0, kMem, LN_ERROR_BUFFER_TOO_SMALL, true},
        {"read: read-only memory", R, T, B::ReadOnly, true, 16, kMem, LN_ERROR_INVALID_BUFFER,
         true},
        {"read: unreadable global variable", R, T, B::NoAccess, true, 0, kGlobal,
         LN_ERROR_INVALID_BUFFER, true},
        {"read: read-only global variable", R, T, B::ReadOnly, true, 0, kGlobal,
         LN_ERROR_INVALID_BUFFER, true},
        {"read: read-only zeros, default kind", R, T, B::ReadOnly, true, 0, INET_STREAM_DEFAULT,
         LN_ERROR_INVALID_BUFFER, true},
        {"read: no file", R, T, B::NoFile, true, 0, kFile, LN_ERROR_INVALID_FILE_HANDLE, true},
        {"read: UDP handle", R, Who::Udp, B::Memory, true, 16, kMem,
         LN_ERROR_PROTOCOL_NOT_SUPPORTED, true},
        {"read: unknown handle", R, Who::Unknown, B::Memory, true, 16, kMem,
         LN_ERROR_INVALID_HANDLE, false},
        {"write: null buffer", W, T, B::Null, true, 16, kMem, LN_ERROR_INVALID_BUFFER, false},
        {"write: null length", W, T, B::Memory, false, 16, kMem, LN_ERROR_INVALID_PARAMETER, false},
        {"write: kind 5", W, T, B::Memory, true, 16, 5, LN_ERROR_INVALID_PARAMETER, true},
        {"write: memory of length 0", W, T, B::Memory, true, 0, kMem, LN_ERROR_INVALID_PARAMETER,
         true},
        {"write: unreadable memory", W, T, B::NoAccess, true, 16, kMem, LN_ERROR_INVALID_BUFFER,
         true},
        {"write: global block, length 0", W, T, B::SmallGlobal, true, 0, kGlobal,
         LN_ERROR_INVALID_PARAMETER, true},
        {"write: global block below the length", W, T, B::SmallGlobal, true, 100, kGlobal,
         LN_ERROR_INVALID_BUFFER, true},
        {"write: no file", W, T, B::NoFile, true, 16, kFile, LN_ERROR_INVALID_FILE_HANDLE, true},
        {"write: unknown source", W, T, B::UnknownHandle, true, 0, kHandle, LN_ERROR_INVALID_HANDLE,
         true},
        {"write: UDP handle", W, Who::Udp, B::Memory, true, 4, kMem,
         LN_ERROR_PROTOCOL_NOT_SUPPORTED, true},
        {"store: no name", Call::StoreA, T, B::Null, true, 16, 0, LN_ERROR_INVALID_FILE_NAME, true},
        {"store: empty name", Call::StoreA, T, B::Empty, true, 16, 0, LN_ERROR_INVALID_FILE_NAME,
         true},
        {"store: empty wide name", Call::StoreW, T, B::Empty, true, 16, 0,
         LN_ERROR_INVALID_FILE_NAME, true},
    };
    for (const BadCall &c : cases) {
        SCOPED_TRACE(c.what);
        InetSetLastError(kSentinelError);
        EXPECT_EQ(0, in.Make(c));
        // Comes straight after the call, before anything else can replace the last error.
        EXPECT_EQ(c.error, InetGetLastError()) << std::hex << InetGetLastError();
        if (c.zeroesLength) {
            EXPECT_EQ(0u, in.length);
        }
    }
    EXPECT_EQ(std::string(4, '\0'), std::string(reinterpret_cast<char *>(in.readOnly), 4));
    // Nothing was sent or taken, and no stream was left running.
    EXPECT_EQ("", RawReceived(pair.peerEnd, 300));
    EXPECT_EQ("", RawRecvFrom(raw, 100));
    EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(pair.handle));
    char line[16];
    INT size = sizeof(line);
    // Reading the line proves two things: no refused call took data, and the handle still works
    // after all of them.
    EXPECT_TRUE(InetReadLineA(pair.handle, line, &size)) << std::hex << InetGetLastError();
    EXPECT_STREQ("KEEP", line);

    // A destination handle is not checked before the data comes; the write to it fails.
    ASSERT_TRUE(RawSendAll(pair.peerEnd, "abc"));
    shutdown(pair.peerEnd, SD_SEND);
    Outcome o = ReadStream(pair.handle, AsTarget(in.unknown), 0, INET_STREAM_SOCKET);
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, o.error) << std::hex << o.error;

    GlobalFree(in.small);
    VirtualFree(in.readOnly, 0, MEM_RELEASE);
    VirtualFree(in.noAccess, 0, MEM_RELEASE);
    closesocket(raw);
}

// Compares the figures seen inside the callbacks with those left after the stream. They start at 0
// copied, never go down, never exceed the announced or known size, and end with size and copied
// both at 65536. The status is checked for every event but the last, because the stream may be
// ending by then.
TEST_F(Streams, ProgressEventsFollowTheStream)
{
    const std::string data = Pattern(16 * 4096);
    const DWORD total = static_cast<DWORD>(data.size());
    struct {
        const char *what;
        DWORD mode;
        INT status;
        // The size known when the stream begins: a read up to the peer's end cannot know it and
        // reports 0, a write reports the length it was given.
        DWORD announced;
        bool paced; // the data comes in pieces, so that progress shows between them
    } cases[] = {
        {"read", 1, INET_STATUS_READ, 0, true},
        {"write", 2, INET_STATUS_WRITE, total, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_progress.clear();
        RawPair pair;
        Open(pair);
        ASSERT_EQ(0, InetRegisterEvent(pair.handle, INET_EVENT_PROGRESS, OnProgress, 0));
        Outcome o;
        if (c.mode == 1) {
            // Sixteen pieces of 4096 bytes, 100 ms apart. Sent in one go, the data could arrive in
            // a single receive and leave no event between start and end.
            ScheduledSender sender;
            sender.s = pair.peerEnd;
            for (size_t at = 0; at < data.size(); at += 4096)
                sender.pieces.push_back({100, data.substr(at, 4096)});
            sender.closeAtEnd = true;
            sender.Start();
            HGLOBAL g = nullptr;
            o = ReadStream(pair.handle, &g, 0, INET_STREAM_HGLOBAL);
            if (g) {
                EXPECT_EQ(data, GlobalContent(g).substr(0, data.size()));
                GlobalFree(g);
            }
        } else {
            // The peer has to take the data on another thread while this one is busy writing.
            DelayedReceiver receiver;
            receiver.s = pair.peerEnd;
            receiver.want = data.size();
            receiver.Start();
            o = WriteStream(pair.handle, const_cast<char *>(data.data()), total,
                            INET_STREAM_MEMORY);
            // Compared as a bool so that a failure does not print 64 KiB of data twice.
            EXPECT_TRUE(data == receiver.Wait());
        }
        EXPECT_EQ(1, o.result) << std::hex << o.error;
        EXPECT_EQ(total, o.count);

        // Two events at least, the start and the end; front and back below rely on it.
        ASSERT_GE(g_progress.size(), 2u);
        const ProgressSeen &first = g_progress.front(), &last = g_progress.back();
        EXPECT_EQ(0, first.infoResult);
        EXPECT_EQ(c.mode, first.info.dwStreamMode);
        EXPECT_EQ(0u, first.info.dwStreamCopied);
        EXPECT_EQ(c.announced, first.info.dwStreamSize);
        EXPECT_EQ(GetCurrentThreadId(), first.info.dwStreamThread);
        DWORD previous = 0, between = 0;
        for (size_t i = 0; i + 1 < g_progress.size(); i++) {
            const INETSTREAMINFO &info = g_progress[i].info;
            EXPECT_EQ(c.status, g_progress[i].status) << "event " << i;
            EXPECT_EQ(c.mode, info.dwStreamMode) << "event " << i;
            EXPECT_GE(info.dwStreamCopied, previous) << "event " << i;
            EXPECT_GE(info.dwStreamSize, info.dwStreamCopied) << "event " << i;
            previous = info.dwStreamCopied;
            // Adds 1 for each event strictly between the start and the end, as a bool counts as 0
            // or 1.
            between += info.dwStreamCopied > 0 && info.dwStreamCopied < total;
        }
        if (c.paced) {
            EXPECT_GT(between, 0u) << "progress between the start and the end";
        }
        EXPECT_EQ(total, last.info.dwStreamCopied);
        EXPECT_EQ(total, last.info.dwStreamSize);

        INETSTREAMINFO after;
        // Filled with a pattern first, so that a field the call leaves unwritten cannot pass for a
        // 0.
        memset(&after, 0xCD, sizeof(after));
        EXPECT_EQ(0, InetGetStreamInfo(pair.handle, &after));
        EXPECT_EQ(c.mode, after.dwStreamMode);
        EXPECT_EQ(total, after.dwStreamSize);
        EXPECT_EQ(total, after.dwStreamCopied);
        EXPECT_EQ(0u, after.dwStreamError);
        EXPECT_EQ(0u, after.dwTimeEstimated);
        EXPECT_EQ(INET_STATUS_IDLE, InetGetStatus(pair.handle));
    }
}

// A handle that never ran a stream succeeds with a record of zeros; it is no error. A missing
// record and a released handle do fail, each with its own error.
TEST_F(Streams, StreamInfoBeforeAnyStreamIsEmpty)
{
    RawPair pair;
    Open(pair);
    INETSTREAMINFO info, zero = {};
    memset(&info, 0xCD, sizeof(info));
    EXPECT_EQ(0, InetGetStreamInfo(pair.handle, &info));
    EXPECT_EQ(0, memcmp(&zero, &info, sizeof(info)));

    InetSetLastError(kSentinelError);
    EXPECT_EQ(INET_ERROR, InetGetStreamInfo(pair.handle, nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_PARAMETER, InetGetLastError());
    EXPECT_EQ(INET_ERROR, InetGetStreamInfo(ReleasedHandle(), &info));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

// Global because the hook that sets it is a lambda without captures.
HANDLE g_streamStarted = nullptr;

TEST_F(Streams, TimedStreamReportsItsSecondsAndRate)
{
    RawPair pair;
    Open(pair);
    // A manual-reset event stays set, so it does not matter that the hook sets it again at every
    // progress event.
    g_streamStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_onProgress = [](SOCKET) { SetEvent(g_streamStarted); };
    ASSERT_EQ(0, InetRegisterEvent(pair.handle, INET_EVENT_PROGRESS, OnProgress, 0));
    // 600 bytes in six pieces, the last 3.25 s after the stream began.
    ScheduledSender sender;
    sender.s = pair.peerEnd;
    // The sender starts its delays at the first progress event, not when its thread begins. The
    // 3.25 s (250 ms and five times 600 ms) therefore lie inside the stream, and the elapsed time
    // cannot come out below 3.
    sender.go = g_streamStarted;
    sender.pieces.push_back({250, Pattern(100, 0)});
    for (unsigned i = 1; i < 6; i++)
        sender.pieces.push_back({600, Pattern(100, i)});
    sender.Start();
    char buf[600];
    DWORD before = GetTickCount();
    Outcome o = ReadStream(pair.handle, buf, sizeof(buf), INET_STREAM_MEMORY);
    DWORD measuredMs = GetTickCount() - before;
    // The sender uses the event, so its thread has to be done before the handle is closed.
    sender.Wait();
    CloseHandle(g_streamStarted);
    EXPECT_EQ(1, o.result) << std::hex << o.error;
    ASSERT_EQ(600u, o.count);

    INETSTREAMINFO info = {};
    EXPECT_EQ(0, InetGetStreamInfo(pair.handle, &info));
    // Whole seconds of a stream that lasted at least 3.25 s and at most what was measured.
    EXPECT_GE(info.dwTimeElapsed, 3u);
    // The 100 ms allow for the coarse steps of GetTickCount, which advances by some 10 to 16 ms at
    // a time.
    EXPECT_LE(info.dwTimeElapsed * 1000, measuredMs + 100);
    // Stops the test here, before the next line divides by it.
    ASSERT_NE(0u, info.dwTimeElapsed);
    EXPECT_EQ(600u / info.dwTimeElapsed, info.dwBytesPerSecond);
    EXPECT_EQ(0u, info.dwTimeEstimated);
    EXPECT_EQ(600u, info.dwStreamSize);
    EXPECT_EQ(600u, info.dwStreamCopied);
    // While it ran, the figures agreed with each other.
    size_t timed = 0;
    for (const ProgressSeen &seen : g_progress) {
        const INETSTREAMINFO &i = seen.info;
        // Events of the first second have no rate to check and would divide by 0; those with all
        // 600 bytes belong to the end.
        if (i.dwTimeElapsed == 0 || i.dwStreamCopied == 600)
            continue;
        timed++;
        EXPECT_EQ(i.dwStreamCopied / i.dwTimeElapsed, i.dwBytesPerSecond);
        EXPECT_EQ(600u, i.dwStreamSize);
        // Whole-number division throughout. With 300 bytes copied after 1 s the rate is 300 bytes
        // per second, and the other 300 bytes give an estimate of 1 s.
        DWORD estimate = i.dwBytesPerSecond ? (600 - i.dwStreamCopied) / i.dwBytesPerSecond : 0;
        EXPECT_EQ(i.dwStreamCopied ? estimate : 0u, i.dwTimeEstimated);
    }
    EXPECT_GT(timed, 0u) << "progress after the first second";
}

// Asks for a handle's stream figures and status from a thread of its own until told to
// stop (at most limit times, pauseMs apart), and notes what it saw.
struct StreamWatcher {
    SOCKET h = INVALID_SOCKET;
    DWORD pauseMs = 5;
    int limit = 5000;
    // Written by Finish and read by the watching thread; the interlocked write and volatile make
    // the loop see the change.
    volatile LONG stop = 0;
    // Plain integers written only by the watching thread. Another thread may read them once Finish
    // has waited for it, not before.
    int calls = 0, failures = 0, reading = 0, statusRead = 0;
    DWORD thread = 0;
    HANDLE handle = nullptr;

    void Start() { handle = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    // Asks the thread to stop, waits for it and releases its handle. The thread works on this
    // object, so Finish has to run before the watcher goes out of scope.
    void Finish()
    {
        InterlockedExchange(&stop, 1);
        WaitForSingleObject(handle, 30000);
        CloseHandle(handle);
    }
    static DWORD WINAPI Run(LPVOID p)
    {
        StreamWatcher *w = static_cast<StreamWatcher *>(p);
        // The pause stands in the loop's step, so the continue after a failed call pauses as well.
        for (int i = 0; i < w->limit && !w->stop; i++, Sleep(w->pauseMs)) {
            INETSTREAMINFO info = {};
            w->calls++;
            if (InetGetStreamInfo(w->h, &info) != 0) {
                w->failures++;
                continue;
            }
            // Counts only samples that agree in themselves: a read under way whose size is not
            // below the bytes copied.
            if (info.dwStreamMode == 1 && info.dwStreamSize >= info.dwStreamCopied) {
                w->reading++;
                w->thread = info.dwStreamThread;
            }
            w->statusRead += InetGetStatus(w->h) == INET_STATUS_READ;
        }
        return 0;
    }
};

// The eight pieces keep the stream going for about 800 ms while the watcher asks every 5 ms or so,
// which gives it many chances to see the read. No call may fail, and none may have to wait for the
// stream to end.
TEST_F(Streams, StreamInfoAndStatusFromAnotherThreadDuringAStream)
{
    RawPair pair;
    Open(pair);
    ScheduledSender sender;
    sender.s = pair.peerEnd;
    for (unsigned i = 0; i < 8; i++)
        sender.pieces.push_back({100, Pattern(4096, i)});
    sender.closeAtEnd = true;
    StreamWatcher watcher;
    watcher.h = pair.handle;
    watcher.Start();
    sender.Start();
    HGLOBAL g = nullptr;
    Outcome o = ReadStream(pair.handle, &g, 0, INET_STREAM_HGLOBAL);
    watcher.Finish();
    GlobalFree(g);
    EXPECT_EQ(1, o.result) << std::hex << o.error;
    EXPECT_EQ(8u * 4096, o.count);
    EXPECT_EQ(0, watcher.failures) << "of " << watcher.calls;
    EXPECT_GT(watcher.reading, 0);
    // The figures name the thread that runs the stream, not the one that asks for them.
    EXPECT_EQ(GetCurrentThreadId(), watcher.thread);
    EXPECT_GT(watcher.statusRead, 0);
}

// Releases a handle while another thread keeps asking for its figures. The failures counted by the
// watcher are not checked, since its calls after the release are bound to fail; what matters is
// that none of them crashes and that the handle is unknown at the end.
TEST_F(Streams, StreamInfoFromAnotherThreadSurvivesTheRelease)
{
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        RawPair pair;
        Open(pair);
        ASSERT_TRUE(RawSendAll(pair.peerEnd, "x"));
        char byte;
        // One short stream first, so that the handle has figures of its own that go away with it.
        ASSERT_EQ(1, ReadStream(pair.handle, &byte, 1, INET_STREAM_MEMORY).result);
        // As fast as it can, while the handle and its block go away under it.
        StreamWatcher hammer;
        hammer.h = pair.handle;
        hammer.pauseMs = 0;
        hammer.limit = 200000;
        hammer.Start();
        // Waits 0 to 3 ms, ten rounds each, so that the release meets the watcher at different
        // points of its call.
        Sleep(round % 4);
        ASSERT_EQ(0, InetDisconnect(pair.handle));
        Sleep(2);
        hammer.Finish();
        INETSTREAMINFO info;
        EXPECT_EQ(INET_ERROR, InetGetStreamInfo(pair.handle, &info));
    }
}

// What the calls made from a progress callback during a stream returned.
struct Refusal {
    const char *what;
    INT result;
    DWORD error;
};
std::vector<Refusal> g_refusals;
std::string g_busyFile;

// Runs as the progress hook, inside the running stream, and tries every stream and line function
// on the handle that is busy with it. The results are only noted here; the test judges them after
// the stream.
void TryEverythingOnTheBusyHandle(SOCKET h)
{
    // Only the first event makes the calls; later ones find the notes and leave.
    if (!g_refusals.empty())
        return;
    char buf[16];
    wchar_t wide[16];
    DWORD length = sizeof(buf), copied = 77;
    INT size = 16;
    // The result argument is evaluated before the body runs, so the error read here is that of the
    // call just made.
    auto note = [](const char *what, INT result) {
        g_refusals.push_back({what, result, InetGetLastError()});
    };
    InetSetLastError(0);
    note("read stream", InetReadStream(h, buf, &length, INET_STREAM_MEMORY, nullptr, 0, 0));
    // The refused call before may have stored its count in it, so the length is set again. The
    // same goes for size further down.
    length = 2;
    InetSetLastError(0);
    note("write stream", InetWriteStream(h, const_cast<char *>("NO"), &length, INET_STREAM_MEMORY));
    InetSetLastError(0);
    note("store stream", InetStoreStreamA(h, g_busyFile.c_str(), 0, &copied, 0, 0));
    InetSetLastError(0);
    note("read line", InetReadLineA(h, buf, &size));
    size = 16;
    InetSetLastError(0);
    note("wide read line", InetReadLineW(h, wide, &size));
    InetSetLastError(0);
    note("write line", InetWriteLineA(h, "NO", nullptr));
    InetSetLastError(0);
    note("wide write line", InetWriteLineW(h, L"NO", nullptr));
}

// A refusal must have no side effect on the running stream or elsewhere: all 15 bytes still
// arrive, the peer receives none of the "NO" texts, and the file named in the store call keeps its
// content.
TEST_F(Streams, LinesAndStreamsAreRefusedWhileAStreamRuns)
{
    g_refusals.clear();
    ScratchFile file("busy");
    const std::string existing = Pattern(5000, 3);
    ASSERT_TRUE(file.Write(existing));
    g_busyFile = file.path;
    RawPair pair;
    Open(pair);
    ASSERT_EQ(0, InetRegisterEvent(pair.handle, INET_EVENT_PROGRESS, OnProgress, 0));
    g_onProgress = TryEverythingOnTheBusyHandle;
    ASSERT_TRUE(RawSendAll(pair.peerEnd, "0123456789\nabc\n"));
    shutdown(pair.peerEnd, SD_SEND);
    HGLOBAL g = nullptr;
    Outcome o = ReadStream(pair.handle, &g, 0, INET_STREAM_HGLOBAL);
    g_onProgress = nullptr;
    EXPECT_EQ(1, o.result) << std::hex << o.error;
    ASSERT_NE(nullptr, g);
    EXPECT_EQ("0123456789\nabc\n", GlobalContent(g).substr(0, o.count)) << "nothing was taken";
    GlobalFree(g);

    // One note for each of the seven calls; another number means that the hook never ran or ran
    // its calls more than once.
    ASSERT_EQ(7u, g_refusals.size());
    for (const Refusal &r : g_refusals) {
        EXPECT_EQ(0, r.result) << r.what;
        EXPECT_EQ(LN_ERROR_OPERATION_IN_PROGRESS, r.error) << r.what << std::hex << " " << r.error;
    }
    EXPECT_EQ("", RawReceived(pair.peerEnd, 300)) << "nothing was sent";
    EXPECT_TRUE(existing == file.Read()) << "the file was changed";
}

// The reader has to wait when the destination cannot take more, even though that handle is
// switched to events. Afterwards the events must still work: a later "ping" has to be announced to
// the window.
TEST_F(Streams, EventDrivenDestinationIsWaitedForAndHearsOfLaterData)
{
    EventLog log;
    ASSERT_NE(nullptr, log.window);
    RawPair source, destination;
    Open(source, 10);
    Open(destination, 10);
    // Small buffers on the way to the destination's peer, which starts reading only after a
    // second: the destination's sends must wait for it.
    int small = 4096;
    setsockopt(destination.handle, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char *>(&small),
               sizeof(small));
    setsockopt(destination.peerEnd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&small),
               sizeof(small));
    ASSERT_EQ(0, InetEnableEvents(destination.handle, log.window, EventLog::kMessage));
    PumpFor(200);

    // Far more than the 4 KiB buffers can hold, so the destination's sends are bound to stall
    // until the receiver starts.
    const std::string data = Pattern(256 * 1024);
    ScheduledSender sender;
    sender.s = source.peerEnd;
    sender.pieces = {{0, data}};
    sender.closeAtEnd = true;
    sender.Start();
    DelayedReceiver receiver;
    receiver.s = destination.peerEnd;
    receiver.delayMs = 1000;
    receiver.want = data.size();
    receiver.Start();
    Outcome o = ReadStream(source.handle, AsTarget(destination.handle), 0, INET_STREAM_SOCKET);
    EXPECT_EQ(1, o.result) << std::hex << o.error;
    EXPECT_EQ(data.size(), o.count);
    EXPECT_TRUE(data == receiver.Wait()) << receiver.received.size() << " bytes came";

    PumpFor(200);
    // Dropping what was logged so far makes sure that the read event found next stands for the
    // "ping".
    log.Clear();
    ASSERT_TRUE(RawSendAll(destination.peerEnd, "ping"));
    EXPECT_TRUE(log.WaitFor(destination.handle, INET_EVENT_READ, 10000));
    EXPECT_EQ("ping", ReadCount(destination.handle, 4));
}

// The mirror case: the handle with events is the one the writer reads from. It must wait through
// the gaps in the data and give up only at that handle's own timeout.
TEST_F(Streams, EventDrivenSourceIsWaitedForAndHearsOfLaterData)
{
    EventLog log;
    ASSERT_NE(nullptr, log.window);
    RawPair source, destination;
    // The 1.5 s between the two pieces stay below this timeout, so only the silence after the
    // second piece ends the stream.
    Open(source, 3);
    Open(destination);
    ASSERT_EQ(0, InetEnableEvents(source.handle, log.window, EventLog::kMessage));
    PumpFor(200);

    // Two pieces 1.5 s apart, then silence: the stream ends with the source's timeout.
    const std::string first = Pattern(1000, 1), second = Pattern(1000, 2);
    ScheduledSender sender;
    sender.s = source.peerEnd;
    sender.pieces = {{300, first}, {1500, second}};
    sender.Start();
    Outcome o = WriteStream(destination.handle, AsTarget(source.handle), 0, INET_STREAM_SOCKET);
    sender.Wait();
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, o.error) << std::hex << o.error;
    // The stream fails, yet the 2000 bytes that came before the timeout are counted and have
    // reached the peer.
    EXPECT_EQ(2000u, o.count);
    EXPECT_TRUE(first + second == Received(destination.peerEnd, 2000));

    PumpFor(200);
    log.Clear();
    ASSERT_TRUE(RawSendAll(source.peerEnd, "later"));
    EXPECT_TRUE(log.WaitFor(source.handle, INET_EVENT_READ, 10000));
    EXPECT_EQ("later", ReadCount(source.handle, 5));
}

using StreamsWithTestProvider = ProviderTest;

// The writer sends in pieces of its block, 64 KiB: a file to its end, memory as given.
TEST_F(StreamsWithTestProvider, WriterSendsFilesToTheirEndAndMemoryAsGivenInBlockSizedPieces)
{
    const std::string data = Pattern(150000), global = Pattern(120000, 4);
    ScratchFile file("writer");
    ASSERT_TRUE(file.Write(data));
    // Two rows send from this one block and the test frees it at the end, so a write must leave
    // the block with its caller.
    HGLOBAL g = GlobalWith(global);
    struct {
        const char *what;
        // For a file the announced length limits nothing: 100 and 500000 both send all 150000
        // bytes. For memory and global blocks it is the exact number of bytes to send.
        DWORD kind, announced;
        std::string sent;
        // Pieces of 65536 bytes: 150000 gives two full ones and 18928 more, 3 sends; 100000 gives
        // one and 34464 more, 2 sends.
        LONG sends;
    } cases[] = {
        {"file, nothing announced", INET_STREAM_FILE, 0, data, 3},
        {"file, less announced", INET_STREAM_FILE, 100, data, 3},
        {"file, more announced", INET_STREAM_FILE, 500000, data, 3},
        {"memory", INET_STREAM_MEMORY, 100000, data.substr(0, 100000), 2},
        {"global block", INET_STREAM_HGLOBAL, 70000, global.substr(0, 70000), 2},
        {"global block of the default kind", INET_STREAM_DEFAULT, 120000, global, 2},
    };
    RawPair pair;
    ASSERT_TRUE(OpenPair(pair));
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Opened again for each row, so that the file is read from its start.
        HANDLE f = CreateFileA(file.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, f);
        LPVOID source = c.kind == INET_STREAM_FILE     ? static_cast<LPVOID>(f)
                        : c.kind == INET_STREAM_MEMORY ? const_cast<char *>(data.data())
                                                       : static_cast<LPVOID>(g);
        // The count of sends has to begin anew for each row.
        provider.Reset();
        Outcome o = WriteStream(pair.handle, source, c.announced, c.kind);
        LONG sends = provider.CallCount("send");
        CloseHandle(f);
        EXPECT_EQ(1, o.result) << std::hex << o.error;
        EXPECT_EQ(c.sent.size(), o.count);
        EXPECT_TRUE(c.sent == Received(pair.peerEnd, c.sent.size()));
        EXPECT_EQ(c.sends, sends);
    }
    GlobalFree(g);
}

// The two connections and the data of one row of ShortSendsLoseNothing.
struct Flow {
    RawPair a, b;
    // A copy for each row, which gives the memory writer a pointer that is not const.
    std::string data;
    const ScratchFile *file;
};

// A send may take fewer bytes than it was offered, and the rest has to follow from the right
// place. With at most 1000 bytes a send, the 10000 bytes need at least ten. The count reported
// must be that of the data, not of the first attempt.
TEST_F(StreamsWithTestProvider, ShortSendsLoseNothing)
{
    ScratchFile file("short-sends");
    const std::string data = Pattern(10000, 6);
    ASSERT_TRUE(file.Write(data));
    struct {
        const char *what;
        Outcome (*run)(Flow &);
        bool toB; // the data arrives at b's peer, else at a's
    } cases[] = {
        {"writer from a file",
         [](Flow &f) {
             HANDLE h = CreateFileA(f.file->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
             Outcome o = WriteStream(f.a.handle, h, 0, INET_STREAM_FILE);
             CloseHandle(h);
             return o;
         },
         false},
        {"writer from memory",
         [](Flow &f) {
             return WriteStream(f.a.handle, &f.data[0], static_cast<DWORD>(f.data.size()),
                                INET_STREAM_MEMORY);
         },
         false},
        {"writer from a global block",
         [](Flow &f) {
             HGLOBAL g = GlobalWith(f.data);
             Outcome o =
                 WriteStream(f.a.handle, g, static_cast<DWORD>(f.data.size()), INET_STREAM_HGLOBAL);
             GlobalFree(g);
             return o;
         },
         false},
        {"writer from another handle",
         [](Flow &f) {
             // Data and end are both queued before the stream starts, so the row needs no second
             // thread.
             RawSendAll(f.b.peerEnd, f.data);
             shutdown(f.b.peerEnd, SD_SEND);
             return WriteStream(f.a.handle, AsTarget(f.b.handle), 0, INET_STREAM_SOCKET);
         },
         false},
        {"reader into another handle",
         [](Flow &f) {
             RawSendAll(f.a.peerEnd, f.data);
             shutdown(f.a.peerEnd, SD_SEND);
             return ReadStream(f.a.handle, AsTarget(f.b.handle), 0, INET_STREAM_SOCKET);
         },
         true},
    };
    for (INT maxBytes : {0, 1000}) {
        for (auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", sends of at most " << maxBytes);
            Flow f;
            f.data = data;
            f.file = &file;
            ASSERT_TRUE(OpenPair(f.a));
            ASSERT_TRUE(OpenPair(f.b));
            provider.Reset();
            provider.ShortSends(maxBytes);
            Outcome o = c.run(f);
            EXPECT_EQ(1, o.result) << std::hex << o.error;
            EXPECT_EQ(data.size(), o.count);
            std::string got = Received(c.toB ? f.b.peerEnd : f.a.peerEnd, data.size());
            // The size is checked apart from the content, which tells lost or repeated bytes from
            // bytes in the wrong order.
            EXPECT_EQ(data.size(), got.size());
            EXPECT_TRUE(data == got) << "the bytes came out of order";
            provider.ShortSends(0);
        }
    }
}

} // namespace
