// The dotted address grammar of SockInetAddr.
#include "core/internal.h"
#include <gtest/gtest.h>

namespace {

// One row of the grammar table: a text and the value the parser must give for it, INADDR_NONE
// where the text is to be refused.
struct AddressCase {
    const char *text;
    unsigned int address; // network order, as it lies in memory
};

// The first part lands in the lowest byte, so on a little-endian machine the parts lie in memory
// as they are written: Bytes(192, 168, 1, 2) is 0x0201A8C0.
DWORD Bytes(BYTE a, BYTE b, BYTE c, BYTE d)
{
    // The cast matters for d of 128 and up, which as a promoted int would be shifted into the sign
    // bit.
    return a | b << 8 | c << 16 | static_cast<DWORD>(d) << 24;
}

TEST(AddressText, SockInetAddrGrammar)
{
    // The last part fills all the bytes that are left: in "1.2.65535" 65535 is 0xFFFF and gives
    // 255.255, while 65536 needs a third byte and is refused. A leading zero does not mean octal,
    // so "010" is 10.
    const AddressCase cases[] = {
        {"192.168.1.2", Bytes(192, 168, 1, 2)},
        {"10.1", Bytes(10, 0, 0, 1)},
        {"0x7f.1", Bytes(127, 0, 0, 1)},
        {"127:0:0:1", Bytes(127, 0, 0, 1)},
        {"010.1.1.1", Bytes(10, 1, 1, 1)},
        {"1.2.3.4 trailing text", Bytes(1, 2, 3, 4)},
        {"1.2.3.4\r\n", Bytes(1, 2, 3, 4)},
        {"1.2.3.4\tx", Bytes(1, 2, 3, 4)},
        {"", 0},
        {" 1.2.3.4", 0},
        {"1..2", Bytes(1, 0, 0, 2)},
        {"1.2.65535", Bytes(1, 2, 255, 255)},
        {"1.16777215", Bytes(1, 255, 255, 255)},
        {"4294967295", 0xFFFFFFFF},
        {"0xFFffFFff", 0xFFFFFFFF},
        {"255.255.255.255", 0xFFFFFFFF},
        {"0x", 0},
        {"256.1.1.1", INADDR_NONE},
        {"1.2.3.4.5", INADDR_NONE},
        {"1.2.3.256", INADDR_NONE},
        {"1.2.3.4x", INADDR_NONE},
        {"1.2.65536", INADDR_NONE},
        {"1.16777216", INADDR_NONE},
        {"1.2.3.-4", INADDR_NONE},
        {"0x1g", INADDR_NONE},
        {"localhost", INADDR_NONE},
        {"1,2", INADDR_NONE},
        // Numbers beyond 32 bits, a part or the whole, are refused rather than wrapped.
        {"12345678901", INADDR_NONE},
        {"4294967296", INADDR_NONE},
        {"4294967297.2.3.4", INADDR_NONE},
        {"1.2.3.4294967300", INADDR_NONE},
        {"0x100000000", INADDR_NONE},
        {"0x1.0x100000002", INADDR_NONE},
        {"00000000000000000001.2.3.4", Bytes(1, 2, 3, 4)},
        {"0x00000000000ff.1", Bytes(255, 0, 0, 1)},
    };
    for (const AddressCase &c : cases)
        EXPECT_EQ(c.address, SockInetAddr(c.text)) << '"' << c.text << '"';
    EXPECT_EQ(INADDR_NONE, SockInetAddr(nullptr));
}

TEST(AddressText, ByteOrderPrimitivesWorkWithoutAProvider)
{
    EXPECT_EQ(0x3412, SockHtons(0x1234));
    EXPECT_EQ(0x3412, SockNtohs(0x1234));
    EXPECT_EQ(0x78563412u, SockHtonl(0x12345678));
}

TEST(AddressText, FdIsSetLooksAtTheCountedEntriesOnly)
{
    // 11 lies in the array but past fd_count, so a search that ignored the count would find it.
    fd_set set = {};
    set.fd_count = 2;
    set.fd_array[0] = 5;
    set.fd_array[1] = 9;
    set.fd_array[2] = 11;
    EXPECT_EQ(1, SockFdIsSet(5, &set));
    EXPECT_EQ(1, SockFdIsSet(9, &set));
    EXPECT_EQ(0, SockFdIsSet(11, &set));
}

} // namespace
