/*
 * identity_text.cpp - the pure text steps of the identity queries.
 */
#include "connect/identity_text.h"

/* Writes the decimal digits of the byte value at lpszText; returns the count written. */
static int PutDecimal(unsigned value, char *lpszText)
{
    // Three places suffice because callers pass single byte values, at most 255.
    char digits[3];
    int n = 0;
    // Testing after the first pass makes zero come out as "0" rather than as no digits.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && n < 3);
    // The digits were gathered lowest first, so 205 is held as 5, 0, 2 and is turned round here.
    // No terminator is written; the caller adds it.
    for (int i = 0; i < n; i++)
        lpszText[i] = digits[n - 1 - i];
    return n;
}

int FormatAddressString(unsigned long dwAddressNet, unsigned short nPort, char *lpszText)
{
    /* Network order is the order of the bytes in memory. */
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&dwAddressNet);
    // The shift binds tighter than the mask: port 8080 gives 31 and 144, since 31 * 256 + 144 =
    // 8080.
    const unsigned parts[6] = {bytes[0],     bytes[1], bytes[2], bytes[3], nPort >> 8u & 0xFFu,
                               nPort & 0xFFu};
    int length = 0;
    for (int i = 0; i < 6; i++) {
        if (i)
            lpszText[length++] = ',';
        length += PutDecimal(parts[i], lpszText + length);
    }
    lpszText[length] = 0;
    return length;
}

int FormatPhysicalAddress(const unsigned char *lpBytes, char *lpszText)
{
    static const char kHex[] = "0123456789ABCDEF";
    int length = 0;
    for (int i = 0; i < 6; i++) {
        if (i)
            lpszText[length++] = ':';
        // High half first, and both halves even when zero, so byte 0x0A gives "0A" and the length
        // is the same for every address.
        lpszText[length++] = kHex[lpBytes[i] >> 4];
        lpszText[length++] = kHex[lpBytes[i] & 0xF];
    }
    lpszText[length] = 0;
    return length;
}

/* Kept a loop: the library has no C run-time strlen for the compiler to call. */
__attribute__((optimize("no-tree-loop-distribute-patterns"))) static int
TextLength(const char *lpszText)
{
    int n = 0;
    while (lpszText[n])
        n++;
    return n;
}

AliasListResult CopyAliasList(const char *lpszName, char *const *lpAliases, char *lpBuffer,
                              int cbBuffer, int *lpcbNeeded)
{
    /* Measured in full first, so that the caller learns the size even from a failure. */
    int used = TextLength(lpszName) + 1;
    // A null list counts as an empty one, here and in the copying loop below.
    for (char *const *alias = lpAliases; alias && *alias; alias++)
        used += TextLength(*alias) + 1;
    *lpcbNeeded = used + 1;
    if (!lpBuffer)
        return ALIAS_LIST_OK;

    int at = TextLength(lpszName) + 1;
    // The name must leave at least one byte over. For "ab" with alias "c", 6 bytes are needed: a
    // buffer of 3 or 4 gives ALIAS_LIST_NO_ROOM, 5 gives ALIAS_LIST_NO_FINAL_ROOM.
    if (at >= cbBuffer)
        return ALIAS_LIST_NO_ROOM;
    for (int i = 0; i < at; i++)
        lpBuffer[i] = lpszName[i];
    for (char *const *alias = lpAliases; alias && *alias; alias++) {
        int size = TextLength(*alias) + 1;
        // A refusal here leaves the names copied so far in the buffer, without the final
        // terminator.
        if (at >= cbBuffer || size > cbBuffer - at)
            return ALIAS_LIST_NO_ROOM;
        for (int i = 0; i < size; i++)
            lpBuffer[at + i] = (*alias)[i];
        at += size;
    }
    if (at >= cbBuffer)
        return ALIAS_LIST_NO_FINAL_ROOM;
    lpBuffer[at] = 0;
    return ALIAS_LIST_OK;
}

bool DecimalPortText(const char *lpszText, unsigned long *lpnValue)
{
    if (!lpszText || !*lpszText)
        return false;
    unsigned long value = 0;
    for (const char *p = lpszText; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        // Holding the value each round keeps the next step at 655369 or less, so text of any
        // length cannot overflow. The scan still goes on, so a later non-digit is refused and
        // *lpnValue stays untouched.
        if (value > 65536)
            value = 65536;
    }
    *lpnValue = value;
    return true;
}

bool AdapterQualifies(const unsigned char *lpAddress, unsigned char nAdapterType,
                      unsigned short nMaxDatagram, unsigned short nMaxSessionPacket)
{
    bool anyByte = false;
    for (int i = 0; i < 6; i++)
        anyByte = anyByte || lpAddress[i] != 0;
    return anyByte && (nAdapterType == 0xFF || nAdapterType == 0xFE) && nMaxDatagram == 512 &&
           nMaxSessionPacket == 0xFFFF;
}
