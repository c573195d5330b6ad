// Address text and name resolution: dotted text to addresses and back, and names to
// addresses and back through the thread's host file (a real file) before the provider.
#include "library_fixture.h"
#include "transfer_support.h"
#include <string.h>
#include <string>

namespace {

// Packs the four parts with the first in the lowest byte, so on a little-endian machine the bytes
// lie in memory in network order: Address(10, 1, 2, 3) is 0x0302010A. The last part is cast before
// its shift because a value of 128 or more, moved up by 24 bits, would not fit a signed int.
DWORD Address(BYTE a, BYTE b, BYTE c, BYTE d)
{
    return a | b << 8 | c << 16 | static_cast<DWORD>(d) << 24;
}

// Widens unit by unit without a code page, which is right for the ASCII text used here. The text
// must not be null, since strlen reads it; null arguments are therefore tested by direct calls.
std::wstring Wide(const char *text)
{
    return std::wstring(text, text + strlen(text));
}

TEST(AddressTextApi, ReadsTheDottedFormsAndRefusesTheRest)
{
    struct Case {
        const char *text;
        DWORD address; // INET_ADDRESS_NONE: refused with LN_ERROR_INVALID_HOSTADDRESS
    } cases[] = {
        {"10.1.2.3", Address(10, 1, 2, 3)},
        {"0x0A.1.2.3", Address(10, 1, 2, 3)},
        {"010.1.2.3", Address(10, 1, 2, 3)},
        {"10:1:2:3", Address(10, 1, 2, 3)},
        {"10.258", Address(10, 0, 1, 2)},
        {"167772161", Address(10, 0, 0, 1)},
        {"1.2.3.4 and a word", Address(1, 2, 3, 4)},
        {"0.0.0.0", 0},
        {"256.1.2.3", INET_ADDRESS_NONE},
        {"1.2.3.4.5", INET_ADDRESS_NONE},
        {"1.2.3.4;", INET_ADDRESS_NONE},
        {"255.255.255.255", INET_ADDRESS_NONE},
        {"12345678901", INET_ADDRESS_NONE},
        {"4294967297.2.3.4", INET_ADDRESS_NONE},
        {"localhost", INET_ADDRESS_NONE},
        {"", INET_ADDRESS_NONE},
    };
    for (const Case &c : cases) {
        // Presets an error that this function is not expected to record. The check below can then
        // tell a success, which leaves the last error alone, from a refusal, which replaces it.
        InetSetLastError(LN_ERROR_INVALID_HANDLE);
        EXPECT_EQ(c.address, InetGetAddressA(c.text)) << '"' << c.text << '"';
        DWORD expectedError =
            c.address == INET_ADDRESS_NONE ? LN_ERROR_INVALID_HOSTADDRESS : LN_ERROR_INVALID_HANDLE;
        EXPECT_EQ(expectedError, InetGetLastError()) << c.text;
        EXPECT_EQ(c.address, InetGetAddressW(Wide(c.text).c_str())) << c.text;
    }
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetAddressA(nullptr));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTADDRESS, InetGetLastError());
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetAddressW(nullptr));
    // 3000 digits go through the wide form, so neither the conversion nor the number reading may
    // rely on the text being short.
    std::wstring longText(3000, L'1');
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetAddressW(longText.c_str()));
}

TEST(AddressTextApi, FormatsIntoBuffersOfAnySize)
{
    char text[32];
    EXPECT_EQ(8, InetFormatAddressA(InetGetAddressA("10.1.2.3"), text, sizeof(text)));
    EXPECT_STREQ("10.1.2.3", text);
    // The count includes the terminator and the result does not: 5 units hold "192." and its NUL,
    // and the result is 4. The row with 0x7FFFFFFF claims far more room than the 32 units really
    // there, so it passes only if nothing beyond the text is written.
    struct Case {
        DWORD address;
        int cch, result;
        const char *text;
    } cases[] = {
        {Address(192, 168, 100, 200), 5, 4, "192."},
        {Address(192, 168, 100, 200), 16, 15, "192.168.100.200"},
        {Address(192, 168, 100, 200), 0x7FFFFFFF, 15, "192.168.100.200"},
        {Address(192, 168, 100, 200), 2, 1, "1"},
        {0, 32, 7, "0.0.0.0"},
    };
    for (const Case &c : cases) {
        char a[32];
        // With the array filled with 'x', the unit after the terminator shows whether too much was
        // stored. For the result 4 the NUL is at index 4 and index 5 must still be 'x'.
        memset(a, 'x', sizeof(a));
        EXPECT_EQ(c.result, InetFormatAddressA(c.address, a, c.cch)) << c.text;
        EXPECT_STREQ(c.text, a);
        EXPECT_EQ('x', a[c.result + 1]);
        wchar_t w[32];
        wmemset(w, L'x', 32);
        EXPECT_EQ(c.result, InetFormatAddressW(c.address, w, c.cch)) << c.text;
        EXPECT_EQ(Wide(c.text), w);
        EXPECT_EQ(L'x', w[c.result + 1]);
    }
    // No buffer, or no room even for the terminator: nothing stored, nothing recorded.
    char a[4] = "abc";
    wchar_t w[4] = L"abc";
    // This preset error has to survive all the calls down to the last check of the test, including
    // the one with room for the terminator alone.
    InetSetLastError(LN_ERROR_INVALID_HANDLE);
    EXPECT_EQ(0, InetFormatAddressA(Address(1, 2, 3, 4), a, 0));
    EXPECT_EQ(0, InetFormatAddressA(Address(1, 2, 3, 4), nullptr, 16));
    EXPECT_EQ(0, InetFormatAddressW(Address(1, 2, 3, 4), w, 0));
    EXPECT_EQ(0, InetFormatAddressW(Address(1, 2, 3, 4), w, -1));
    EXPECT_EQ(0, InetFormatAddressW(Address(1, 2, 3, 4), nullptr, 16));
    EXPECT_STREQ("abc", a);
    EXPECT_STREQ(L"abc", w);
    // One unit holds only the terminator, which the W form stores as the A form does.
    EXPECT_EQ(0, InetFormatAddressW(Address(1, 2, 3, 4), w, 1));
    EXPECT_STREQ(L"", w);
    EXPECT_EQ(LN_ERROR_INVALID_HANDLE, InetGetLastError());
}

// A plain TEST without the fixture, so nothing here starts the library. The arguments are
// otherwise good, which leaves the missing start as the reason for each failure.
TEST(HostNamesUninitialised, NeedTheLibraryStarted)
{
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA("localhost"));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, InetGetLastError());
    char name[64];
    EXPECT_EQ(INET_ERROR, InetGetHostNameA(INET_ADDRESS_LOOPBACK, name, sizeof(name)));
    EXPECT_EQ(LN_ERROR_NETWORK_NOT_INITIALIZED, InetGetLastError());
    wchar_t wide[64];
    EXPECT_EQ(INET_ERROR, InetGetHostNameW(INET_ADDRESS_LOOPBACK, wide, 64));
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressW(L"localhost"));
}

// Gives each test its own host file on disk. The setting belongs to the thread, and the tests run
// one after another on the same thread, so it has to be undone after each of them.
struct HostNames : LibraryTest {
    ScratchFile file{"host-names"};
    // Loads the lines as the thread's host file; the number of entries loaded.
    int Load(const std::string &lines)
    {
        // A failed write gives -2, which equals none of the counts the tests expect, so the
        // ASSERT_EQ around Load stops the test before it checks names against a file that is not
        // there.
        return file.Write(lines) ? InetSetHostFileA(file.path.c_str()) : -2;
    }
    void TearDown() override
    {
        // Drops the host file before the base class tears down; otherwise the next test on this
        // thread could still get answers from it.
        InetSetHostFileA(nullptr);
        LibraryTest::TearDown();
    }
};

// Returns the name as a string, or "<error>", which cannot be mistaken for a host name. The cch
// argument is passed on as given so that callers can ask for a cut name; it must not exceed the
// 512 units of the local buffer.
std::string NameOf(DWORD address, int cch = 256)
{
    char name[512];
    int length = InetGetHostNameA(address, name, cch);
    return length == INET_ERROR ? "<error>" : std::string(name, length);
}

TEST_F(HostNames, RefuseMissingNamesBuffersAndAddresses)
{
    // The buffers are static so that the lambdas can use them without a capture; a lambda with a
    // capture would not convert to the plain function pointer in Case.
    static char name[64];
    static wchar_t wide[64];
    struct Case {
        const char *what;
        DWORD (*call)();
        DWORD error; // the result is INET_ADDRESS_NONE or INET_ERROR, the same bits
    } cases[] = {
        {"null name", [] { return InetGetHostAddressA(nullptr); }, LN_ERROR_INVALID_HOSTNAME},
        {"empty name", [] { return InetGetHostAddressA(""); }, LN_ERROR_INVALID_HOSTNAME},
        {"empty wide name", [] { return InetGetHostAddressW(L""); }, LN_ERROR_INVALID_HOSTNAME},
        {"null buffer",
         [] { return static_cast<DWORD>(InetGetHostNameA(INET_ADDRESS_LOOPBACK, nullptr, 64)); },
         LN_ERROR_INVALID_PARAMETER},
        {"no room",
         [] { return static_cast<DWORD>(InetGetHostNameA(INET_ADDRESS_LOOPBACK, name, 0)); },
         LN_ERROR_INVALID_PARAMETER},
        {"null wide buffer",
         [] { return static_cast<DWORD>(InetGetHostNameW(INET_ADDRESS_LOOPBACK, nullptr, 64)); },
         LN_ERROR_INVALID_PARAMETER},
        {"no wide room",
         [] { return static_cast<DWORD>(InetGetHostNameW(INET_ADDRESS_LOOPBACK, wide, -3)); },
         LN_ERROR_INVALID_PARAMETER},
        {"address 0", [] { return static_cast<DWORD>(InetGetHostNameA(0, name, 64)); },
         LN_ERROR_INVALID_ADDRESS},
        {"address none",
         [] { return static_cast<DWORD>(InetGetHostNameA(INET_ADDRESS_NONE, name, 64)); },
         LN_ERROR_INVALID_ADDRESS},
        {"wide address 0", [] { return static_cast<DWORD>(InetGetHostNameW(0, wide, 64)); },
         LN_ERROR_INVALID_ADDRESS},
    };
    for (const Case &c : cases) {
        // Clearing the error before each call keeps a row from passing on the code that the row
        // before it left behind.
        InetSetLastError(0);
        EXPECT_EQ(INET_ADDRESS_NONE, c.call()) << c.what;
        EXPECT_EQ(c.error, InetGetLastError()) << c.what;
    }
}

TEST_F(HostNames, HostFileAnswersBeforeTheProvider)
{
    // Load counts lines, not names: three names on two lines give 2. The lookups then show that a
    // name is matched whatever its case, that a second name on a line leads to the same address,
    // and that an address gives back the first name of its line.
    ASSERT_EQ(2, Load("10.0.0.5 alpha beta\n10.0.0.6 gamma.corvnet.invalid\n"));
    EXPECT_EQ(Address(10, 0, 0, 5), InetGetHostAddressA("BETA"));
    EXPECT_EQ(Address(10, 0, 0, 5), InetGetHostAddressA("alpha"));
    EXPECT_EQ("alpha", NameOf(Address(10, 0, 0, 5)));
    EXPECT_EQ("gamma.corvnet.invalid", NameOf(Address(10, 0, 0, 6)));
    EXPECT_EQ("gamm", NameOf(Address(10, 0, 0, 6), 5)) << "cut to the buffer";
    EXPECT_EQ(Address(10, 0, 0, 5), InetGetHostAddressW(L"Beta"));
    wchar_t wide[64];
    wmemset(wide, L'x', 64);
    EXPECT_EQ(5, InetGetHostNameW(Address(10, 0, 0, 5), wide, 64));
    EXPECT_STREQ(L"alpha", wide);
    EXPECT_EQ(3, InetGetHostNameW(Address(10, 0, 0, 5), wide, 4));
    EXPECT_STREQ(L"alp", wide);
    // Any count is taken as the caller's word: nothing of that size is made.
    EXPECT_EQ(5, InetGetHostNameW(Address(10, 0, 0, 5), wide, 0x7FFFFFFF));
    EXPECT_STREQ(L"alpha", wide);
    // The buffer really has 8 units while the count claims 0x7FFFFFFF. "alpha" and its NUL take 6,
    // so the call stays inside the buffer only if it writes no more than the name.
    char name[8];
    EXPECT_EQ(5, InetGetHostNameA(Address(10, 0, 0, 5), name, 0x7FFFFFFF));
}

TEST_F(HostNames, FirstMatchingLineWins)
{
    ASSERT_EQ(3, Load("10.0.0.5 alpha\n10.0.0.6 alpha first6\n10.0.0.6 second6\n"));
    EXPECT_EQ(Address(10, 0, 0, 5), InetGetHostAddressA("alpha"));
    EXPECT_EQ("alpha", NameOf(Address(10, 0, 0, 6)));
    EXPECT_EQ(Address(10, 0, 0, 6), InetGetHostAddressA("second6"));
}

TEST_F(HostNames, ZeroAddressLinesNeverMatchAndTheirNamesGoToTheProvider)
{
    // All three lines count as loaded, even the one whose address cannot be read and the one
    // without names. Loading therefore says nothing about whether a line can ever match.
    ASSERT_EQ(3, Load("0.0.0.0 localhost zero.corvnet.invalid\nnot-an-address x\n"
                      "10.0.0.5\n"));
    EXPECT_EQ(INET_ADDRESS_LOOPBACK, InetGetHostAddressA("localhost"));
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA("zero.corvnet.invalid"));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTNAME, InetGetLastError());
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA("x"));
}

TEST_F(HostNames, DottedTextIsAnAddressEvenWhenTheFileNamesIt)
{
    ASSERT_EQ(1, Load("10.0.0.5 1.2.3.4 alpha\n"));
    EXPECT_EQ(Address(1, 2, 3, 4), InetGetHostAddressA("1.2.3.4"));
    EXPECT_EQ(0u, InetGetHostAddressA("0.0.0.0")) << "returned as it is, unchecked";
    EXPECT_EQ("1.2.3.4", NameOf(Address(10, 0, 0, 5)));
}

TEST_F(HostNames, WithoutAHostFileTheProviderAloneAnswers)
{
    EXPECT_EQ(INET_ADDRESS_LOOPBACK, InetGetHostAddressA("localhost"));
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressA("alpha.corvnet.invalid"));
    EXPECT_EQ(LN_ERROR_INVALID_HOSTNAME, InetGetLastError());
    // The name of the loopback address depends on the machine, so the test asks only that there is
    // one and then uses it as the expected value for the cut: a count of 4 leaves 3 characters.
    std::string name = NameOf(INET_ADDRESS_LOOPBACK);
    EXPECT_NE("<error>", name);
    EXPECT_FALSE(name.empty());
    // The provider's answer cut to a short buffer.
    EXPECT_EQ(name.substr(0, 3), NameOf(INET_ADDRESS_LOOPBACK, 4));
    // A long wide name is converted on the heap and simply not found.
    std::wstring longName(3000, L'n');
    EXPECT_EQ(INET_ADDRESS_NONE, InetGetHostAddressW(longName.c_str()));
}

TEST_F(HostNames, UnknownAddressFailsWithAnError)
{
    // The file is loaded but does not list the address asked for below, so the query has to go
    // through both the file and the provider before it fails.
    ASSERT_EQ(1, Load("10.0.0.5 alpha\n"));
    InetSetLastError(0);
    // Reserved for documentation: no resolver names it.
    EXPECT_EQ("<error>", NameOf(Address(192, 0, 2, 77)));
    // Only some error is required, not a certain one.
    EXPECT_NE(0u, InetGetLastError());
}

} // namespace
