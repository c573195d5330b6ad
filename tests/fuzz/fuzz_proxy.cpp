// Proxy settings and proxy replies on any input. The first byte chooses what is fuzzed:
// even, the rest is proxy text, and whatever is read back is written in a form that reads
// back as the same setting; odd, it picks the protocol, the target and whether credentials
// are offered, and the rest is what the proxy answers, offered in pieces of the sizes the
// bytes give: the exchange never takes more than it was offered or than its room, never
// reads past a piece, and ends (done or failed) within the bytes a reply can span.
#include "proxy/proxy_exchange.h"
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

void FuzzText(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    ProxySpec spec;
    if (ParseProxyText(text, &spec)) {
        char out[2048];
        size_t n = FormatProxyText(&spec, 1, out, sizeof(out));
        if (n == 0 || strlen(out) != n)
            abort();
        ProxySpec again;
        if (!ParseProxyText(out, &again) || memcmp(&spec, &again, sizeof(spec)) != 0)
            abort();
        char masked[2048];
        if (FormatProxyText(&spec, 0, masked, sizeof(masked)) == 0)
            abort();
    }
    free(text);
}

void FuzzReplies(uint8_t choice, const uint8_t *data, size_t size)
{
    static const int kKinds[] = {PROXY_SOCKS5, PROXY_SOCKS5H, PROXY_SOCKS4A, PROXY_HTTP};
    ProxySpec proxy = {};
    proxy.kind = kKinds[(choice >> 1) & 3];
    proxy.port = 1080;
    memcpy(proxy.host, "proxy", 6);
    if (choice & 8) {
        proxy.hasCredentials = 1;
        memcpy(proxy.user, "user", 5);
        if (proxy.kind != PROXY_SOCKS4A)
            memcpy(proxy.password, "pass word", 10);
    }
    EndpointAddress address = {};
    const EndpointAddress *target = nullptr;
    if (choice & 16) {
        address.family = (choice & 32) ? ENDPOINT_FAMILY_IPV6 : ENDPOINT_FAMILY_IPV4;
        address.bytes[0] = 127;
        address.bytes[3] = 1;
        target = &address;
    }
    ProxyExchange x;
    if (!StartProxyExchange(&x, &proxy, "target.example", target, 443)) {
        if (x.state != PROXY_EXCHANGE_FAILED)
            abort();
        return;
    }
    size_t at = 0, offered = 0;
    while (x.state == PROXY_EXCHANGE_RUNNING) {
        if (x.outLength > sizeof(x.out))
            abort();
        size_t room = ProxyReplyRoom(&x);
        if (room == 0 || room > 512)
            abort();
        if (at >= size) {
            TakeProxyReply(&x, nullptr, 0);
            if (x.state != PROXY_EXCHANGE_FAILED)
                abort();
            break;
        }
        // The piece's size from the input, then exactly that many bytes of a buffer of its
        // own, so that a read past it is seen.
        size_t piece = 1 + data[at++] % 64;
        if (piece > size - at)
            piece = size - at;
        if (piece == 0) {
            TakeProxyReply(&x, nullptr, 0);
            break;
        }
        uint8_t *copy = static_cast<uint8_t *>(malloc(piece));
        memcpy(copy, data + at, piece);
        size_t taken = TakeProxyReply(&x, copy, piece);
        free(copy);
        if (taken > piece || taken > room || (taken == 0 && x.state == PROXY_EXCHANGE_RUNNING))
            abort();
        at += taken;
        offered += taken;
        if (offered > PROXY_HTTP_HEAD_MAX + 600)
            abort();
    }
    if (x.state == PROXY_EXCHANGE_FAILED && (x.failure < 1 || x.failure > 9))
        abort();
    ClearProxyExchange(&x);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if ((data[0] & 1) == 0)
        FuzzText(data + 1, size - 1);
    else
        FuzzReplies(data[0], data + 1, size - 1);
    return 0;
}
