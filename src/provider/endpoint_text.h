/*
 * endpoint_text.h - IPv6 address text and "host:port" endpoint text, read and written
 * without any window, socket or system call, so that they build and are tested (or fuzzed)
 * on their own. The library reads and writes this text itself rather than through the
 * provider, whose inet_pton and inet_ntop a Windows Sockets 1.1 provider does not have.
 */
#ifndef CORVNET_ENDPOINT_TEXT_H
#define CORVNET_ENDPOINT_TEXT_H

#include <stddef.h>

/* The address families as Windows numbers them (AF_INET, AF_INET6), spelled out here so
 * that this header needs no sockets header. */
#ifndef ENDPOINT_FAMILY_IPV4
#define ENDPOINT_FAMILY_IPV4 2
#endif
#ifndef ENDPOINT_FAMILY_IPV6
#define ENDPOINT_FAMILY_IPV6 23
#endif

/* An address of either family as the library keeps it: the family (ENDPOINT_FAMILY_IPV4 or
 * ENDPOINT_FAMILY_IPV6), 16 bytes (IPv4 in the first four, network order), and for IPv6 the
 * scope (zone) index, 0 when none. */
struct EndpointAddress {
    unsigned short family;
    unsigned char bytes[16];
    unsigned long scope;
};

/* Reads IPv6 text: eight groups of one to four hex digits (either case), one "::" for one or
 * more zero groups, optionally the last 32 bits as a strict dotted quad (four decimal parts
 * 0-255, no leading zeros), optionally a zone "%N" with N a decimal index that fits 32 bits
 * (interface names are refused: the library has no way to map them), all optionally in
 * brackets. Fills bytes (network order) and *scope (0 without a zone) and returns 1, or
 * returns 0 and leaves both alone when the text is anything else, IPv4 text included. */
int ParseIpv6Text(const char *text, unsigned char bytes[16], unsigned long *scope);

/* Splits endpoint text into its host and port: "[host]" or "[host]:port" (the brackets are
 * how an IPv6 host carries a port), "host:port" when the text has exactly one colon, and
 * otherwise the whole text as the host without a port (so "fe80::1%2" is a host). The port
 * is 1 to 5 decimal digits up to 65535. The host is copied to host as a NUL-ended string of
 * at most cchHost characters with the NUL; it is not checked to be an address or a name.
 * Returns 1, with *hasPort 1 and *port set when there was a port (0 and 0 otherwise), or 0
 * for unbalanced brackets, text after "]" other than ":port", an empty host, a bad port or a
 * host that does not fit (host is then empty when cchHost is at least 1). */
int SplitHostAndPort(const char *text, char *host, size_t cchHost, unsigned long *port,
                     int *hasPort);

/* Writes the canonical text of an IPv6 address: lowercase hex without leading zeros, the
 * longest run of two or more zero groups (the first of equal runs) as "::", an IPv4-mapped
 * address as "::ffff:a.b.c.d", and "%scope" after it when scope is not 0. Returns the number
 * of characters written before the NUL, or 0 when out cannot hold them all and the NUL
 * (out is then an empty string when cchOut is at least 1). */
size_t FormatIpv6Text(const unsigned char bytes[16], unsigned long scope, char *out, size_t cchOut);

/* Writes an endpoint: "a.b.c.d" or "a.b.c.d:port" for IPv4, the IPv6 text alone without a
 * port or in brackets before ":port" with one ("[fe80::1%2]:80"). Returns as FormatIpv6Text
 * does, and 0 also for an unknown family or a port above 65535. */
size_t FormatEndpointText(const EndpointAddress *address, unsigned long port, int withPort,
                          char *out, size_t cchOut);

/* Returns 1 when the address is IPv4-mapped (::ffff:a.b.c.d), 0 otherwise. */
int IsV4MappedAddress(const unsigned char bytes[16]);

/* Makes a v4-mapped IPv6 address the IPv4 address it stands for; any other stays. */
void UnmapIpv4Address(EndpointAddress *address);

/* Returns 1 when both name the same address (family, bytes and scope), 0 otherwise. */
int SameEndpointAddress(const EndpointAddress *a, const EndpointAddress *b);

#endif
