// The external address discovery's text work on any input: the reply's label search (which
// must agree with a plain case-blind search for the first occurrence), the address text after
// it, and the proxy-server walk ("port\nvalue"; the value is made a terminated string), which
// must never write past the host record and must return a port from 1 to 65535.
#include "hosts/external_address_text.h"
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

static char Upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    static const char kLabel[] = "EXTERNAL ADDRESS:";
    const size_t labelLength = sizeof(kLabel) - 1;
    int found = FindAddressLabel(text, static_cast<unsigned>(size));
    int expected = -1;
    for (size_t i = 0; i + labelLength <= size && expected < 0; i++) {
        size_t k = 0;
        while (k < labelLength && Upper(text[i + k]) == kLabel[k])
            k++;
        if (k == labelLength)
            expected = static_cast<int>(i + labelLength);
    }
    if (found != expected)
        abort();
    char address[16];
    TakeAddressText(text, static_cast<unsigned>(size), found, address, sizeof(address));
    if (strlen(address) >= sizeof(address))
        abort();

    std::string value(text, size);
    size_t newline = value.find('\n');
    unsigned port = newline == std::string::npos ? 80 : static_cast<unsigned>(atoi(value.c_str()));
    std::string proxies = newline == std::string::npos ? value : value.substr(newline + 1);
    char host[PROXY_HOST_SIZE + 1];
    host[PROXY_HOST_SIZE] = 0x5A;
    unsigned proxyPort = 0;
    if (FindProxyForPort(proxies.c_str(), port, host, &proxyPort)) {
        if (proxyPort < 1 || proxyPort > 65535 || strlen(host) >= PROXY_HOST_SIZE)
            abort();
    }
    if (host[PROXY_HOST_SIZE] != 0x5A)
        abort();
    return 0;
}
