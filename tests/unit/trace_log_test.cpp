// The project's trace module WSATRACE.DLL (src/wsatrace), loaded by the library by name from
// beside the program, read back through its log after real calls on loopback: a refused and
// a successful connect, data sent and received with their hex dumps, the library's own text
// lines, the caller's last error after a failing call, and the module's controls.
#include "library_fixture.h"
#include "wsatrace/trace_names.h"
#include <stdio.h>
#include <string>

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
    // The trace line is written between the provider's failure and this read, so the error has to
    // survive the module's own work.
    EXPECT_EQ(WSAECONNREFUSED, SockGetLastError());
    SockCloseSocketDirect(s);
    TracePrintf(TRACE_ERROR, "Encrypted buffer of %ld bytes", 20L);
    EXPECT_NE(0, InetDisableTrace());

    std::string log = Read();
    char refused[64];
    // The port ties the search to this test's refused connect. 16 is the size of a sockaddr_in.
    snprintf(refused, sizeof(refused), "127.0.0.1:%u, 16) = -1 error 10061 WSAECONNREFUSED",
             closed);
    std::string line = LineWith(log, refused);
    ASSERT_NE("", line) << log;
    // hh:mm:ss.mmm, process and thread in decimal, then the call.
    unsigned hh, mm, ss, ms;
    unsigned long pid, tid;
    char call[32];
    // All seven fields must convert. The name stops at the parenthesis, and the width of 31 leaves
    // room for the terminator in call.
    ASSERT_EQ(7, sscanf(line.c_str(), "%2u:%2u:%2u.%3u %lu %lu %31[a-z](", &hh, &mm, &ss, &ms, &pid,
                        &tid, call))
        << line;
    EXPECT_EQ(GetCurrentProcessId(), pid);
    EXPECT_EQ(GetCurrentThreadId(), tid);
    EXPECT_STREQ("connect", call);
    // The 20 bytes make two dump lines: sixteen at offset 0 and the remaining four, "rld!", at
    // offset 0x10.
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
    // SockIoctl hands nothing to a trace hook, so the call must not appear.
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
    // An unknown error gives null, while NameOf below falls back to the decimal number.
    EXPECT_EQ(nullptr, ErrorName(12345));
    EXPECT_STREQ("SOCK_DGRAM", NameOf(TYPE_NAMES, 2).text);
    EXPECT_STREQ("99", NameOf(TYPE_NAMES, 99).text);
    EXPECT_STREQ("0", FlagNames(MESSAGE_FLAG_NAMES, 0).text);
    EXPECT_STREQ("MSG_OOB|MSG_PEEK", FlagNames(MESSAGE_FLAG_NAMES, 3).text);
    // 0x121 is 0x1 for FD_READ, 0x20 for FD_CLOSE and 0x100, which has no name in the table and is
    // therefore added in hex.
    EXPECT_STREQ("FD_READ|FD_CLOSE|0x100", FlagNames(EVENT_FLAG_NAMES, 0x121).text);
}

} // namespace
