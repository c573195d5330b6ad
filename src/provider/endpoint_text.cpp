/*
 * endpoint_text.cpp - IPv6 address text and endpoint text, read and written by the library
 * itself. No window, socket or system code and no C run-time: see endpoint_text.h.
 */
#include "provider/endpoint_text.h"

namespace {

/* The longest text written: eight full groups (39), "%" and a scope of 20 digits (a 64-bit
 * unsigned long in the native build), the brackets and ":65535". */
constexpr size_t kLongestText = 39 + 21 + 2 + 6;

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsDecimal(char c)
{
    return c >= '0' && c <= '9';
}

/* Reads [p, end) as a decimal number of 1 to maxDigits digits that is at most limit; any
 * other character, none at all, or too many digits refuse it. limit fits 32 bits. */
bool ParseDecimal(const char *p, const char *end, int maxDigits, unsigned int limit,
                  unsigned int *value)
{
    if (p == end || end - p > maxDigits)
        return false;
    unsigned int v = 0;
    for (; p < end; p++) {
        if (!IsDecimal(*p))
            return false;
        unsigned int d = static_cast<unsigned int>(*p - '0');
        /* Checked before it is added, so that a number past 32 bits never wraps round into
         * one that fits. */
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

/* Reads exactly [p, end) as four decimal parts 0-255 separated by dots. A part with a
 * leading zero is refused: other readers take "010" as octal, and the same text must not
 * name two addresses. */
bool ParseDottedQuad(const char *p, const char *end, unsigned char quad[4])
{
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (p == end || *p != '.')
                return false;
            p++;
        }
        const char *start = p;
        while (p < end && IsDecimal(*p) && p - start < 3)
            p++;
        unsigned int value;
        if (!ParseDecimal(start, p, 3, 255, &value) || (p - start > 1 && *start == '0'))
            return false;
        quad[part] = static_cast<unsigned char>(value);
    }
    return p == end;
}

/* Reads exactly [p, end) as the groups of an IPv6 address (no brackets, no zone) into
 * bytes, which is written only when the whole text is good. */
bool ParseGroups(const char *p, const char *end, unsigned char bytes[16])
{
    unsigned int words[8];
    int count = 0;
    int gap = -1; /* the group index where "::" stands, -1 without one */
    if (p == end)
        return false;
    if (*p == ':') {
        /* A leading colon is only allowed as the start of "::". */
        if (end - p < 2 || p[1] != ':')
            return false;
        gap = 0;
        p += 2;
    }
    /* Every round reads at least one character and stores a group, so it ends within both
     * the text and the eight groups. */
    while (p < end) {
        const char *start = p;
        unsigned int value = 0;
        for (int d; p < end && p - start < 4 && (d = HexValue(*p)) >= 0; p++)
            value = value * 16 + static_cast<unsigned int>(d);
        if (p == start)
            return false;
        if (p < end && *p == '.') {
            /* The last 32 bits as a dotted quad: it must end the text and leave room. */
            unsigned char quad[4];
            if (count > 6 || !ParseDottedQuad(start, end, quad))
                return false;
            words[count++] = static_cast<unsigned int>(quad[0] << 8 | quad[1]);
            words[count++] = static_cast<unsigned int>(quad[2] << 8 | quad[3]);
            break;
        }
        if (count == 8)
            return false;
        words[count++] = value;
        if (p == end)
            break;
        /* A fifth hex digit lands here too, and is refused. */
        if (*p != ':')
            return false;
        p++;
        if (p < end && *p == ':') {
            if (gap >= 0)
                return false;
            gap = count;
            p++;
        } else if (p == end) {
            return false; /* a trailing single colon */
        }
    }
    /* Without "::" all eight groups are written out; with it, it stands for at least one. */
    if (gap < 0 ? count != 8 : count > 7)
        return false;
    int zeros = 8 - count;
    for (int i = 0, w = 0; i < 8; i++) {
        unsigned int word = 0;
        if (gap < 0 || i < gap || i >= gap + zeros)
            word = words[w++];
        bytes[2 * i] = static_cast<unsigned char>(word >> 8);
        bytes[2 * i + 1] = static_cast<unsigned char>(word & 0xFF);
    }
    return true;
}

/* The text being written, in a buffer long enough for any of it; it is copied to the
 * caller's buffer only once it is known to fit there. */
struct TextOut {
    char text[kLongestText + 1];
    size_t length = 0;

    void Put(char c)
    {
        if (length < kLongestText)
            text[length++] = c;
    }
    void Put(const char *s)
    {
        for (; *s; s++)
            Put(*s);
    }
    void PutDecimal(unsigned long value)
    {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && n < 20);
        while (n > 0)
            Put(digits[--n]);
    }
    void PutHex(unsigned int value)
    {
        static const char kHex[] = "0123456789abcdef";
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned int d = (value >> shift) & 15;
            if (d != 0 || started || shift == 0) {
                Put(kHex[d]);
                started = true;
            }
        }
    }
    void PutDottedQuad(const unsigned char *quad)
    {
        for (int i = 0; i < 4; i++) {
            if (i > 0)
                Put('.');
            PutDecimal(quad[i]);
        }
    }
    void PutIpv6(const unsigned char bytes[16], unsigned long scope);
};

void TextOut::PutIpv6(const unsigned char bytes[16], unsigned long scope)
{
    if (IsV4MappedAddress(bytes)) {
        Put("::ffff:");
        PutDottedQuad(bytes + 12);
    } else {
        unsigned int words[8];
        for (int i = 0; i < 8; i++)
            words[i] = static_cast<unsigned int>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        /* The longest run of zero groups, the first of equal ones; a lone zero group stays
         * "0", since "::" for it would save nothing. */
        int bestStart = -1, bestLength = 1;
        for (int i = 0; i < 8;) {
            if (words[i] != 0) {
                i++;
                continue;
            }
            int j = i;
            while (j < 8 && words[j] == 0)
                j++;
            if (j - i > bestLength) {
                bestStart = i;
                bestLength = j - i;
            }
            i = j;
        }
        for (int i = 0; i < 8; i++) {
            if (i == bestStart) {
                Put("::");
                i += bestLength - 1;
                continue;
            }
            if (i > 0 && !(bestStart >= 0 && i == bestStart + bestLength))
                Put(':');
            PutHex(words[i]);
        }
    }
    if (scope != 0) {
        Put('%');
        PutDecimal(scope);
    }
}

/* Leaves out an empty string when it has room for one, and returns the 0 of a failure. */
size_t Refuse(char *out, size_t cchOut)
{
    if (out && cchOut >= 1)
        out[0] = 0;
    return 0;
}

/* Copies the text and its NUL to out when both fit, and returns its length. */
size_t CopyOut(const TextOut &written, char *out, size_t cchOut)
{
    if (!out || written.length + 1 > cchOut)
        return Refuse(out, cchOut);
    for (size_t i = 0; i < written.length; i++)
        out[i] = written.text[i];
    out[written.length] = 0;
    return written.length;
}

} // namespace

int ParseIpv6Text(const char *text, unsigned char bytes[16], unsigned long *scope)
{
    if (!text || !bytes || !scope)
        return 0;
    const char *p = text;
    const char *end = text;
    while (*end)
        end++;
    if (p < end && *p == '[') {
        if (end - p < 2 || end[-1] != ']')
            return 0;
        p++;
        end--;
    }
    const char *zone = p;
    while (zone < end && *zone != '%')
        zone++;
    unsigned int index = 0;
    if (zone < end && !ParseDecimal(zone + 1, end, 10, 0xFFFFFFFFU, &index))
        return 0;
    unsigned char parsed[16];
    if (!ParseGroups(p, zone, parsed))
        return 0;
    for (int i = 0; i < 16; i++)
        bytes[i] = parsed[i];
    *scope = index;
    return 1;
}

int SplitHostAndPort(const char *text, char *host, size_t cchHost, unsigned long *port,
                     int *hasPort)
{
    if (port)
        *port = 0;
    if (hasPort)
        *hasPort = 0;
    if (host && cchHost >= 1)
        host[0] = 0;
    if (!text || !host || !port || !hasPort)
        return 0;
    const char *hostStart = text;
    const char *hostEnd;
    const char *portText = nullptr;
    const char *end;
    if (text[0] == '[') {
        hostStart = text + 1;
        hostEnd = hostStart;
        while (*hostEnd && *hostEnd != ']') {
            if (*hostEnd == '[')
                return 0;
            hostEnd++;
        }
        if (*hostEnd != ']')
            return 0;
        /* Only a port may follow the brackets. */
        if (hostEnd[1] == ':')
            portText = hostEnd + 2;
        else if (hostEnd[1] != 0)
            return 0;
        end = portText ? portText : hostEnd + 1;
        while (*end)
            end++;
    } else {
        /* One colon parts host and port; more make the whole text an IPv6 host, whose port
         * could only be told from its last group by brackets. */
        int colons = 0;
        const char *lastColon = nullptr;
        for (end = text; *end; end++) {
            if (*end == '[' || *end == ']')
                return 0;
            if (*end == ':') {
                colons++;
                lastColon = end;
            }
        }
        hostEnd = end;
        if (colons == 1) {
            hostEnd = lastColon;
            portText = lastColon + 1;
        }
    }
    if (hostEnd == hostStart)
        return 0;
    unsigned int portValue = 0;
    if (portText && !ParseDecimal(portText, end, 5, 65535, &portValue))
        return 0;
    size_t length = static_cast<size_t>(hostEnd - hostStart);
    if (length + 1 > cchHost)
        return 0;
    for (size_t i = 0; i < length; i++)
        host[i] = hostStart[i];
    host[length] = 0;
    *port = portValue;
    *hasPort = portText ? 1 : 0;
    return 1;
}

size_t FormatIpv6Text(const unsigned char bytes[16], unsigned long scope, char *out, size_t cchOut)
{
    if (!bytes)
        return Refuse(out, cchOut);
    TextOut written;
    written.PutIpv6(bytes, scope);
    return CopyOut(written, out, cchOut);
}

size_t FormatEndpointText(const EndpointAddress *address, unsigned long port, int withPort,
                          char *out, size_t cchOut)
{
    if (!address || (withPort && port > 65535))
        return Refuse(out, cchOut);
    TextOut written;
    if (address->family == ENDPOINT_FAMILY_IPV4) {
        written.PutDottedQuad(address->bytes);
    } else if (address->family == ENDPOINT_FAMILY_IPV6) {
        /* The brackets keep the port apart from the last group. */
        if (withPort)
            written.Put('[');
        written.PutIpv6(address->bytes, address->scope);
        if (withPort)
            written.Put(']');
    } else {
        return Refuse(out, cchOut);
    }
    if (withPort) {
        written.Put(':');
        written.PutDecimal(port);
    }
    return CopyOut(written, out, cchOut);
}

int IsV4MappedAddress(const unsigned char bytes[16])
{
    if (!bytes)
        return 0;
    for (int i = 0; i < 10; i++)
        if (bytes[i] != 0)
            return 0;
    return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

void UnmapIpv4Address(EndpointAddress *address)
{
    if (address->family != ENDPOINT_FAMILY_IPV6 || !IsV4MappedAddress(address->bytes))
        return;
    for (int i = 0; i < 4; i++)
        address->bytes[i] = address->bytes[12 + i];
    for (int i = 4; i < 16; i++)
        address->bytes[i] = 0;
    address->family = ENDPOINT_FAMILY_IPV4;
    address->scope = 0;
}

int SameEndpointAddress(const EndpointAddress *a, const EndpointAddress *b)
{
    if (a->family != b->family || a->scope != b->scope)
        return 0;
    for (int i = 0; i < 16; i++)
        if (a->bytes[i] != b->bytes[i])
            return 0;
    return 1;
}
