// The library's own trace lines and blocks, through the recording trace module of the tests
// (tests/fixtures/tracerec): a text line never carries the hex dump level, a block keeps its
// level and bytes, and nothing is handed over before a trace module is bound.
#include "library_fixture.h"
#include "tracerec.h"

namespace {

TEST(TraceLines, NothingIsHandedOverWithoutATraceModule)
{
    EXPECT_EQ(0, TracePrintf(TRACE_INFO, "no module %d", 1));
    EXPECT_EQ(0, TraceWrite(TRACE_HEXDUMP, "ab", 2));
}

TEST(TraceLines, TextLinesDropTheHexDumpLevelAndBlocksKeepIt)
{
    ASSERT_NE(nullptr, LoadRecordingTraceModule());
    ASSERT_TRUE(StartLibrary());
    ASSERT_NE(0, InetEnableTraceA(nullptr, TRACE_HEXDUMP));
    struct Case {
        DWORD flags;
        const char *expected;
    } cases[] = {{TRACE_INFO, "Write 0 0 Decrypted buffer of 42 bytes"},
                 {TRACE_HEXDUMP, "Write 0 0 Decrypted buffer of 42 bytes"},
                 {TRACE_HEXDUMP | TRACE_ERROR, "Write 1 0 Decrypted buffer of 42 bytes"},
                 {TRACE_WARNING, "Write 2 0 Decrypted buffer of 42 bytes"}};
    for (const Case &c : cases) {
        reinterpret_cast<RecordClearFn>(
            GetProcAddress(GetModuleHandleA("WSATRACE.DLL"), "RecordClear"))();
        EXPECT_NE(0, TracePrintf(c.flags, "Decrypted buffer of %ld bytes", 42L));
        EXPECT_EQ(1, RecordedLines(RecordedLog(), c.expected)) << RecordedLog();
    }
    EXPECT_EQ(0, TracePrintf(TRACE_INFO, ""));
    EXPECT_EQ(0, TracePrintf(TRACE_INFO, nullptr));
    // A line longer than the buffer is cut, not overrun.
    std::string longText(3000, 'x');
    EXPECT_NE(0, TracePrintf(TRACE_INFO, "%s", longText.c_str()));
    EXPECT_NE(0, TraceWrite(TRACE_HEXDUMP, "\x01\xff", 2));
    EXPECT_EQ(1, RecordedLines(RecordedLog(), "Write 4 2 01ff")) << RecordedLog();
    StopLibrary();
}

} // namespace
