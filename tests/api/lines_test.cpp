// Line input and output through the exported functions, against raw sockets of the test on
// loopback: how lines are cut, what stays for the next read, event-driven handles, the
// wide forms, short sends through the test provider and refused input.
#include "provider_fixture.h"
#include "listener_connection.h"
#include "transfer_support.h"
#include <string.h>
#include <string>
#include <vector>

namespace {

// Feeds bytes from the test's own sockets to the line functions and checks the text, the count,
// the last error and the memory around the buffer. In a RawPair, handle is the library's end and
// peerEnd the raw one. Bytes received beyond the end of a line are kept for the next read, so the
// reads of a test form one sequence: each must take exactly its share or all later ones shift. The
// last error is preset to kSentinelError, which tells a call that cleared it from one that never
// touched it. The final suite repeats the writing through a provider that accepts only a few bytes
// per send.
const DWORD kSentinelError = 0x80041234; // a recorded error no function here produces
const char kGuard = '#';                 // fills buffers, to see what a call wrote

struct Lines : LibraryTest {
    // A connection to a raw socket of the test, whose waits end within 5 s.
    void Open(RawPair &pair) { ASSERT_TRUE(OpenPair(pair)) << std::hex << InetGetLastError(); }
    // An event-driven connection to a raw socket of the test, its connect event delivered.
    void OpenEventDriven(const EventLog &log, SOCKET *listener, SOCKET *h, SOCKET *peer)
    {
        ASSERT_NE(nullptr, log.window);
        unsigned short port = 0;
        *listener = RawListen(&port);
        *h = InetAsyncConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5, log.window,
                               EventLog::kMessage);
        ASSERT_NE(INVALID_SOCKET, *h) << std::hex << InetGetLastError();
        *peer = RawAccept(*listener, 5000);
        ASSERT_NE(INVALID_SOCKET, *peer);
        ASSERT_TRUE(log.WaitFor(*h, INET_EVENT_CONNECT, 10000));
    }
};

// What one InetReadLineA call gave, with its buffer of size characters and a guard after it.
struct Line {
    BOOL ok;
    std::string text;
    // Goes in as the size of the buffer including the terminator and comes out as the number of
    // characters without it.
    INT count;
    DWORD error;
    bool guardIntact;
};

Line ReadLine(SOCKET h, INT size)
{
    // Eight characters beyond the stated size are filled with the guard. The call is told only
    // about size, so a change in them means that it wrote too far.
    std::vector<char> buf(size + 8, kGuard);
    INT n = size;
    InetSetLastError(kSentinelError);
    BOOL ok = InetReadLineA(h, buf.data(), &n);
    // The error is fetched straight after the call, before anything else can replace it.
    DWORD error = InetGetLastError();
    bool guard = true;
    for (size_t i = size; i < buf.size(); i++)
        guard = guard && buf[i] == kGuard;
    // The terminator is searched for only within the stated size. Without this, a missing one
    // would send the string constructor on past the buffer.
    void *end = memchr(buf.data(), 0, size);
    std::string text = end ? std::string(buf.data()) : std::string("<unterminated>");
    return {ok, text, n, error, guard};
}

// The text in the ANSI code page, as the wide functions convert it.
std::string Ansi(const wchar_t *text)
{
    char buf[256] = {};
    WideCharToMultiByte(CP_ACP, 0, text, -1, buf, sizeof(buf), nullptr, nullptr);
    return buf;
}
std::wstring Wide(const std::string &text)
{
    // The length passed does not include a terminator, so the conversion adds none. The extra zero
    // element supplies it, and also makes empty text come out as an empty string, although the
    // conversion itself fails for a length of 0.
    std::vector<wchar_t> buf(text.size() + 1, 0);
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), buf.data(),
                        static_cast<int>(buf.size()));
    return buf.data();
}

TEST_F(Lines, CutAtLineFeedsWithoutCarriageReturnsOrNuls)
{
    RawPair pair;
    Open(pair);
    // A size of 1 asks for nothing: TRUE at once, although no byte has come yet.
    Line first = ReadLine(pair.handle, 1);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ("", first.text);
    EXPECT_EQ(0, first.count);
    EXPECT_EQ(0u, first.error);

    // The text contains a NUL between C and D, so its length has to come from sizeof and not
    // strlen. The 1 taken off is the literal's own terminator.
    const char sent[] = "HELLO\r\nWORLD\nA\rB\nC\0D\n\nABCDEF\nZ\nlast\n";
    ASSERT_TRUE(RawSendAll(pair.peerEnd, std::string(sent, sizeof(sent) - 1)));
    // Carriage returns and NULs are dropped wherever they stand, so "A\rB" reads as "AB". With
    // size 4, "ABCDEF" gives "ABC", size 1 then takes nothing, and the next read gets "DEF". With
    // size 2, "Z" fills the buffer before its line feed is reached, and that line feed then makes
    // the empty line of the following read.
    struct {
        INT size;
        const char *text;
    } reads[] = {
        {64, "HELLO"}, {64, "WORLD"}, {64, "AB"}, {64, "CD"}, {64, ""},     {4, "ABC"},
        {1, ""},       {64, "DEF"},   {2, "Z"},   {64, ""},   {64, "last"},
    };
    for (auto &r : reads) {
        SCOPED_TRACE(testing::Message() << "size " << r.size << ", line \"" << r.text << "\"");
        Line line = ReadLine(pair.handle, r.size);
        EXPECT_TRUE(line.ok);
        EXPECT_EQ(r.text, line.text);
        EXPECT_EQ(static_cast<INT>(strlen(r.text)), line.count);
        EXPECT_EQ(0u, line.error) << std::hex << line.error;
        EXPECT_TRUE(line.guardIntact);
    }
    // Every line has been taken: the next call waits and times out.
    Line none = ReadLine(pair.handle, 64);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, none.error);
}

TEST_F(Lines, PeerClosingMidLineGivesThatTextThenTheClose)
{
    RawPair pair;
    Open(pair);
    ASSERT_TRUE(RawSendAll(pair.peerEnd, "XY"));
    // Only the sending direction is shut, so the handle sees the end of the data after "XY" while
    // the socket itself stays open.
    shutdown(pair.peerEnd, SD_SEND);
    Line partial = ReadLine(pair.handle, 64);
    EXPECT_TRUE(partial.ok);
    EXPECT_EQ("XY", partial.text);
    EXPECT_EQ(2, partial.count);
    // The close is a lasting state, not a single report: the second call must answer like the
    // first, with an empty, terminated text and a count of 0.
    for (int i = 0; i < 2; i++) {
        Line closed = ReadLine(pair.handle, 64);
        EXPECT_FALSE(closed.ok);
        EXPECT_EQ(LN_ERROR_CONNECTION_CLOSED, closed.error) << std::hex << closed.error;
        EXPECT_EQ("", closed.text);
        EXPECT_EQ(0, closed.count);
    }
}

TEST_F(Lines, BytesReadAheadComeOutOfReadAndStreamInOrder)
{
    RawPair pair;
    Open(pair);
    // Everything is sent in one go, so the first line read can pick up more than "LINE". The later
    // bytes must then reach the other read functions in order: "abcd", "efg", "hij123" and "45",
    // and at last the line feed after 12345, which reads as an empty line.
    ASSERT_TRUE(RawSendAll(pair.peerEnd, "LINE\r\nabcdefghij12345\nnext\n"));
    EXPECT_EQ("LINE", ReadLine(pair.handle, 64).text);
    char four[4];
    ASSERT_EQ(4, InetRead(pair.handle, four, 4));
    EXPECT_EQ("abcd", std::string(four, 4));
    char three[3];
    // The length goes in as the room in the buffer and comes out as the bytes delivered, so it is
    // set again before the second stream read.
    DWORD length = sizeof(three);
    EXPECT_EQ(1, InetReadStream(pair.handle, three, &length, INET_STREAM_MEMORY, nullptr, 0, 0));
    ASSERT_EQ(3u, length);
    EXPECT_EQ("efg", std::string(three, 3));
    EXPECT_EQ("hij123", ReadCount(pair.handle, 6));
    // A stream leaves its read-ahead to the line reader as well.
    length = 2;
    EXPECT_EQ(1, InetReadStream(pair.handle, three, &length, INET_STREAM_MEMORY, nullptr, 0, 0));
    EXPECT_EQ("45", std::string(three, length));
    EXPECT_EQ("", ReadLine(pair.handle, 64).text);
    EXPECT_EQ("next", ReadLine(pair.handle, 64).text);
}

TEST_F(Lines, EventDrivenHandleReadsWholeLinesAndHearsOfWhatIsLeft)
{
    EventLog log;
    SOCKET listener = INVALID_SOCKET, h = INVALID_SOCKET, peer = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(OpenEventDriven(log, &listener, &h, &peer));

    // Two lines at once: the second stays read ahead, and the handle is told to read again.
    ASSERT_TRUE(RawSendAll(peer, "ONE\nTWO\n"));
    ASSERT_TRUE(log.WaitFor(h, INET_EVENT_READ, 10000));
    log.Clear();
    EXPECT_EQ("ONE", ReadLine(h, 64).text);
    EXPECT_TRUE(log.WaitFor(h, INET_EVENT_READ, 5000)) << "TWO waits in the read-ahead";
    EXPECT_EQ("TWO", ReadLine(h, 64).text);
    log.Clear();
    PumpFor(300);
    EXPECT_EQ(0u, log.Count(h, INET_EVENT_READ)) << "nothing is left to read";

    // A line in two segments ten seconds apart is one line when the timeout is longer.
    ASSERT_EQ(0, InetSetTimeout(h, 15));
    ScheduledSender sender;
    sender.s = peer;
    sender.pieces = {{500, "HALF"}, {10000, "-LINE\r\nREST"}};
    sender.Start();
    Line line = ReadLine(h, 64);
    sender.Wait();
    EXPECT_TRUE(line.ok) << std::hex << line.error;
    EXPECT_EQ("HALF-LINE", line.text);
    EXPECT_EQ(0u, line.error);
    EXPECT_TRUE(log.WaitFor(h, INET_EVENT_READ, 5000)) << "REST waits in the read-ahead";
    EXPECT_EQ("REST", ReadCount(h, 4));

    // Notification is on again: new data is announced.
    PumpFor(200);
    log.Clear();
    ASSERT_TRUE(RawSendAll(peer, "more"));
    EXPECT_TRUE(log.WaitFor(h, INET_EVENT_READ, 10000));
    EXPECT_EQ("more", ReadCount(h, 4));
    InetDisconnect(h);
    closesocket(peer);
    closesocket(listener);
}

// An event-driven handle keeps its registration through a line call: a call leaves no event
// behind, it waits for a peer that reads late, and an end that comes while it waits is still
// announced after it.
TEST_F(Lines, EventDrivenHandleWaitsInTheCallAndKeepsTheEventsItDidNotTake)
{
    EventLog log;
    SOCKET listener = INVALID_SOCKET, h = INVALID_SOCKET, peer = INVALID_SOCKET;
    ASSERT_NO_FATAL_FAILURE(OpenEventDriven(log, &listener, &h, &peer));
    PumpFor(200);
    log.Clear();
    INT sent = 0;
    EXPECT_TRUE(InetWriteLineA(h, "HELLO", &sent)) << std::hex << InetGetLastError();
    EXPECT_EQ("HELLO\r\n", RawReceived(peer, 500));
    PumpFor(300);
    EXPECT_EQ(0u, log.Count(h, INET_EVENT_WRITE)) << "a line that went at once is no event";

    // A line far larger than the socket buffers, read by the peer only after 500 ms.
    std::string text(8 << 20, 'x');
    for (size_t i = 0; i < text.size(); i += 4093)
        text[i] = static_cast<char>('a' + i % 26); // a lost or moved piece shows
    DelayedReceiver reader;
    reader.s = peer;
    reader.delayMs = 500;
    reader.want = text.size() + 2;
    reader.Start();
    EXPECT_TRUE(InetWriteLineA(h, text.c_str(), &sent)) << std::hex << InetGetLastError();
    EXPECT_EQ(static_cast<INT>(text.size() + 2), sent);
    EXPECT_TRUE(reader.Wait() == text + "\r\n");

    // The peer sends part of a line and closes while the read waits for the rest.
    ScheduledSender sender;
    sender.s = peer;
    sender.pieces = {{300, "PART"}};
    sender.closeAtEnd = true;
    sender.Start();
    Line line = ReadLine(h, 64);
    sender.Wait();
    EXPECT_EQ("PART", line.text);
    EXPECT_TRUE(log.WaitFor(h, INET_EVENT_DISCONNECT, 5000)) << "the end is announced";
    InetDisconnect(h);
    closesocket(peer);
    closesocket(listener);
}

TEST_F(Lines, WriteLineSendsTheTextAndCarriageReturnLineFeed)
{
    RawPair pair;
    Open(pair);
    // A static local can be used inside a lambda without being captured. The lambdas in the table
    // need that, because only those without captures convert to a plain function pointer.
    static const std::string longAscii = [] {
        std::string text(10000, ' ');
        for (size_t i = 0; i < text.size(); i++)
            text[i] = static_cast<char>('A' + i % 26);
        return text;
    }();
    struct Case {
        const char *what;
        BOOL (*write)(SOCKET, LPINT);
        std::string wire;
    } cases[] = {
        {"null", [](SOCKET h, LPINT n) { return InetWriteLineA(h, nullptr, n); }, "\r\n"},
        {"empty", [](SOCKET h, LPINT n) { return InetWriteLineA(h, "", n); }, "\r\n"},
        {"OK", [](SOCKET h, LPINT n) { return InetWriteLineA(h, "OK", n); }, "OK\r\n"},
        {"no count wanted", [](SOCKET h, LPINT) { return InetWriteLineA(h, "N", nullptr); },
         "N\r\n"},
        {"longer than a piece",
         [](SOCKET h, LPINT n) { return InetWriteLineA(h, longAscii.c_str(), n); },
         longAscii + "\r\n"},
        {"wide null", [](SOCKET h, LPINT n) { return InetWriteLineW(h, nullptr, n); }, "\r\n"},
        {"wide OK", [](SOCKET h, LPINT n) { return InetWriteLineW(h, L"OK", n); }, "OK\r\n"},
        {"wide, converted",
         [](SOCKET h, LPINT n) { return InetWriteLineW(h, L"Gr\u00FC\u00DFe \u00E9t\u00E9", n); },
         Ansi(L"Gr\u00FC\u00DFe \u00E9t\u00E9") + "\r\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        INT count = -1;
        InetSetLastError(kSentinelError);
        EXPECT_TRUE(c.write(pair.handle, &count));
        EXPECT_EQ(0u, InetGetLastError());
        // The count includes the line end, so "OK" gives 4. Where no count was asked for, the
        // preset -1 must still be there.
        EXPECT_EQ(strcmp(c.what, "no count wanted") ? static_cast<INT>(c.wire.size()) : -1, count);
        std::string got(c.wire.size(), '\0');
        // The string is cut down to the bytes that really came, so a line that arrives incomplete
        // shows as a difference below.
        got.resize(RawRecvAll(pair.peerEnd, &got[0], static_cast<int>(got.size()), 5000));
        EXPECT_EQ(c.wire, got);
    }
    EXPECT_EQ("", RawReceived(pair.peerEnd, 300)) << "nothing more went out";
}

TEST_F(Lines, WideReadConvertsAndCountsTheAnsiText)
{
    RawPair pair;
    Open(pair);
    // The two accented letters are single bytes above 0x7F, whose meaning depends on the ANSI code
    // page of the machine. The expected wide text is therefore converted at run time and not
    // written out.
    const std::string accented = "caf\xE9 na\xEFve";
    const std::string longLine(3000, 'w');
    ASSERT_TRUE(RawSendAll(pair.peerEnd, accented + "\nABCDEF\n" + longLine + "\n"));
    struct {
        // The size counts wide characters including the terminator: 4 gives "ABC" and leaves "DEF"
        // for the next read, as in the ANSI form. The last row goes well beyond the small sizes,
        // with 3000 characters in one line.
        INT size;
        std::string ansi;
    } reads[] = {{64, accented}, {4, "ABC"}, {64, "DEF"}, {4000, longLine}};
    for (auto &r : reads) {
        SCOPED_TRACE(testing::Message() << "size " << r.size);
        std::vector<wchar_t> buf(r.size + 8, L'#');
        INT n = r.size;
        InetSetLastError(kSentinelError);
        EXPECT_TRUE(InetReadLineW(pair.handle, buf.data(), &n));
        EXPECT_EQ(0u, InetGetLastError());
        EXPECT_EQ(static_cast<INT>(r.ansi.size()), n);
        EXPECT_EQ(Wide(r.ansi), std::wstring(buf.data()));
        EXPECT_EQ(L'#', buf[r.size]) << "nothing written past the buffer";
    }
}

TEST_F(Lines, BadArgumentsAreRefusedAndTheBuffersLeftAsTheyWere)
{
    RawPair pair;
    Open(pair);
    SOCKET released = ReleasedHandle();
    ASSERT_NE(INVALID_SOCKET, released);
    // A line is waiting before any of the bad calls is made. If one of them read from the socket
    // after all, the read at the end would no longer find KEEP whole.
    ASSERT_TRUE(RawSendAll(pair.peerEnd, "KEEP\n"));

    struct {
        const char *what;
        // The flags say which arguments are good. Each row spoils one thing only, so the expected
        // error has a single cause.
        bool known, buffer, length;
        INT size;
        DWORD error;
    } cases[] = {
        {"null buffer", true, false, true, 8, LN_ERROR_INVALID_PARAMETER},
        {"null length", true, true, false, 8, LN_ERROR_INVALID_PARAMETER},
        {"size 0", true, true, true, 0, LN_ERROR_INVALID_PARAMETER},
        {"size -5", true, true, true, -5, LN_ERROR_INVALID_PARAMETER},
        {"unknown handle", false, true, true, 8, LN_ERROR_INVALID_HANDLE},
    };
    for (auto &c : cases) {
        for (bool wide : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (wide ? ", wide" : ""));
            char ansi[8];
            wchar_t wideBuffer[8];
            memset(ansi, kGuard, sizeof(ansi));
            for (wchar_t &w : wideBuffer)
                w = L'#';
            SOCKET h = c.known ? pair.handle : released;
            INT n = c.size;
            InetSetLastError(kSentinelError);
            BOOL ok =
                wide ? InetReadLineW(h, c.buffer ? wideBuffer : nullptr, c.length ? &n : nullptr)
                     : InetReadLineA(h, c.buffer ? ansi : nullptr, c.length ? &n : nullptr);
            EXPECT_FALSE(ok);
            EXPECT_EQ(c.error, InetGetLastError()) << std::hex << InetGetLastError();
            // All eight characters are compared, so a refused call may not even write a terminator
            // at the start.
            EXPECT_EQ(std::string(sizeof(ansi), kGuard), std::string(ansi, sizeof(ansi)));
            EXPECT_EQ(std::wstring(8, L'#'), std::wstring(wideBuffer, 8));
        }
    }
    InetSetLastError(kSentinelError);
    EXPECT_FALSE(InetWriteLineA(released, "X", nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    InetSetLastError(kSentinelError);
    EXPECT_FALSE(InetWriteLineW(released, L"X", nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    // Nothing was read or sent by the refused calls.
    EXPECT_EQ("KEEP", ReadLine(pair.handle, 64).text);
    EXPECT_EQ("", RawReceived(pair.peerEnd, 300));
}

TEST_F(Lines, UdpHandleIsRefusedAndNothingIsSent)
{
    unsigned short port = 0;
    SOCKET raw = RawUdp(&port);
    SOCKET u = InetConnectA("127.0.0.1", port, INET_PROTOCOL_UDP, 5);
    ASSERT_NE(INVALID_SOCKET, u) << std::hex << InetGetLastError();
    // Handle and buffers are valid in every row, which leaves the protocol as the only reason to
    // refuse. The row with null text matters because on a TCP handle it would still send the two
    // bytes of the line end.
    struct {
        const char *what;
        BOOL (*call)(SOCKET);
    } cases[] = {
        {"write", [](SOCKET u) { return InetWriteLineA(u, "OK", nullptr); }},
        {"write null", [](SOCKET u) { return InetWriteLineA(u, nullptr, nullptr); }},
        {"wide write", [](SOCKET u) { return InetWriteLineW(u, L"OK", nullptr); }},
        {"read",
         [](SOCKET u) {
             char buf[16];
             INT n = sizeof(buf);
             return InetReadLineA(u, buf, &n);
         }},
        {"wide read",
         [](SOCKET u) {
             wchar_t buf[16];
             INT n = 16;
             return InetReadLineW(u, buf, &n);
         }},
    };
    for (auto &c : cases) {
        InetSetLastError(kSentinelError);
        EXPECT_FALSE(c.call(u)) << c.what;
        EXPECT_EQ(LN_ERROR_PROTOCOL_NOT_SUPPORTED, InetGetLastError()) << c.what;
    }
    // Every write has been tried by now, so a single datagram that slipped out would be waiting
    // here.
    EXPECT_EQ("", RawRecvFrom(raw, 300));
    closesocket(raw);
}

using LinesWithTestProvider = ProviderTest;

TEST_F(LinesWithTestProvider, ShortSendsStillSendTheWholeLine)
{
    RawPair pair;
    ASSERT_TRUE(OpenPair(pair)) << std::hex << InetGetLastError();
    const std::string longText(5000, 'L');
    struct {
        INT maxBytes;
        const char *text;
    } cases[] = {{1, "OK"}, {1, ""}, {1000, longText.c_str()}};
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxBytes << "-byte sends of " << strlen(c.text));
        // The reset comes before the new limit and clears what the previous case set and counted,
        // so the number of send calls below belongs to this case alone.
        provider.Reset();
        provider.ShortSends(c.maxBytes);
        std::string wire = std::string(c.text) + "\r\n";
        INT count = -1;
        InetSetLastError(kSentinelError);
        EXPECT_TRUE(InetWriteLineA(pair.handle, c.text, &count));
        EXPECT_EQ(0u, InetGetLastError());
        EXPECT_EQ(static_cast<INT>(wire.size()), count);
        // This is a lower bound, since the division rounds down. "OK" with its line end at 1 byte
        // per send needs at least 4 calls; 5002 bytes at 1000 give 5 here, though 6 sends are
        // needed to move them all.
        EXPECT_GE(provider.CallCount("send"), static_cast<LONG>(wire.size() / c.maxBytes));
        std::string got(wire.size(), '\0');
        got.resize(RawRecvAll(pair.peerEnd, &got[0], static_cast<int>(got.size()), 5000));
        EXPECT_EQ(wire, got);
    }
    EXPECT_EQ("", RawReceived(pair.peerEnd, 300));
}

// A line of usual length goes with its CR LF in one send; a long one in two.
TEST_F(LinesWithTestProvider, ALineGoesWithItsLineEndInOneSend)
{
    RawPair pair;
    ASSERT_TRUE(OpenPair(pair)) << std::hex << InetGetLastError();
    const std::string usual(200, 'u'), longer(5000, 'l');
    struct {
        const std::string &text;
        LONG sends;
    } cases[] = {{usual, 1}, {longer, 2}};
    for (auto &c : cases) {
        provider.Reset();
        EXPECT_TRUE(InetWriteLineA(pair.handle, c.text.c_str(), nullptr));
        EXPECT_EQ(c.sends, provider.CallCount("send")) << c.text.size();
        std::string wire = c.text + "\r\n", got(wire.size(), '\0');
        got.resize(RawRecvAll(pair.peerEnd, &got[0], static_cast<int>(got.size()), 5000));
        EXPECT_EQ(wire, got);
    }
}

} // namespace
