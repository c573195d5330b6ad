/*
 * proxy_text.cpp - reads and writes the text of a proxy setting.
 */
#include "proxy/proxy_text.h"
#include "provider/endpoint_text.h"
#include <string.h>

static char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/* Whether text begins with word, without regard to case; its length then, else 0. */
static size_t StartsWithWord(const char *text, const char *word)
{
    size_t n = 0;
    for (; word[n]; n++)
        if (LowerAscii(text[n]) != word[n])
            return 0;
    return n;
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* Copies text[0..length) into out, decoding "%XX"; refuses a bad escape, a NUL (escaped or
 * not) and more than cchOut - 1 bytes. */
static int DecodeCredential(const char *text, size_t length, char *out, size_t cchOut)
{
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        int c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= length)
                return 0;
            int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return 0;
            c = high * 16 + low;
            i += 2;
        }
        if (c == 0 || n + 1 >= cchOut)
            return 0;
        out[n++] = static_cast<char>(c);
    }
    out[n] = 0;
    return 1;
}

/* A host of the setting: an IPv6 address (it came in brackets), or characters a name or a
 * dotted address may hold. */
static int UsableHost(const char *host)
{
    unsigned char bytes[16];
    unsigned long scope = 0;
    if (ParseIpv6Text(host, bytes, &scope))
        return 1;
    if (!host[0])
        return 0;
    for (const char *p = host; *p; p++) {
        char c = LowerAscii(*p);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return 0;
    }
    return 1;
}

static const struct {
    const char *prefix;
    int kind;
} kSchemes[] = {
    {"socks5h://", PROXY_SOCKS5H},
    {"socks5://", PROXY_SOCKS5},
    {"socks4a://", PROXY_SOCKS4A},
    {"http://", PROXY_HTTP},
};

int ParseProxyText(const char *text, ProxySpec *spec)
{
    memset(spec, 0, sizeof(*spec));
    if (!text)
        return 0;
    size_t length = strlen(text);
    static const char kDirect[] = "direct", kSystem[] = "system";
    if (length == 6 && StartsWithWord(text, kDirect))
        return 1;
    if (length == 6 && StartsWithWord(text, kSystem)) {
        spec->kind = PROXY_SYSTEM;
        return 1;
    }
    size_t skip = 0;
    for (const auto &scheme : kSchemes)
        if ((skip = StartsWithWord(text, scheme.prefix)) != 0) {
            spec->kind = scheme.kind;
            break;
        }
    if (!skip)
        return 0;
    const char *authority = text + skip;
    size_t end = length - skip;
    if (end > 0 && authority[end - 1] == '/')
        end--;
    for (size_t i = 0; i < end; i++)
        if (authority[i] == '/' || authority[i] == '?' || authority[i] == '#' ||
            static_cast<unsigned char>(authority[i]) <= ' ')
            goto refuse;
    {
        /* The credentials end at the last "@": a password may hold one unescaped. */
        size_t at = end;
        for (size_t i = 0; i < end; i++)
            if (authority[i] == '@')
                at = i;
        const char *hostPart = authority;
        size_t hostLength = end;
        if (at < end) {
            size_t colon = at;
            for (size_t i = 0; i < at; i++)
                if (authority[i] == ':') {
                    colon = i;
                    break;
                }
            if (colon == 0 || !DecodeCredential(authority, colon, spec->user, sizeof(spec->user)) ||
                !spec->user[0])
                goto refuse;
            if (colon < at) {
                if (spec->kind == PROXY_SOCKS4A ||
                    !DecodeCredential(authority + colon + 1, at - colon - 1, spec->password,
                                      sizeof(spec->password)))
                    goto refuse;
            }
            spec->hasCredentials = 1;
            hostPart = authority + at + 1;
            hostLength = end - at - 1;
        }
        char endpoint[PROXY_HOST_MAX + 16];
        if (hostLength == 0 || hostLength >= sizeof(endpoint))
            goto refuse;
        memcpy(endpoint, hostPart, hostLength);
        endpoint[hostLength] = 0;
        int hasPort = 0;
        /* An IPv6 host must come in brackets: without them its colons read as a port. */
        if (!SplitHostAndPort(endpoint, spec->host, sizeof(spec->host), &spec->port, &hasPort) ||
            !hasPort || spec->port == 0 || !UsableHost(spec->host))
            goto refuse;
        unsigned char bytes[16];
        unsigned long scope = 0;
        if (endpoint[0] != '[' && ParseIpv6Text(spec->host, bytes, &scope))
            goto refuse;
        return 1;
    }
refuse:
    memset(spec, 0, sizeof(*spec));
    return 0;
}

/* Appends text, or escapes each byte that is not unreserved in a URL's user part. */
struct TextOut {
    char *out;
    size_t cch;
    size_t n;
    int full;
    void Put(char c)
    {
        if (n + 1 < cch)
            out[n++] = c;
        else
            full = 1;
    }
    void Text(const char *text)
    {
        while (*text)
            Put(*text++);
    }
    void Escaped(const char *text)
    {
        static const char kHex[] = "0123456789ABCDEF";
        for (; *text; text++) {
            unsigned char c = static_cast<unsigned char>(*text);
            char l = LowerAscii(static_cast<char>(c));
            if ((l >= 'a' && l <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~') {
                Put(static_cast<char>(c));
            } else {
                Put('%');
                Put(kHex[c >> 4]);
                Put(kHex[c & 15]);
            }
        }
    }
};

size_t FormatProxyText(const ProxySpec *spec, int bShowPassword, char *out, size_t cchOut)
{
    if (cchOut == 0)
        return 0;
    TextOut w = {out, cchOut, 0, 0};
    const char *prefix = nullptr;
    for (const auto &scheme : kSchemes)
        if (scheme.kind == spec->kind)
            prefix = scheme.prefix;
    if (spec->kind == PROXY_DIRECT) {
        w.Text("direct");
    } else if (spec->kind == PROXY_SYSTEM) {
        w.Text("system");
    } else if (prefix) {
        w.Text(prefix);
        if (spec->hasCredentials) {
            w.Escaped(spec->user);
            if (spec->password[0]) {
                w.Put(':');
                if (bShowPassword)
                    w.Escaped(spec->password);
                else
                    w.Text("***");
            }
            w.Put('@');
        }
        unsigned char bytes[16];
        unsigned long scope = 0;
        int v6 = ParseIpv6Text(spec->host, bytes, &scope);
        if (v6)
            w.Put('[');
        w.Text(spec->host);
        if (v6)
            w.Put(']');
        char digits[8];
        int d = 0;
        unsigned long port = spec->port;
        do {
            digits[d++] = static_cast<char>('0' + port % 10);
            port /= 10;
        } while (port && d < 7);
        w.Put(':');
        while (d > 0)
            w.Put(digits[--d]);
    } else {
        w.full = 1;
    }
    if (w.full) {
        out[0] = 0;
        return 0;
    }
    out[w.n] = 0;
    return w.n;
}
