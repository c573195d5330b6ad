// The pure text steps of the identity queries: the port-command address string, the
// hardware address, the alias list in a caller's buffer, port texts, the adapter choice.
#include "connect/identity_text.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// Writes the parts through a byte pointer in the order they travel, so the result does not depend
// on the byte order of the machine. value starts at 0, which also clears any bytes beyond the
// first four.
unsigned long NetOrder(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    unsigned long value = 0;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(&value);
    bytes[0] = a, bytes[1] = b, bytes[2] = c, bytes[3] = d;
    return value;
}

TEST(IdentityText, AddressStringsGiveTheBytesInNetworkOrderThenThePort)
{
    const struct {
        unsigned long address;
        // In host order, unlike the address. The text gives its high byte first: 1025 is 4 * 256 +
        // 1, so the string ends in "4,1".
        unsigned short port;
        const char *text;
    } cases[] = {
        {NetOrder(192, 168, 1, 5), 1025, "192,168,1,5,4,1"},
        {NetOrder(127, 0, 0, 1), 21, "127,0,0,1,0,21"},
        {0, 0, "0,0,0,0,0,0"},
        {NetOrder(255, 255, 255, 255), 65535, "255,255,255,255,255,255"},
        {NetOrder(10, 0, 0, 100), 256, "10,0,0,100,1,0"},
    };
    for (const auto &c : cases) {
        char text[ADDRESS_STRING_MAX + 1];
        EXPECT_EQ(static_cast<int>(strlen(c.text)), FormatAddressString(c.address, c.port, text));
        EXPECT_STREQ(c.text, text);
    }
}

TEST(IdentityText, PhysicalAddressesAreUpperCaseHexPairs)
{
    const unsigned char bytes[][6] = {{0x02, 0xfc, 0, 0, 0, 1},
                                      {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa}};
    const char *texts[] = {"02:FC:00:00:00:01", "FF:EE:DD:CC:BB:AA"};
    for (int i = 0; i < 2; i++) {
        char text[PHYSICAL_ADDRESS_MAX + 1];
        // The result is the length without the NUL, six pairs and five colons, which is 17; hence
        // the + 1 in the array.
        EXPECT_EQ(PHYSICAL_ADDRESS_MAX, FormatPhysicalAddress(bytes[i], text));
        EXPECT_STREQ(texts[i], text);
    }
}

TEST(IdentityText, AliasListsFitTheirMeasureAndFailByWhatLacksRoom)
{
    char a1[] = "a1", a22[] = "a22";
    char *withAliases[] = {a1, a22, nullptr};
    char *noAliases[] = {nullptr};
    // The length must be given, or the string would stop at the first NUL. It is also the measure:
    // 6 for alpha, 3 for a1 and 4 for a22, with their NULs, and 1 for the final NUL make 14.
    const std::string full("alpha\0a1\0a22\0\0", 14);
    struct Case {
        char *const *aliases;
        int cbBuffer;
        AliasListResult result;
    } cases[] = {
        {withAliases, 14, ALIAS_LIST_OK},
        {withAliases, 100, ALIAS_LIST_OK},
        {withAliases, 13, ALIAS_LIST_NO_FINAL_ROOM}, // only the final NUL lacks room
        {withAliases, 12, ALIAS_LIST_NO_ROOM},
        {withAliases, 6, ALIAS_LIST_NO_ROOM},
        {withAliases, 0, ALIAS_LIST_NO_ROOM},
        {noAliases, 7, ALIAS_LIST_OK},
        {noAliases, 6, ALIAS_LIST_NO_ROOM}, // the name's own check fails first
        {nullptr, 7, ALIAS_LIST_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.cbBuffer << (c.aliases == withAliases ? " aliases" : ""));
        char buffer[128];
        memset(buffer, 'x', sizeof(buffer));
        int needed = 0;
        EXPECT_EQ(c.result, CopyAliasList("alpha", c.aliases, buffer, c.cbBuffer, &needed));
        const std::string expected = c.aliases == withAliases ? full : std::string("alpha\0\0", 7);
        // The full size is reported even when the copy fails, so a caller can learn from a refusal
        // how much to provide.
        EXPECT_EQ(static_cast<int>(expected.size()), needed);
        if (c.result == ALIAS_LIST_OK)
            EXPECT_EQ(expected, std::string(buffer, needed));
        EXPECT_EQ('x', buffer[c.cbBuffer > 0 ? c.cbBuffer : 0]) << "nothing beyond the buffer";
    }
    int needed = 0;
    // A null buffer of size 0 asks for the measure alone and succeeds, whereas a real buffer of
    // size 0 gives ALIAS_LIST_NO_ROOM.
    EXPECT_EQ(ALIAS_LIST_OK, CopyAliasList("alpha", withAliases, nullptr, 0, &needed));
    EXPECT_EQ(14, needed);
}

TEST(IdentityText, PortTextsAreAllDigits)
{
    const struct {
        const char *text;
        bool digits;
        // Values beyond the port range come back as 65536, so 123456789012 cannot wrap round to a
        // number that looks like a port. Leading zeros do not mean octal.
        unsigned long value;
    } cases[] = {{"80", true, 80},       {"0", true, 0},     {"65535", true, 65535},
                 {"65536", true, 65536}, {"0080", true, 80}, {"123456789012", true, 65536},
                 {"8o", false, 0},       {"-1", false, 0},   {" 80", false, 0},
                 {"", false, 0},         {nullptr, false, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        unsigned long value = 7;
        EXPECT_EQ(c.digits, DecimalPortText(c.text, &value));
        if (c.digits)
            EXPECT_EQ(c.value, value);
    }
}

TEST(IdentityText, AdaptersQualifyByAddressTypeAndSizes)
{
    const unsigned char address[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    const unsigned char zero[6] = {};
    // The rows that fail each differ from the first in one field, so the checks are tried one at a
    // time. An address may begin with a zero byte; it is the one of six zeros that is refused.
    const struct {
        const unsigned char *address;
        unsigned char type;
        unsigned short datagram, session;
        bool qualifies;
    } cases[] = {
        {address, 0xFF, 512, 0xFFFF, true},  {address, 0xFE, 512, 0xFFFF, true},
        {zero, 0xFF, 512, 0xFFFF, false},    {address, 0xFD, 512, 0xFFFF, false},
        {address, 0xFF, 0, 0xFFFF, false},   {address, 0xFF, 1500, 0xFFFF, false},
        {address, 0xFF, 512, 0x1000, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.qualifies, AdapterQualifies(c.address, c.type, c.datagram, c.session));
}

} // namespace
