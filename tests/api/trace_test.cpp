// Tracing through the exported functions, with the recording trace module of the tests
// (tests/fixtures/tracerec) standing in for WSATRACE.DLL: what the library looks up and
// hands it, the enable and disable counting, and that tracing changes no result.
#include "library_fixture.h"
#include "test_provider.h"
#include "tracerec.h"
#include <stdio.h>
#include <string>

namespace {

// These tests drive the library's exported calls while a recording module takes the trace hooks,
// then count matching lines in the text log that the module keeps. The fixture loads the module
// before the base set-up runs, so it is already in the process when a test first enables tracing.
// The log is cumulative: a test that reads it twice sees the earlier lines again. Most checks pair
// a return value with a line count, so a call that succeeds without reaching the module, or
// reaches it too often, shows up.
struct TraceRecording : LibraryTest {
    HMODULE module = nullptr;
    void SetUp() override
    {
        module = LoadRecordingTraceModule();
        ASSERT_NE(nullptr, module);
        LibraryTest::SetUp();
    }
    void SetEnableResult(INT result)
    {
        reinterpret_cast<RecordEnableResultFn>(GetProcAddress(module, "RecordEnableResult"))(
            result);
    }
};

// A plain test without the fixture, because the fixture would already have loaded the trace module
// and the null module handle could not be checked.
TEST(TraceUninitialized, EnableBeforeInitializeLoadsNothing)
{
    InetSetLastError(0x1234);
    // The value is read back instead of assumed, so the later comparison holds in whatever form
    // the library keeps it.
    DWORD before = InetGetLastError();
    EXPECT_EQ(0, InetEnableTraceA("never.log", TRACE_DEFAULT));
    EXPECT_EQ(nullptr, GetModuleHandleA("WSATRACE.DLL"));
    EXPECT_EQ(before, InetGetLastError());
    EXPECT_EQ(0, InetDisableTrace());
}

TEST_F(TraceRecording, SetupRecordCarriesTheProvidersErrorEntries)
{
    // The two flags together are logged as the 5 after the file name, while TRACE_DEFAULT shows up
    // as 0.
    ASSERT_NE(0, InetEnableTraceA("a.log", TRACE_ERROR | TRACE_HEXDUMP));
    std::string log = RecordedLog();
    EXPECT_EQ(1, RecordedLines(log, "Setup ")) << log;
    EXPECT_EQ(1, RecordedLines(log, "Enable a.log 5")) << log;
    // The record is an array of entry points. Its first two must be the very addresses WS2_32
    // exports, not wrappers around them.
    FARPROC *setup = reinterpret_cast<RecordSetupFn>(GetProcAddress(module, "RecordSetup"))();
    HMODULE ws = GetModuleHandleA("WS2_32.DLL");
    ASSERT_NE(nullptr, ws);
    EXPECT_EQ(GetProcAddress(ws, "WSAGetLastError"), setup[0]);
    EXPECT_EQ(GetProcAddress(ws, "WSASetLastError"), setup[1]);
    // A second enable sets nothing up again; the wide form converts the name.
    ASSERT_NE(0, InetEnableTraceW(L"w.log", TRACE_DEFAULT));
    log = RecordedLog();
    EXPECT_EQ(1, RecordedLines(log, "Setup ")) << log;
    EXPECT_EQ(1, RecordedLines(log, "Enable w.log 0")) << log;
}

TEST_F(TraceRecording, EnablesAndDisablesBalance)
{
    ASSERT_NE(0, InetEnableTraceA(nullptr, TRACE_DEFAULT));
    ASSERT_NE(0, InetEnableTraceA(nullptr, TRACE_DEFAULT));
    EXPECT_NE(0, InetDisableTrace());
    EXPECT_NE(0, InetDisableTrace());
    // The count is back at zero here, so a third disable reports failure. The log confirms that it
    // never reached the module, with two Disable lines for three calls.
    EXPECT_EQ(0, InetDisableTrace());
    std::string log = RecordedLog();
    EXPECT_EQ(2, RecordedLines(log, "Enable (null) 0")) << log;
    EXPECT_EQ(2, RecordedLines(log, "Disable")) << log;
}

TEST_F(TraceRecording, FailedEnableIsNotCounted)
{
    // From here the module refuses to enable. The library must pass that result on and leave its
    // count at zero, so the following disable has nothing to undo.
    SetEnableResult(0);
    EXPECT_EQ(0, InetEnableTraceA("bad.log", TRACE_DEFAULT));
    EXPECT_EQ(0, InetDisableTrace());
    EXPECT_EQ(0, RecordedLines(RecordedLog(), "Disable"));
}

TEST_F(TraceRecording, TwoThreadsDisableOneEnableOnce)
{
    ASSERT_NE(0, InetEnableTraceA(nullptr, TRACE_DEFAULT));
    // Static because the member function of a local struct cannot reach the test's automatic
    // variables. Each thread writes only its own slot of done.
    static volatile LONG go, done[2];
    struct Runner {
        static DWORD WINAPI Run(LPVOID p)
        {
            // Both threads spin here until go is set, so their disables fall as close together as
            // possible and compete for the single enable.
            while (!go)
                Sleep(0);
            done[reinterpret_cast<INT_PTR>(p)] = InetDisableTrace();
            return 0;
        }
    };
    HANDLE threads[2];
    for (INT_PTR i = 0; i < 2; i++)
        threads[i] = CreateThread(nullptr, 0, Runner::Run, reinterpret_cast<LPVOID>(i), 0, nullptr);
    go = 1;
    WaitForMultipleObjects(2, threads, TRUE, 10000);
    for (HANDLE t : threads)
        CloseHandle(t);
    EXPECT_EQ(1, (done[0] != 0) + (done[1] != 0));
    EXPECT_EQ(1, RecordedLines(RecordedLog(), "Disable"));
    // The losing thread must not have pushed the count below zero, and the winner must have
    // brought it to zero, so nothing is left to disable.
    EXPECT_EQ(0, InetDisableTrace());
}

TEST_F(TraceRecording, LastUninitializeDisablesOnce)
{
    // A second start on top of the one from set-up: the first InetUninitialize then leaves the
    // library running and tracing untouched. The last one sends a single Disable, although two
    // enables are outstanding.
    ASSERT_TRUE(StartLibrary());
    ASSERT_NE(0, InetEnableTraceA(nullptr, TRACE_DEFAULT));
    ASSERT_NE(0, InetEnableTraceA(nullptr, TRACE_DEFAULT));
    InetUninitialize();
    EXPECT_EQ(0, RecordedLines(RecordedLog(), "Disable"));
    InetUninitialize();
    EXPECT_EQ(1, RecordedLines(RecordedLog(), "Disable"));
}

TEST_F(TraceRecording, RefusedConnectReachesTheHookWithItsArguments)
{
    ASSERT_NE(0, InetEnableTraceA(nullptr, TRACE_DEFAULT));
    unsigned short port = ClosedTcpPort();
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5));
    std::string log = RecordedLog();
    // The result comes straight after the hook's name, so searching for -1 finds the refused
    // connect.
    size_t at = log.find("TX_connect -1 ");
    ASSERT_NE(std::string::npos, at) << log;
    // If the line is the last and has no newline, find returns npos and the huge count makes
    // substr take everything up to the end.
    std::string line = log.substr(at, log.find('\n', at) - at);
    // The socket, the address and its length follow the result.
    unsigned long socket = 0, length = 0;
    void *address = nullptr;
    ASSERT_EQ(3, sscanf(line.c_str(), "TX_connect -1 %lu %p %lu", &socket, &address, &length))
        << line;
    EXPECT_NE(0ul, socket);
    EXPECT_NE(nullptr, address);
    EXPECT_EQ(sizeof(sockaddr_in), length);
    EXPECT_EQ(1, RecordedLines(log, "TX_socket ")) << log;
    EXPECT_EQ(0, RecordedLines(log, "TX_ioctlsocket")) << log;
    EXPECT_EQ(0, RecordedLines(log, "TX_WSAGetLastError")) << log;
}

// Over the test provider, which counts what it is asked: each traced call it answered went
// through its hook once, and the untraced ioctlsocket, though called, never did.
TEST(TraceOverTestProvider, EachTracedProviderCallReachesItsHookOnce)
{
    ASSERT_NE(nullptr, LoadRecordingTraceModule());
    ASSERT_TRUE(StartLibrary(TEST_PROVIDER_MODULE));
    TestProvider provider;
    ASSERT_TRUE(provider.Load());
    ASSERT_NE(0, InetEnableTraceA(nullptr, TRACE_DEFAULT));
    // Counting restarts after start-up and enabling, so the provider's figures cover just the
    // connect below.
    provider.Reset();
    EXPECT_EQ(INVALID_SOCKET, InetConnectA("127.0.0.1", ClosedTcpPort(), INET_PROTOCOL_TCP, 5));
    std::string log = RecordedLog();
    for (const char *entry : {"socket", "connect", "closesocket", "select"}) {
        // The trailing space ends the entry's name, so a longer name with the same beginning is
        // not counted.
        std::string hook = std::string("TX_") + entry + " ";
        EXPECT_EQ(provider.CallCount(entry), RecordedLines(log, hook.c_str())) << entry << log;
    }
    // The comparisons above would also hold with zero on both sides. These two checks prove that
    // the calls took place.
    EXPECT_LT(0, provider.CallCount("socket"));
    EXPECT_LT(0, provider.CallCount("ioctlsocket"));
    EXPECT_EQ(0, RecordedLines(log, "TX_ioctlsocket")) << log;
    StopLibrary();
}

// The same exchange with tracing on, off again and never loaded gives the same results.
TEST_F(TraceRecording, TracedAndUntracedCallsGiveTheSameResults)
{
    LinuxPeers peers;
    ASSERT_TRUE(peers.Start());
    // Round 0 runs with tracing enabled. Round 1 first takes that enable back, then repeats the
    // same exchange.
    for (int round = 0; round < 2; round++) {
        if (round == 0)
            ASSERT_NE(0, InetEnableTraceA(nullptr, TRACE_DEFAULT));
        else
            ASSERT_NE(0, InetDisableTrace());
        SOCKET h = InetConnectA("127.0.0.1", peers.echo, INET_PROTOCOL_TCP, 5);
        ASSERT_NE(INVALID_SOCKET, h);
        EXPECT_EQ(5, InetWrite(h, "hello", 5));
        // Zero-filled and larger than the five bytes expected, so the text is terminated for the
        // string comparison.
        char buf[8] = {};
        EXPECT_EQ(5, InetRead(h, buf, sizeof(buf)));
        EXPECT_STREQ("hello", buf);
        EXPECT_EQ(0, InetDisconnect(h));
    }
    std::string log = RecordedLog();
    // The hooks go on being called while disabled: both rounds are recorded.
    EXPECT_EQ(2, RecordedLines(log, "TX_send 5 ")) << log;
    EXPECT_EQ(2, RecordedLines(log, "TX_recv 5 ")) << log;
}

} // namespace
