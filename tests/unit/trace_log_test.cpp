// The project's trace module WSATRACE.DLL (src/wsatrace), loaded by the library by name from
// beside the program, read back through its log after real calls on loopback: a refused and
// a successful connect, data sent and received with their hex dumps, the library's own text
// lines, the caller's last error after a failing call, and the module's controls.
#include "library_fixture.h"
#include "wsatrace/trace_names.h"
#include <stdio.h>
#include <string>
#include <vector>

namespace {

// Runs real socket calls with tracing switched on and then reads the log file back as text. A test
// enables tracing to the fixture's file, makes its calls, disables tracing and only then reads, so
// that the log is complete. The trace module's own functions are looked up by name once it is
// loaded. TearDown stops the library before it deletes the file. The name tables at the end are
// tested alone, without the library.
struct TraceLog : ::testing::Test {
    char path[MAX_PATH] = {};
    void SetUp() override
    {
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        // The process id in the name keeps test programs running at the same time out of each
        // other's logs.
        snprintf(path, sizeof(path), "%scorvtrace%lu.log", dir, GetCurrentProcessId());
        // A log left by an earlier run with the same id could otherwise satisfy the searches.
        DeleteFileA(path);
        ASSERT_TRUE(StartLibrary());
    }
    void TearDown() override
    {
        StopLibrary();
        DeleteFileA(path);
    }
    std::string Read()
    {
        std::string text;
        // Binary mode keeps the "\r\n" line ends that the searches rely on. A missing file reads
        // as empty text, so a test then fails on the line it looks for.
        FILE *f = fopen(path, "rb");
        if (!f)
            return text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            text.append(buf, n);
        fclose(f);
        return text;
    }
    template <typename F> F Entry(const char *name)
    {
        // Works only while the module is loaded, so tracing must have been enabled first. F has to
        // match the export's real signature, since the cast checks nothing.
        return reinterpret_cast<F>(GetProcAddress(GetModuleHandleA("WSATRACE.DLL"), name));
    }
};

// The first line holding the text, "" when none does.
std::string LineWith(const std::string &log, const std::string &text)
{
    size_t at = log.find(text);
    if (at == std::string::npos)
        return "";
    // Searching backwards finds the end of the previous line; none means the match is on the first
    // line. In "ab\r\ncd\r\n", looking for "d" matches at 5, finds the '\n' at 3, starts at 4 and
    // returns "cd".
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, log.find('\r', at) - start);
}

TEST_F(TraceLog, CallsReadAsLinesWithTimeIdsArgumentsAndErrors)
{
    LinuxPeers peers;
    ASSERT_TRUE(peers.Start());
    ASSERT_NE(0, InetEnableTraceA(path, TRACE_HEXDUMP));
    unsigned short closed = ClosedTcpPort();
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", closed, INET_PROTOCOL_TCP, 5));
    SOCKET h = InetConnectA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5);
    ASSERT_NE(INVALID_SOCKET, h);
    EXPECT_EQ(20, InetWrite(h, "hello, traced world!", 20));
    char buf[32] = {};
    EXPECT_EQ(20, InetRead(h, buf, sizeof(buf)));
    EXPECT_EQ(0, InetDisconnect(h));
    // A failing call through a primitive: the caller reads the provider's error unchanged.
    SOCKET s = SockSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to = LoopbackAddress(closed);
    EXPECT_EQ(SOCKET_ERROR, SockConnect(s, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
    EXPECT_EQ(WSAECONNREFUSED, SockGetLastError());
    SockCloseSocketDirect(s);
    // An IPv6 socket address reads as its text.
    s = SockSocket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in6 to6 = {};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(closed);
    to6.sin6_addr.s6_addr[15] = 1;
    SockConnect(s, reinterpret_cast<sockaddr *>(&to6), sizeof(to6));
    SockCloseSocketDirect(s);
    TracePrintf(TRACE_ERROR, "Encrypted buffer of %ld bytes", 20L);
    EXPECT_NE(0, InetDisableTrace());

    std::string log = Read();
    char refused[64];
    snprintf(refused, sizeof(refused), "127.0.0.1:%u, 16) = -1 error 10061 WSAECONNREFUSED",
             closed);
    std::string line = LineWith(log, refused);
    ASSERT_NE("", line) << log;
    // hh:mm:ss.mmm, process and thread in decimal, then the call.
    unsigned hh, mm, ss, ms;
    unsigned long pid, tid;
    char call[32];
    ASSERT_EQ(7, sscanf(line.c_str(), "%2u:%2u:%2u.%3u %lu %lu %31[a-z](", &hh, &mm, &ss, &ms, &pid,
                        &tid, call))
        << line;
    EXPECT_EQ(GetCurrentProcessId(), pid);
    EXPECT_EQ(GetCurrentThreadId(), tid);
    EXPECT_STREQ("connect", call);
    char refused6[64];
    snprintf(refused6, sizeof(refused6), "[::1]:%u, 28) = -1 error 10061", closed);
    EXPECT_NE("", LineWith(log, refused6)) << log;
    struct Expected {
        const char *text;
    } expected[] = {
        {"socket(AF_INET, SOCK_STREAM, "},
        {"send(socket "},
        {", 20 bytes, 0) = 20"},
        {"recv(socket "},
        {"    00000000  68 65 6c 6c 6f 2c 20 74 72 61 63 65 64 20 77 6f  hello, traced wo"},
        {"    00000010  72 6c 64 21"},
        {"select(read "},
        {"ERROR Encrypted buffer of 20 bytes"},
        {"closesocket(socket "},
    };
    for (const Expected &e : expected)
        EXPECT_NE("", LineWith(log, e.text)) << e.text << "\n" << log;
    // Two dumps of the same bytes: the one sent and the one received.
    EXPECT_NE(log.find("  72 6c 64 21"), log.rfind("  72 6c 64 21")) << log;
    EXPECT_EQ(std::string::npos, log.find("ioctlsocket")) << log;
}

TEST_F(TraceLog, WithoutHexDumpOnlyLinesAreWritten)
{
    ASSERT_NE(0, InetEnableTraceA(path, TRACE_DEFAULT));
    // The hex dump flag is mixed in on purpose: the text still has to come out as a warning
    // although dumps are not enabled.
    TracePrintf(TRACE_WARNING | TRACE_HEXDUMP, "a %s line", "warning");
    TraceWrite(TRACE_HEXDUMP, "xyz", 3);
    EXPECT_NE(0, InetDisableTrace());
    // Disabled: nothing more is written.
    TracePrintf(TRACE_INFO, "after");
    std::string log = Read();
    EXPECT_NE("", LineWith(log, "WARNING a warning line")) << log;
    // Every dump begins with this offset, so its absence shows that the block was dropped.
    EXPECT_EQ(std::string::npos, log.find("00000000")) << log;
    EXPECT_EQ(std::string::npos, log.find("after")) << log;
}

// Lines written by several threads at once each arrive whole, none lost.
TEST_F(TraceLog, LinesOfSeveralThreadsArriveWhole)
{
    ASSERT_NE(0, InetEnableTraceA(path, TRACE_DEFAULT));
    constexpr int THREADS = 4, LINES = 100;
    struct Writer {
        // The writer's number travels in the pointer value itself, so no memory has to outlive the
        // loop that starts the threads.
        static DWORD WINAPI Run(LPVOID p)
        {
            for (int i = 0; i < LINES; i++)
                TracePrintf(TRACE_INFO, "writer %d line %03d of a fixed length text",
                            static_cast<int>(reinterpret_cast<INT_PTR>(p)), i);
            return 0;
        }
    };
    HANDLE threads[THREADS];
    for (INT_PTR i = 0; i < THREADS; i++)
        threads[i] = CreateThread(nullptr, 0, Writer::Run, reinterpret_cast<LPVOID>(i), 0, nullptr);
    // Comes before tracing is disabled, because lines written after that would be missing from the
    // log.
    WaitForMultipleObjects(THREADS, threads, TRUE, 30000);
    for (HANDLE t : threads)
        CloseHandle(t);
    EXPECT_NE(0, InetDisableTrace());
    std::string log = Read();
    int whole = 0;
    // The position advances in the body, past each "\r\n", so a log that ends with a complete line
    // ends the loop exactly at its size.
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find("\r\n", at);
        ASSERT_NE(std::string::npos, end) << "a line without its end";
        std::string line = log.substr(at, end - at);
        int writer, number;
        char tail[64];
        // Fields marked with * are skipped and not counted, so a whole line gives 3. The tail must
        // then match to its last letter, which rejects lines that were cut short or mixed with
        // another.
        if (sscanf(line.c_str(), "%*u:%*u:%*u.%*u %*u %*u INFO writer %d line %d of a %63[a-z ]",
                   &writer, &number, tail) == 3 &&
            strcmp(tail, "fixed length text") == 0)
            whole++;
        at = end + 2;
    }
    EXPECT_EQ(THREADS * LINES, whole) << log.substr(0, 2000);
}

// Threads sending at once, each its own pattern: every dump row follows its call's line
// or the block's own line without another line between, holds the bytes that thread sent
// or received, and counts its offsets up from 0 until the call's bytes are all shown.
TEST_F(TraceLog, DumpsOfSeveralThreadsStayWithTheirCalls)
{
    LinuxPeers peers;
    ASSERT_TRUE(peers.Start());
    ASSERT_NE(0, InetEnableTraceA(path, TRACE_HEXDUMP));
    constexpr int THREADS = 4, ROUNDS = 25, BYTES = 100;
    struct Sender {
        unsigned short port;
        char pattern;
        DWORD thread;
        int rounds;
        static DWORD WINAPI Run(LPVOID p)
        {
            Sender *me = static_cast<Sender *>(p);
            me->thread = GetCurrentThreadId();
            if (!InetInitialize(nullptr, nullptr))
                return 1;
            SOCKET h = InetConnectA("127.0.0.1", me->port, INET_PROTOCOL_TCP, 10);
            char data[BYTES], back[BYTES];
            memset(data, me->pattern, sizeof(data));
            for (int i = 0; h != INVALID_SOCKET && i < ROUNDS; i++) {
                if (InetWrite(h, data, BYTES) != BYTES)
                    break;
                int got = 0;
                for (int reads = 0; got < BYTES && reads < 100; reads++) {
                    int n = InetRead(h, back + got, BYTES - got);
                    if (n <= 0)
                        break;
                    got += n;
                }
                if (got == BYTES)
                    me->rounds++;
            }
            if (h != INVALID_SOCKET)
                InetDisconnect(h);
            InetUninitialize();
            return 0;
        }
    } senders[THREADS];
    HANDLE threads[THREADS];
    for (int i = 0; i < THREADS; i++) {
        senders[i] = {peers.echo, static_cast<char>('A' + i), 0, 0};
        threads[i] = CreateThread(nullptr, 0, Sender::Run, &senders[i], 0, nullptr);
    }
    WaitForMultipleObjects(THREADS, threads, TRUE, 60000);
    for (int i = 0; i < THREADS; i++) {
        CloseHandle(threads[i]);
        EXPECT_EQ(ROUNDS, senders[i].rounds) << "sender " << i;
    }
    EXPECT_NE(0, InetDisableTrace());

    std::string log = Read();
    int dumps = 0, rows = 0;
    char expected = 0;           // the pattern of the dump being read, 0 when none is open
    unsigned next = 0, left = 0; // its next offset, the bytes it has still to show
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find("\r\n", at);
        ASSERT_NE(std::string::npos, end) << "a line without its end";
        std::string line = log.substr(at, end - at);
        at = end + 2;
        unsigned offset;
        if (sscanf(line.c_str(), "    %8x ", &offset) == 1 && line.compare(0, 4, "    ") == 0) {
            ASSERT_NE(0, expected) << "a dump row after a line it does not belong to: " << line;
            EXPECT_EQ(next, offset) << line;
            unsigned inRow = left < 16 ? left : 16;
            std::string hex;
            for (unsigned i = 0; i < inRow; i++) {
                char byte[4];
                snprintf(byte, sizeof(byte), " %02x", static_cast<unsigned char>(expected));
                hex += byte;
            }
            EXPECT_EQ(hex, line.substr(13, hex.size())) << line;
            next += 16;
            left -= inRow;
            rows++;
            if (left == 0)
                expected = 0;
            continue;
        }
        ASSERT_EQ(0, expected) << "a line inside another call's dump: " << line;
        unsigned long tid;
        int count;
        char call[32];
        if (sscanf(line.c_str(), "%*u:%*u:%*u.%*u %*u %lu %31[a-z](%*[^)]) = %d", &tid, call,
                   &count) != 3 ||
            (strcmp(call, "send") != 0 && strcmp(call, "recv") != 0) || count <= 0)
            continue;
        for (const Sender &sender : senders)
            if (sender.thread == tid)
                expected = sender.pattern;
        ASSERT_NE(0, expected) << "a call of a thread that sent nothing: " << line;
        next = 0;
        left = static_cast<unsigned>(count);
        dumps++;
    }
    EXPECT_EQ(0, expected) << "the last dump ended short";
    EXPECT_LE(2 * THREADS * ROUNDS, dumps);
    EXPECT_LE(2 * THREADS * ROUNDS * ((BYTES + 15) / 16), rows);
}

// The option calls show their values: a refused non-blocking connect's SO_ERROR by name.
TEST_F(TraceLog, OptionCallsShowTheirValues)
{
    ASSERT_NE(0, InetEnableTraceA(path, TRACE_DEFAULT));
    SOCKET s = SockSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(INVALID_SOCKET, s);
    BOOL on = TRUE;
    EXPECT_EQ(
        0, SockSetSockOpt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&on), sizeof(on)));
    u_long nonBlocking = 1;
    SockIoctl(s, FIONBIO, &nonBlocking);
    sockaddr_in to = LoopbackAddress(ClosedTcpPort());
    SockConnect(s, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    timeval wait = {5, 0};
    SockSelect(0, nullptr, nullptr, &failed, &wait);
    int error = 0, size = sizeof(error);
    EXPECT_EQ(0, SockGetSockOpt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size));
    EXPECT_EQ(WSAECONNREFUSED, error);
    SockCloseSocketDirect(s);
    EXPECT_NE(0, InetDisableTrace());
    std::string log = Read();
    EXPECT_NE("", LineWith(log, "IPPROTO_TCP, TCP_NODELAY, 1, 4 bytes) = 0")) << log;
    EXPECT_NE("", LineWith(log, "SOL_SOCKET, SO_ERROR, &10061 WSAECONNREFUSED, 4 bytes) = 0"))
        << log;
    // The header names the columns before any call line.
    EXPECT_EQ(0u, log.find("# WSATRACE log opened ")) << log;
    EXPECT_NE(std::string::npos, log.find("time, process id, thread id, call(arguments)")) << log;
}

// A run of identical blocking polls of one thread reads as one line with its count; a poll
// with another result, or another line, starts a new one.
TEST_F(TraceLog, RunsOfBlockingPollsAreFoldedWithTheirCount)
{
    ASSERT_NE(0, InetEnableTraceA(path, TRACE_DEFAULT));
    auto poll = Entry<BOOL(WINAPI *)(BOOL)>("TX_WSAIsBlocking");
    ASSERT_NE(nullptr, poll);
    for (int i = 0; i < 40; i++)
        poll(TRUE);
    poll(FALSE);
    poll(FALSE);
    TracePrintf(TRACE_INFO, "between the runs");
    poll(FALSE);
    poll(TRUE);
    EXPECT_NE(0, InetDisableTrace());
    std::string log = Read();
    std::vector<std::string> polls;
    for (size_t at = log.find("WSAIsBlocking("); at != std::string::npos;
         at = log.find("WSAIsBlocking(", at + 1))
        polls.push_back(log.substr(at, log.find('\r', at) - at));
    ASSERT_EQ(4u, polls.size()) << log;
    EXPECT_EQ(0u, polls[0].find("WSAIsBlocking() = 1 (40 times in a row, the last at ")) << log;
    EXPECT_EQ(0u, polls[1].find("WSAIsBlocking() = 0 (2 times in a row")) << log;
    EXPECT_EQ("WSAIsBlocking() = 0", polls[2]) << log;
    EXPECT_EQ("WSAIsBlocking() = 1", polls[3]) << log;
    EXPECT_LT(log.find("WSAIsBlocking() = 0 (2"), log.find("between the runs")) << log;
    EXPECT_LT(log.find("between the runs"), log.find("WSAIsBlocking() = 0\r")) << log;
}

// A platform call that fails (here a file in a folder that is not there) leaves a warning
// naming it and its error, injected or not, and the last error as the call left it.
TEST_F(TraceLog, FailedPlatformCallsAreTracedByName)
{
    ASSERT_NE(0, InetEnableTraceA(path, TRACE_DEFAULT));
    EXPECT_EQ(INVALID_HANDLE_VALUE, PlatCreateFileA("C:\\no such dir\\file", GENERIC_READ, 0,
                                                    nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    SetPlatformFault(PLATFORM_RegOpenKeyExA, 1, ERROR_ACCESS_DENIED);
    HKEY key;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              PlatRegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key));
    SetPlatformFault(PLATFORM_RegOpenKeyExA, 0, 0);
    EXPECT_NE(0, InetDisableTrace());
    std::string log = Read();
    EXPECT_NE("", LineWith(log, "WARNING CreateFileA failed: error 3")) << log;
    EXPECT_NE("", LineWith(log, "WARNING RegOpenKeyExA failed: error 5")) << log;
}

TEST_F(TraceLog, AFileThatCannotBeOpenedFailsTheEnable)
{
    EXPECT_EQ(0, InetEnableTraceA("C:\\no such dir\\nested\\trace.log", TRACE_DEFAULT));
    // The failed enable counts for nothing, so there is no tracing to disable.
    EXPECT_EQ(0, InetDisableTrace());
}

TEST_F(TraceLog, ControlsReportAndChangeFileFlagsAndUsage)
{
    ASSERT_NE(0, InetEnableTraceA(path, TRACE_ERROR));
    // A second enable adds to the usage count, and its flags replace the first ones instead of
    // joining them.
    ASSERT_NE(0, InetEnableTraceA(path, TRACE_HEXDUMP));
    auto usage = Entry<INT(WINAPI *)()>("WSAGetTraceUsage");
    auto getFlags = Entry<DWORD(WINAPI *)()>("WSAGetTraceFlags");
    auto setFlags = Entry<DWORD(WINAPI *)(DWORD)>("WSASetTraceFlags");
    auto getFile = Entry<INT(WINAPI *)(LPSTR, INT)>("WSAGetTraceFile");
    auto setFile = Entry<BOOL(WINAPI *)(LPCSTR)>("WSASetTraceFile");
    ASSERT_TRUE(usage && getFlags && setFlags && getFile && setFile);
    EXPECT_EQ(2, usage());
    EXPECT_EQ(static_cast<DWORD>(TRACE_HEXDUMP), getFlags());
    // Setting returns the flags that were in force before, here still those of the second enable.
    EXPECT_EQ(static_cast<DWORD>(TRACE_HEXDUMP), setFlags(TRACE_WARNING));
    EXPECT_EQ(static_cast<DWORD>(TRACE_WARNING), getFlags());
    char name[MAX_PATH] = {};
    // The returned length leaves out the terminating zero.
    EXPECT_EQ(static_cast<INT>(strlen(path)), getFile(name, sizeof(name)));
    EXPECT_STREQ(path, name);
    std::string other = std::string(path) + ".2";
    // The file is changed while tracing is in use; the next line must go to the new one.
    EXPECT_TRUE(setFile(other.c_str()));
    TracePrintf(TRACE_INFO, "to the second file");
    // Two enables need two disables. The usage function is called once more afterwards, so the
    // module must still be loaded then.
    EXPECT_NE(0, InetDisableTrace());
    EXPECT_NE(0, InetDisableTrace());
    EXPECT_EQ(0, usage());
    FILE *f = fopen(other.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    char text[256] = {};
    // Reading one byte less than the buffer holds keeps the final zero that strstr needs.
    fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    DeleteFileA(other.c_str());
    EXPECT_NE(nullptr, strstr(text, "INFO to the second file")) << text;
}

// The names the log gives numbers, flags and errors.
TEST(TraceNames, NumbersFlagsAndErrorsByName)
{
    EXPECT_STREQ("WSAECONNREFUSED", ErrorName(10061));
    EXPECT_EQ(nullptr, ErrorName(12345));
    EXPECT_STREQ("SOCK_DGRAM", NameOf(TYPE_NAMES, 2).text);
    EXPECT_STREQ("99", NameOf(TYPE_NAMES, 99).text);
    EXPECT_STREQ("0", FlagNames(MESSAGE_FLAG_NAMES, 0).text);
    EXPECT_STREQ("MSG_OOB|MSG_PEEK", FlagNames(MESSAGE_FLAG_NAMES, 3).text);
    EXPECT_STREQ("FD_READ|FD_CLOSE|0x100", FlagNames(EVENT_FLAG_NAMES, 0x121).text);
    int refused = 10061, type = 1, one = 1;
    unsigned short linger[2] = {1, 5};
    EXPECT_STREQ("10061 WSAECONNREFUSED",
                 OptionValueText(0xffff, 0x1007, reinterpret_cast<char *>(&refused), 4).text);
    EXPECT_STREQ("SOCK_STREAM",
                 OptionValueText(0xffff, 0x1008, reinterpret_cast<char *>(&type), 4).text);
    EXPECT_STREQ("linger on 5 s",
                 OptionValueText(0xffff, 0x0080, reinterpret_cast<char *>(linger), 4).text);
    EXPECT_STREQ("1", OptionValueText(6, 1, reinterpret_cast<char *>(&one), 1).text);
    EXPECT_STREQ("?", OptionValueText(0xffff, 0x1007, nullptr, 4).text);
}

} // namespace
