// IPv6 text and endpoint text on any input: no read past the terminator, no write past a
// buffer, and whatever is accepted is written in a form that reads back as the same address
// (and the same host and port), in buffers of every size up to the one it needs.
#include "provider/endpoint_text.h"
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kGuard = 'G';

// Formats with format into buffers of every size from 0 to one more than needed; each must
// give the text whole or nothing (an empty string), and never touch the byte past its end.
template <typename Format> size_t CheckEverySize(Format format, char *text, size_t cchText)
{
    const size_t length = format(text, cchText);
    if (length == 0 || length >= cchText || strlen(text) != length)
        abort();
    for (size_t cch = 0; cch <= length + 1; cch++) {
        // Exactly cch bytes, so that the sanitizer sees a write past them.
        char *small = static_cast<char *>(malloc(cch + 1));
        small[cch] = kGuard;
        if (cch > 0)
            small[0] = kGuard;
        const size_t written = format(small, cch);
        if (cch == length + 1) {
            if (written != length || memcmp(small, text, length + 1) != 0)
                abort();
        } else if (written != 0 || (cch > 0 && small[0] != 0)) {
            abort();
        }
        if (small[cch] != kGuard)
            abort();
        free(small);
    }
    return length;
}

void CheckAddress(const unsigned char bytes[16], unsigned long scope, unsigned long port)
{
    char text[80];
    CheckEverySize([&](char *out, size_t cch) { return FormatIpv6Text(bytes, scope, out, cch); },
                   text, sizeof text);
    unsigned char again[16];
    unsigned long againScope = ~scope;
    if (!ParseIpv6Text(text, again, &againScope) || memcmp(again, bytes, 16) != 0 ||
        againScope != scope)
        abort();

    // As an endpoint with a port: the brackets keep the port apart, and the host inside them
    // is the address text again.
    EndpointAddress address = {};
    address.family = ENDPOINT_FAMILY_IPV6;
    memcpy(address.bytes, bytes, 16);
    address.scope = scope;
    char endpoint[80];
    CheckEverySize(
        [&](char *out, size_t cch) { return FormatEndpointText(&address, port, 1, out, cch); },
        endpoint, sizeof endpoint);
    char host[80];
    unsigned long againPort = ~port;
    int hasPort = 0;
    if (!SplitHostAndPort(endpoint, host, sizeof host, &againPort, &hasPort) || !hasPort ||
        againPort != port || strcmp(host, text) != 0)
        abort();

    // The first four bytes as an IPv4 endpoint.
    address.family = ENDPOINT_FAMILY_IPV4;
    CheckEverySize(
        [&](char *out, size_t cch) { return FormatEndpointText(&address, port, 1, out, cch); },
        endpoint, sizeof endpoint);
    if (!SplitHostAndPort(endpoint, host, sizeof host, &againPort, &hasPort) || !hasPort ||
        againPort != port || ParseIpv6Text(host, again, &againScope))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly the text and its terminator, so that a read beyond them is caught.
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    // The port the formatters are given comes from the input too, so that every width of it
    // is tried.
    const unsigned long somePort = size >= 2 ? (data[0] << 8 | data[1]) : size;

    unsigned char bytes[16];
    unsigned long scope = 0;
    if (ParseIpv6Text(text, bytes, &scope))
        CheckAddress(bytes, scope, somePort);

    // A host buffer of exactly the size the input asks for, and one that fits any host.
    const size_t cchHost = size > 0 ? data[size - 1] % 32 : 0;
    char *host = static_cast<char *>(malloc(cchHost + 1));
    host[cchHost] = kGuard;
    unsigned long port = 0;
    int hasPort = 0;
    int split = SplitHostAndPort(text, host, cchHost, &port, &hasPort);
    if (host[cchHost] != kGuard || (split && strlen(host) >= cchHost))
        abort();
    free(host);

    host = static_cast<char *>(malloc(size + 1));
    split = SplitHostAndPort(text, host, size + 1, &port, &hasPort);
    if (split) {
        if (host[0] == 0 || port > 65535 || (!hasPort && port != 0))
            abort();
        // Written again with its port, the host splits back out the same: in brackets when
        // it has a colon, so that the port is not read as part of it.
        char *again = static_cast<char *>(malloc(size + 16));
        size_t n = 0;
        const bool brackets = strchr(host, ':') != nullptr;
        if (brackets)
            again[n++] = '[';
        n += strlen(strcpy(again + n, host));
        if (brackets)
            again[n++] = ']';
        snprintf(again + n, 8, ":%lu", port);
        char *host2 = static_cast<char *>(malloc(size + 1));
        unsigned long port2 = ~port;
        int hasPort2 = 0;
        if (!SplitHostAndPort(again, host2, size + 1, &port2, &hasPort2) || !hasPort2 ||
            port2 != port || strcmp(host2, host) != 0)
            abort();
        free(host2);
        free(again);
        // A host that is IPv6 text takes the same round trip as the text itself.
        if (ParseIpv6Text(host, bytes, &scope))
            CheckAddress(bytes, scope, port);
    }
    free(host);
    free(text);
    return 0;
}
