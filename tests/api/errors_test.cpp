// The error model: recording per thread and process-wide, the mapping of provider numbers,
// and the texts of the message table.
#include "test_support.h"
#include <corvnet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace {

// The tests follow an error code from recording to text. InetSetLastError stores it for an
// initialised thread and process-wide, InetGetLastError reads it back, and InetGetErrorStringA and
// its wide form turn it into a message without trailing line breaks. Expected messages come from
// kErrors, which is built by including the error list with CORVNET_ERROR defined as one table row.
// Recorded codes outlive a test, so each test that reads one sets it first.
struct ErrorEntry {
    DWORD code;
    const char *name;
    const char *text;
    int lineEnds;
};
const ErrorEntry kErrors[] = {
#define CORVNET_ERROR(code, name, text, ends) {code, name, text, ends},
#include "corvnet_error_list.inc"
#undef CORVNET_ERROR
};

TEST(Errors, RecordingMapsSmallNumbersIntoTheLibrarysSpace)
{
    // Numbers from 1 to 0xFFFF gain 0x80040000: 10060 is 0x274C and is stored as 0x8004274C. Zero
    // stays zero, and values from 0x10000 up are stored unchanged.
    struct {
        DWORD given, stored;
    } cases[] = {{10060, 0x8004274C},  {0x80042736, 0x80042736}, {0, 0},
                 {0xFFFF, 0x8004FFFF}, {0x10000, 0x10000},       {0x80004005, 0x80004005}};
    for (auto &c : cases) {
        // Plants a different system error, so the GetLastError check passes only if
        // InetSetLastError replaced it.
        SetLastError(12345);
        InetSetLastError(c.given);
        EXPECT_EQ(c.stored, InetGetLastError()) << c.given;
        EXPECT_EQ(c.stored, GetLastError()) << c.given;
    }
}

TEST(Errors, GetLastErrorChangesNothing)
{
    InetSetLastError(LN_ERROR_INVALID_HANDLE);
    // Must come after InetSetLastError, which writes the system error as well.
    SetLastError(7);
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
    EXPECT_EQ(7u, GetLastError());
}

TEST(Errors, InitializedThreadsKeepTheirOwnErrorOthersSeeTheProcessWideOne)
{
    ASSERT_TRUE(InetInitializeA(nullptr, nullptr));
    // Neither lambda calls InetInitializeA, so the threads that run them have no error state of
    // their own.
    auto readOnly = []() -> DWORD { return InetGetLastError(); };
    auto recordThenRead = []() -> DWORD {
        InetSetLastError(LN_ERROR_INVALID_HANDLE);
        return InetGetLastError();
    };
    // This code goes into this thread's own state and the process-wide one. The second thread
    // below replaces only the latter, which is why the last check can tell the two apart.
    InetSetLastError(LN_ERROR_OPERATION_TIMEOUT);
    // A thread without its own state sees the code last recorded by any thread...
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, OnOtherThread(readOnly));
    // ...and right after its own failure, that failure's code.
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, OnOtherThread(recordThenRead));
    // The initialised thread still reads its own.
    EXPECT_EQ(LN_ERROR_OPERATION_TIMEOUT, InetGetLastError());
    InetUninitialize();
}

TEST(Errors, TimeoutTextHas37Characters)
{
    char text[256];
    memset(text, 'x', sizeof(text));
    // The count of 37 leaves out the terminator. The buffer was filled with 'x', so the comparison
    // that follows also proves that a terminator was written.
    EXPECT_EQ(37, InetGetErrorStringA(0x8004274C, text, 256));
    EXPECT_STREQ("The specified operation has timed out", text);
    EXPECT_EQ(37, InetGetErrorStringA(0x8004274C, nullptr, 0)) << "a null buffer measures";
}

TEST(Errors, EveryCodeHasItsTextWithoutTheLineEnds)
{
    for (const ErrorEntry &e : kErrors) {
        char text[512];
        int length = InetGetErrorStringA(e.code, text, sizeof(text));
        EXPECT_EQ(static_cast<int>(strlen(e.text)), length) << e.name;
        EXPECT_STREQ(e.text, text) << e.name;
    }
    // The 191 codes the library started with, and those added since: the truncated secure
    // stream, an address of a family the call cannot handle, and six of the proxies.
    EXPECT_EQ(191u + 2u + 6u, sizeof(kErrors) / sizeof(kErrors[0]));
}

TEST(Errors, TextsEndingInTwoLineBreaksAreStrippedOfBoth)
{
    char text[256];
    int length = InetGetErrorStringA(LN_ERROR_SECURITY_NOT_INITIALIZED, text, sizeof(text));
    EXPECT_STREQ("Unable to initialize security interface for this process", text);
    EXPECT_EQ(static_cast<int>(strlen(text)), length);
}

TEST(Errors, BuffersTooSmallOrAbsentGiveNothing)
{
    char text[16];
    memset(text, 'x', sizeof(text));
    // The text needs 38 bytes with its terminator and the buffer has 16. Nothing is copied except
    // an empty string.
    EXPECT_EQ(0, InetGetErrorStringA(LN_ERROR_OPERATION_TIMEOUT, text, sizeof(text)));
    EXPECT_STREQ("", text) << "never a shortened text";

    memset(text, 'x', sizeof(text));
    // With a size of zero or less there is no room even for the terminator, so the buffer keeps
    // its 'x'.
    EXPECT_EQ(0, InetGetErrorStringA(LN_ERROR_OPERATION_TIMEOUT, text, 0));
    EXPECT_EQ('x', text[0]) << "a zero size writes nothing";
    EXPECT_EQ(0, InetGetErrorStringA(LN_ERROR_OPERATION_TIMEOUT, text, -5));
    EXPECT_EQ('x', text[0]);
}

TEST(Errors, CodeZeroMeansTheLastError)
{
    char text[256];
    InetSetLastError(0);
    memset(text, 'x', sizeof(text));
    EXPECT_EQ(0, InetGetErrorStringA(0, text, sizeof(text)));
    EXPECT_STREQ("", text);
    InetSetLastError(LN_ERROR_CONNECTION_REFUSED);
    EXPECT_GT(InetGetErrorStringA(0, text, sizeof(text)), 0);
    EXPECT_STREQ("The connection has been refused by the remote host", text);
}

TEST(Errors, UnknownCodesAndUnmappedNumbersHaveNoLibraryText)
{
    char text[256];
    InetSetLastError(LN_ERROR_INVALID_HANDLE);
    // The code has the form of a library error but no entry in the table. The failed lookup shows
    // only in the return value and the empty text.
    EXPECT_EQ(0, InetGetErrorStringA(0x80041234, text, sizeof(text)));
    EXPECT_STREQ("", text);
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError()) << "no error is recorded";
    // 10060 is not mapped: it is looked up as a system message, which Wine does not have.
    int length = InetGetErrorStringA(10060, text, sizeof(text));
    EXPECT_NE(std::string("The specified operation has timed out"), text);
    // Whether a system text exists depends on the platform, so only the agreement of length and
    // buffer is checked.
    EXPECT_EQ(static_cast<int>(strlen(text)), length);
    // A system message is found after the library's own table.
    EXPECT_GT(InetGetErrorStringA(ERROR_ACCESS_DENIED, text, sizeof(text)), 0);
}

TEST(Errors, WideTextsMatchTheAnsiOnes)
{
    WCHAR wide[256];
    EXPECT_EQ(37, InetGetErrorStringW(LN_ERROR_OPERATION_TIMEOUT, wide, 256));
    EXPECT_STREQ(L"The specified operation has timed out", wide);
    EXPECT_EQ(37, InetGetErrorStringW(LN_ERROR_OPERATION_TIMEOUT, nullptr, 0));
    WCHAR small[8] = L"xxxxxxx";
    EXPECT_EQ(0, InetGetErrorStringW(LN_ERROR_OPERATION_TIMEOUT, small, 8));
    EXPECT_STREQ(L"", small);
    // The size is only an upper limit. The buffer really holds 256 characters, so the call may
    // touch no more than the 38 it needs, whatever size is claimed.
    EXPECT_EQ(37, InetGetErrorStringW(LN_ERROR_OPERATION_TIMEOUT, wide, 100000000));
}

} // namespace
