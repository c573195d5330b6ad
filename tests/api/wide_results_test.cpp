// The W forms that copy a text result into the caller's buffer, against their A forms: for
// a buffer of one unit, of exactly the text's length and of the length + 1, the W form
// returns what the A form returns and leaves its buffer as the A form leaves its own: the
// same text in UTF-16, terminated within the count it was given (whatever was in the buffer
// before), or untouched where the A form stores nothing (a failing call).
#include "library_fixture.h"
#include "registry_domain.h"
#include "transfer_support.h"
#include <string.h>
#include <string>

namespace {

const char kHostName[] = "wide-results.example.test";
const DWORD kHostAddress = 10 | 9 << 8 | 8 << 16 | 7u << 24; // 10.9.8.7
const int kBufferUnits = 512;

// What one call of a form left: its result and its buffer.
struct Outcome {
    int result;
    std::string ansi;  // the A form's buffer up to its terminator
    std::wstring wide; // the W form's buffer up to its terminator
    bool terminated;   // a terminator within the count the call was given
    bool untouched;    // the buffer as it was before the call
};

struct Export {
    const char *name;
    int (*a)(char *buffer, int cch);
    int (*w)(wchar_t *buffer, int cch);
};

SOCKET g_listener = INVALID_SOCKET;

const Export kExports[] = {
    {"InetGetErrorString",
     [](char *b, int n) { return InetGetErrorStringA(LN_ERROR_OPERATION_TIMEOUT, b, n); },
     [](wchar_t *b, int n) { return InetGetErrorStringW(LN_ERROR_OPERATION_TIMEOUT, b, n); }},
    {"InetFormatAddress", [](char *b, int n) { return InetFormatAddressA(kHostAddress, b, n); },
     [](wchar_t *b, int n) { return InetFormatAddressW(kHostAddress, b, n); }},
    {"InetGetHostName", [](char *b, int n) { return InetGetHostNameA(kHostAddress, b, n); },
     [](wchar_t *b, int n) { return InetGetHostNameW(kHostAddress, b, n); }},
    {"InetGetDefaultHostFile", [](char *b, int n) { return InetGetDefaultHostFileA(b, n); },
     [](wchar_t *b, int n) { return InetGetDefaultHostFileW(b, n); }},
    {"InetGetHostFile", [](char *b, int n) { return InetGetHostFileA(b, n); },
     [](wchar_t *b, int n) { return InetGetHostFileW(b, n); }},
    {"InetGetLocalName", [](char *b, int n) { return InetGetLocalNameA(b, n); },
     [](wchar_t *b, int n) { return InetGetLocalNameW(b, n); }},
    {"InetGetServiceName",
     [](char *b, int n) { return static_cast<int>(InetGetServiceNameA(80, b, n)); },
     [](wchar_t *b, int n) { return static_cast<int>(InetGetServiceNameW(80, b, n)); }},
    // Under Wine no adapter qualifies: both forms fail and leave their buffers alone.
    {"InetGetPhysicalAddress",
     [](char *b, int n) { return static_cast<int>(InetGetPhysicalAddressA(b, n)); },
     [](wchar_t *b, int n) { return static_cast<int>(InetGetPhysicalAddressW(b, n)); }},
    {"InetGetLocalAddressString",
     [](char *b, int n) { return InetGetLocalAddressStringA(g_listener, b, n); },
     [](wchar_t *b, int n) { return InetGetLocalAddressStringW(g_listener, b, n); }},
};

Outcome CallA(const Export &e, int cch)
{
    char buffer[kBufferUnits];
    memset(buffer, 'x', sizeof(buffer));
    Outcome o = {e.a(buffer, cch), "", L"", false, false};
    o.terminated = memchr(buffer, 0, static_cast<size_t>(cch)) != nullptr;
    if (o.terminated)
        o.ansi = buffer;
    o.untouched = std::string(buffer, sizeof(buffer)) == std::string(sizeof(buffer), 'x');
    return o;
}

Outcome CallW(const Export &e, int cch)
{
    wchar_t buffer[kBufferUnits];
    wmemset(buffer, L'x', kBufferUnits);
    Outcome o = {e.w(buffer, cch), "", L"", false, false};
    o.terminated = wmemchr(buffer, 0, static_cast<size_t>(cch)) != nullptr;
    if (o.terminated)
        o.wide = buffer;
    o.untouched = std::wstring(buffer, kBufferUnits) == std::wstring(kBufferUnits, L'x');
    return o;
}

std::wstring Widened(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

struct WideResults : LibraryTest {
    ScratchFile hosts{"wide-results"};
    DomainMutex domain; // the local name's domain stays as it is between the A and W calls

    void SetUp() override
    {
        LibraryTest::SetUp();
        ASSERT_TRUE(hosts.Write(std::string("10.9.8.7 ") + kHostName + "\r\n"));
        ASSERT_EQ(1, InetSetHostFileA(hosts.path.c_str())) << std::hex << InetGetLastError();
        g_listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
        ASSERT_NE(INVALID_SOCKET, g_listener) << std::hex << InetGetLastError();
    }
    void TearDown() override
    {
        InetDisconnect(g_listener);
        g_listener = INVALID_SOCKET;
        InetSetHostFileA(nullptr);
        LibraryTest::TearDown();
    }
};

TEST_F(WideResults, EveryFormTerminatesAndMatchesItsAnsiForm)
{
    for (const Export &e : kExports) {
        Outcome whole = CallA(e, kBufferUnits);
        // A form that fails here (no adapter) is measured by the longest text it can give.
        int length =
            whole.terminated && !whole.ansi.empty() ? static_cast<int>(whole.ansi.size()) : 17;
        for (int cch : {1, length, length + 1}) {
            Outcome a = CallA(e, cch), w = CallW(e, cch);
            EXPECT_EQ(a.result, w.result) << e.name << ", " << cch << " units";
            EXPECT_EQ(a.terminated, w.terminated) << e.name << ", " << cch << " units";
            EXPECT_EQ(Widened(a.ansi), w.wide) << e.name << ", " << cch << " units";
            EXPECT_EQ(a.untouched, w.untouched) << e.name << ", " << cch << " units";
            // Every form here has a text to give but the adapter's.
            if (strcmp(e.name, "InetGetPhysicalAddress") != 0)
                EXPECT_TRUE(w.terminated) << e.name << ", " << cch << " units";
        }
    }
}

} // namespace
