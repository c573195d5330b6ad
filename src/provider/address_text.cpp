/*
 * address_text.cpp - the dotted address parser behind SockInetAddr. The library never
 * uses the provider's inet_addr, so that every provider reads addresses the same way.
 */
#include "provider/address_text.h"

static int DigitValue(char c, unsigned base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int ParseDottedAddress(const char *cp, unsigned int *lpHostOrder)
{
    if (!cp)
        return 0;
    unsigned int parts[3];
    int stored = 0;
    for (;;) {
        unsigned int value = 0;
        unsigned base = 10;
        if (cp[0] == '0') {
            if (cp[1] == 'x' || cp[1] == 'X') {
                cp += 2;
                base = 16;
            } else {
                cp += 1;
            }
        }
        for (int d; (d = DigitValue(*cp, base)) >= 0; cp++) {
            /* A number beyond 32 bits is no address: wrapped round, it would name another. */
            if (value > (0xFFFFFFFFU - static_cast<unsigned int>(d)) / base)
                return 0;
            value = value * base + static_cast<unsigned int>(d);
        }
        if (*cp == '.' || *cp == ':') {
            if (stored == 3 || value > 255)
                return 0;
            parts[stored++] = value;
            cp++;
            continue;
        }
        if (*cp != 0 && *cp != ' ' && *cp != '\t' && *cp != '\r' && *cp != '\n')
            return 0;
        static const unsigned int kLimits[4] = {0xFFFFFFFFU, 0xFFFFFFU, 0xFFFFU, 0xFFU};
        if (value > kLimits[stored])
            return 0;
        unsigned int address = value;
        for (int i = 0; i < stored; i++)
            address |= parts[i] << (24 - 8 * i);
        *lpHostOrder = address;
        return 1;
    }
}
