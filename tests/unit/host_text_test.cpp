// The host file's clean-up, the entries built from its lines in a bounded area, and the
// dotted form of addresses: the plain functions under InetSetHostFile and the look-ups.
#include "hosts/host_text.h"
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// The address is defined by its bytes in memory, so the array is copied over the integer and no
// shifts are used. On a little-endian machine Bytes(10, 1, 2, 3) is 0x0302010A.
unsigned int Bytes(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    const unsigned char bytes[4] = {a, b, c, d};
    unsigned int address;
    memcpy(&address, bytes, 4);
    return address;
}

// The stored entries as one string, NULs and all, up to and including the final NUL.
std::string Stored(const char *data)
{
    const char *p = data;
    // Steps over one string and its NUL at a time until it meets an empty one, so the data must
    // end with an extra NUL or the walk runs on past it. p stops on that last NUL; an empty list
    // gives a string of one NUL.
    while (*p)
        p += strlen(p) + 1;
    return std::string(data, static_cast<size_t>(p - data) + 1);
}

std::string Entries(std::initializer_list<const char *> lines)
{
    std::string s;
    for (const char *line : lines)
        s.append(line).push_back('\0');
    s.push_back('\0');
    return s;
}

TEST(HostText, CleanUpKeepsWordsSeparatedBySingleSpaces)
{
    struct Case {
        std::string file;
        // Counts the lines kept, not those read: a file of comments and blank lines gives 0. A #
        // ends the line even in the middle of a word, and a CR is dropped without parting the
        // word, so "al\rpha" stays one name.
        unsigned lines;
        std::string stored;
    } cases[] = {
        {"127.0.0.1   localhost\n10.0.0.5 alpha beta #office\n", 2,
         Entries({"127.0.0.1 localhost", "10.0.0.5 alpha beta"})},
        {"127.0.0.1   localhost\r\n10.0.0.5 alpha beta #office\r\n", 2,
         Entries({"127.0.0.1 localhost", "10.0.0.5 alpha beta"})},
        {"10.0.0.5\talpha\t \tbeta\n", 1, Entries({"10.0.0.5 alpha beta"})},
        {"  \t 10.0.0.5 alpha   \n", 1, Entries({"10.0.0.5 alpha"})},
        {"10.0.0.5 alpha", 1, Entries({"10.0.0.5 alpha"})},
        {"1.2.3.4 a\n5.6.7.8 b", 2, Entries({"1.2.3.4 a", "5.6.7.8 b"})},
        {"# only a comment\n\n   \n\t# another\r\n", 0, Entries({})},
        {"", 0, Entries({})},
        {"10.0.0.5 al#pha beta\n", 1, Entries({"10.0.0.5 al"})},
        {"#10.0.0.5 alpha\n10.0.0.6 beta#\n", 1, Entries({"10.0.0.6 beta"})},
        {"10.0.0.5 al\rpha\r\r\n", 1, Entries({"10.0.0.5 alpha"})},
        {std::string("10.0.0.5\x80\xff\x01 alpha\0beta\n", 22), 1,
         Entries({"10.0.0.5 alpha beta"})},
        {"\r\n\r\n1.2.3.4 x\n\n\n", 1, Entries({"1.2.3.4 x"})},
    };
    for (const Case &c : cases) {
        std::vector<char> dest(c.file.size() + 2, 'Z');
        EXPECT_EQ(c.lines, CleanHostFileText(c.file.data(), c.file.size(), dest.data())) << c.file;
        EXPECT_EQ(c.stored, Stored(dest.data())) << c.file;
        // The same in place, in a buffer of the file's size plus 2.
        std::vector<char> inPlace(c.file.begin(), c.file.end());
        inPlace.resize(c.file.size() + 2, 'Z');
        EXPECT_EQ(c.lines, CleanHostFileText(inPlace.data(), c.file.size(), inPlace.data()));
        EXPECT_EQ(c.stored, Stored(inPlace.data())) << c.file;
    }
}

TEST(HostText, CleanUpNeverWritesPastTheSizePlusTwo)
{
    // The worst cases: a last line without LF, and single characters between white space.
    const std::string files[] = {"a", "a b c d e f", "x\ny\nz", " a\n b\n c", "1 2#\n3"};
    for (const std::string &file : files) {
        // The 16 extra bytes belong to the vector, so a write past the bound changes a G instead
        // of other memory. The file "a" fills its bound exactly: the letter and two NULs are 1 + 2
        // bytes.
        std::vector<char> dest(file.size() + 2 + 16, 'G');
        CleanHostFileText(file.data(), file.size(), dest.data());
        for (size_t i = file.size() + 2; i < dest.size(); i++)
            ASSERT_EQ('G', dest[i]) << file;
    }
}

TEST(HostText, FormatsAddressesIntoShortBuffers)
{
    struct Case {
        unsigned int address;
        int cch;
        int result;
        const char *text;
    } cases[] = {
        {Bytes(10, 1, 2, 3), 16, 8, "10.1.2.3"},
        {Bytes(192, 168, 100, 200), 16, 15, "192.168.100.200"},
        {Bytes(192, 168, 100, 200), 5, 4, "192."},
        {Bytes(192, 168, 100, 200), 15, 14, "192.168.100.20"},
        {Bytes(192, 168, 100, 200), 1, 0, ""},
        {0, 16, 7, "0.0.0.0"},
        {0xFFFFFFFF, 16, 15, "255.255.255.255"},
        {Bytes(9, 99, 100, 250), 64, 12, "9.99.100.250"},
    };
    for (const Case &c : cases) {
        char text[80];
        memset(text, 'x', sizeof(text));
        EXPECT_EQ(c.result, FormatDottedAddress(c.address, text, c.cch)) << c.text;
        EXPECT_STREQ(c.text, text);
        EXPECT_EQ('x', text[c.cch]) << "written past the buffer";
    }
    char untouched[4] = "abc";
    // With no capacity not even the NUL is written, so the old text stays. A result of 0 therefore
    // does not prove that the buffer holds an empty string.
    EXPECT_EQ(0, FormatDottedAddress(Bytes(1, 2, 3, 4), untouched, 0));
    EXPECT_EQ(0, FormatDottedAddress(Bytes(1, 2, 3, 4), untouched, -5));
    EXPECT_STREQ("abc", untouched);
    EXPECT_EQ(0, FormatDottedAddress(Bytes(1, 2, 3, 4), nullptr, 16));
}

TEST(HostText, ReadsDottedTextButNotTheBroadcastAddress)
{
    unsigned int address = 0;
    // With fewer than four parts the last one fills the remaining bytes: 258 is 1 * 256 + 2, so
    // 10.258 reads as 10.0.1.2. A single number is the whole address: 167772161 is 10 * 16777216 +
    // 1, or 10.0.0.1.
    EXPECT_EQ(1, ReadDottedAddress("10.258", &address));
    EXPECT_EQ(Bytes(10, 0, 1, 2), address);
    EXPECT_EQ(1, ReadDottedAddress("167772161", &address));
    EXPECT_EQ(Bytes(10, 0, 0, 1), address);
    for (const char *bad : {"255.255.255.255", "256.1.2.3", "1.2.3.4.5", "alpha", "1.2.3.4;"})
        EXPECT_EQ(0, ReadDottedAddress(bad, &address)) << bad;
    EXPECT_EQ(0, ReadDottedAddress(nullptr, &address));
}

// A 1024-byte area, pointer-aligned, with guard bytes after it.
struct GuardedArea {
    static constexpr size_t kSize = 1024, kGuard = 256;
    alignas(8) unsigned char bytes[kSize + kGuard];
    GuardedArea() { memset(bytes, 0xA5, sizeof(bytes)); }
    bool GuardIntact() const
    {
        for (size_t i = kSize; i < sizeof(bytes); i++)
            if (bytes[i] != 0xA5)
                return false;
        return true;
    }
    bool AreaUntouched() const
    {
        for (size_t i = 0; i < kSize; i++)
            if (bytes[i] != 0xA5)
                return false;
        return GuardIntact();
    }
    bool Inside(const void *p) const { return p >= bytes && p < bytes + kSize; }
};

TEST(HostText, EntryIsBuiltInsideTheArea)
{
    GuardedArea area;
    size_t used = 0;
    ASSERT_EQ(HOST_LINE_BUILT,
              BuildHostEntry("10.0.0.5 alpha beta gamma", area.bytes, GuardedArea::kSize, &used));
    const HostEntryLayout *entry = reinterpret_cast<const HostEntryLayout *>(area.bytes);
    EXPECT_STREQ("alpha", entry->h_name);
    // ASSERT, so that a pointer leading out of the area ends the test before it is followed.
    ASSERT_TRUE(area.Inside(entry->h_aliases));
    EXPECT_STREQ("beta", entry->h_aliases[0]);
    EXPECT_STREQ("gamma", entry->h_aliases[1]);
    EXPECT_EQ(nullptr, entry->h_aliases[2]);
    EXPECT_EQ(2, entry->h_addrtype);
    EXPECT_EQ(4, entry->h_length);
    ASSERT_TRUE(area.Inside(entry->h_addr_list));
    ASSERT_TRUE(area.Inside(entry->h_addr_list[0]));
    // Compared as four bytes, because the address has zero bytes in it and a string comparison
    // would stop at the second.
    EXPECT_EQ(0, memcmp(entry->h_addr_list[0], "\x0a\x00\x00\x05", 4));
    EXPECT_EQ(nullptr, entry->h_addr_list[1]);
    for (const char *p : {entry->h_name, entry->h_aliases[0], entry->h_aliases[1]})
        EXPECT_TRUE(area.Inside(p) && area.Inside(p + strlen(p)));
    EXPECT_GT(used, sizeof(HostEntryLayout));
    EXPECT_LE(used, GuardedArea::kSize);
    EXPECT_TRUE(area.GuardIntact());
}

TEST(HostText, LinesWithoutAUsableAddressOrNameAreSkipped)
{
    for (const char *line : {"0.0.0.0 alpha", "10.0.0.5", "10.0.0.5 ", "alpha 10.0.0.5",
                             "255.255.255.255 alpha", "10.0.0.5; alpha", " 10.0.0.5 alpha", ""}) {
        GuardedArea area;
        EXPECT_EQ(HOST_LINE_SKIPPED, BuildHostEntry(line, area.bytes, GuardedArea::kSize, nullptr))
            << '"' << line << '"';
        EXPECT_TRUE(area.AreaUntouched()) << line;
    }
}

std::string ManyNames(int count)
{
    std::string line = "10.0.0.9";
    for (int i = 0; i < count; i++)
        line += " n" + std::to_string(i);
    return line;
}

TEST(HostText, EntryTooLargeForTheAreaIsRefusedUntouched)
{
    // 1020 letters and their NUL would leave 3 of the 1024 bytes, too few for the structure. The
    // names of ManyNames(250) take 30 + 360 + 750 = 1140 bytes with their NULs, before any pointer
    // is counted.
    const std::string lines[] = {ManyNames(2000), "10.0.0.9 " + std::string(2000, 'h'),
                                 "10.0.0.9 " + std::string(1020, 'h'), ManyNames(250)};
    for (const std::string &line : lines) {
        GuardedArea area;
        size_t used = 1;
        EXPECT_EQ(HOST_LINE_TOO_LARGE,
                  BuildHostEntry(line.c_str(), area.bytes, GuardedArea::kSize, &used))
            << line.size();
        EXPECT_EQ(0u, used);
        EXPECT_TRUE(area.AreaUntouched()) << line.size();
    }
}

TEST(HostText, EntryThatJustFitsIsBuiltAndOneByteLessRefused)
{
    const std::string lines[] = {"10.0.0.9 " + std::string(300, 'h'), ManyNames(40),
                                 "10.0.0.9 a b c"};
    for (const std::string &line : lines) {
        GuardedArea measure;
        size_t used = 0;
        // The first build is there for its size. The areas have the same alignment, so the size
        // reported here holds for the others: a capacity of exactly `used` must do, and `used` - 1
        // must not.
        ASSERT_EQ(HOST_LINE_BUILT,
                  BuildHostEntry(line.c_str(), measure.bytes, GuardedArea::kSize, &used));
        GuardedArea exact;
        EXPECT_EQ(HOST_LINE_BUILT, BuildHostEntry(line.c_str(), exact.bytes, used, nullptr));
        for (size_t i = used; i < sizeof(exact.bytes); i++)
            ASSERT_EQ(0xA5, exact.bytes[i]) << "written past " << used;
        GuardedArea tooSmall;
        EXPECT_EQ(HOST_LINE_TOO_LARGE,
                  BuildHostEntry(line.c_str(), tooSmall.bytes, used - 1, nullptr));
        EXPECT_TRUE(tooSmall.AreaUntouched());
    }
    GuardedArea area;
    ASSERT_EQ(HOST_LINE_BUILT, BuildHostEntry(("10.0.0.9 " + std::string(300, 'h')).c_str(),
                                              area.bytes, GuardedArea::kSize, nullptr));
    EXPECT_EQ(std::string(300, 'h'), reinterpret_cast<HostEntryLayout *>(area.bytes)->h_name);
}

TEST(HostText, FindTakesTheFirstMatchingLineByNameOrAddress)
{
    const std::string data =
        Entries({"0.0.0.0 zero", "junk line", "10.0.0.9 wide", "10.0.0.5 alpha beta",
                 "10.0.0.6 alpha gamma", "10.0.0.6 delta", "10.0.0.7 zero"});
    std::string huge = ManyNames(2000) + " wide";
    std::string withHuge = huge + std::string(1, '\0') + data;
    struct Case {
        const std::string *data;
        const char *name;
        unsigned int address;
        const char *canonical; // nullptr: no match
    } cases[] = {
        {&data, "BETA", 0, "alpha"},
        {&data, "alpha", 0, "alpha"},
        {&data, "gamma", 0, "alpha"},
        {&data, "Delta", 0, "delta"},
        {&data, "zero", 0, "zero"},
        {&data, "junk", 0, nullptr},
        {&data, "line", 0, nullptr},
        {&data, "nobody", 0, nullptr},
        {&data, nullptr, Bytes(10, 0, 0, 6), "alpha"},
        {&data, nullptr, Bytes(10, 0, 0, 7), "zero"},
        {&data, nullptr, 0, nullptr},
        {&data, nullptr, Bytes(10, 0, 0, 8), nullptr},
        {&withHuge, "n5", 0, nullptr},
        {&withHuge, "wide", 0, "wide"},
        {&withHuge, nullptr, Bytes(10, 0, 0, 9), "wide"},
    };
    for (const Case &c : cases) {
        GuardedArea area;
        HostEntryLayout *entry = FindHostEntry(c.data->c_str(), c.name, c.address, nullptr,
                                               area.bytes, GuardedArea::kSize);
        const char *what = c.name ? c.name : "(address)";
        if (!c.canonical) {
            EXPECT_EQ(nullptr, entry) << what;
        } else {
            ASSERT_NE(nullptr, entry) << what;
            EXPECT_STREQ(c.canonical, entry->h_name) << what;
        }
        EXPECT_TRUE(area.GuardIntact()) << what;
    }
    EXPECT_EQ(nullptr, FindHostEntry(nullptr, "alpha", 0, nullptr, nullptr, 0));
}

int ExactCompare(const char *a, const char *b)
{
    return strcmp(a, b);
}

TEST(HostText, FindUsesTheComparisonItIsGiven)
{
    const std::string data = Entries({"10.0.0.5 Alpha"});
    GuardedArea area;
    EXPECT_EQ(nullptr, FindHostEntry(data.c_str(), "alpha", 0, ExactCompare, area.bytes,
                                     GuardedArea::kSize));
    EXPECT_NE(nullptr, FindHostEntry(data.c_str(), "Alpha", 0, ExactCompare, area.bytes,
                                     GuardedArea::kSize));
    EXPECT_EQ(0, CompareHostNamesAscii("MiXeD-1.Example", "mixed-1.example"));
    EXPECT_NE(0, CompareHostNamesAscii("alpha", "alphabet"));
    // The two bytes differ by 0x20, just as A and a do, so a fold that did not check the range of
    // the letters would make them equal.
    EXPECT_NE(0, CompareHostNamesAscii("\xc4", "\xe4")) << "only ASCII letters fold";
}

} // namespace
