/*
 * proxy_exchange.cpp - the client's side of the SOCKS5 (RFC 1928, 1929), SOCKS4a and HTTP
 * CONNECT (RFC 9110, Basic authentication of RFC 7617) handshakes.
 */
#include "proxy/proxy_exchange.h"
#include <string.h>

/* The steps: which reply the exchange waits for. */
#define STEP_SOCKS5_METHOD 1
#define STEP_SOCKS5_AUTH 2
#define STEP_SOCKS5_REPLY 3
#define STEP_SOCKS4_REPLY 4
#define STEP_HTTP_HEAD 5

/* HTTP reply bytes offered at a time. */
#define HTTP_READ_CHUNK 512

size_t EncodeBase64(const unsigned char *data, size_t n, char *out, size_t cchOut)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t need = (n + 2) / 3 * 4;
    if (cchOut == 0 || need + 1 > cchOut) {
        if (cchOut)
            out[0] = 0;
        return 0;
    }
    size_t o = 0;
    for (size_t i = 0; i < n; i += 3) {
        unsigned long v = static_cast<unsigned long>(data[i]) << 16;
        if (i + 1 < n)
            v |= static_cast<unsigned long>(data[i + 1]) << 8;
        if (i + 2 < n)
            v |= data[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    out[o] = 0;
    return o;
}

static void Fail(ProxyExchange *x, int failure)
{
    x->state = PROXY_EXCHANGE_FAILED;
    x->failure = failure;
    x->outLength = 0;
}

/* A name a request may carry: 1 to 255 characters of printable ASCII without spaces (no
 * line end can get into an HTTP request through it). */
static size_t UsableName(const char *name)
{
    size_t n = name ? strlen(name) : 0;
    if (n == 0 || n > 255)
        return 0;
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(name[i]) <= ' ' ||
            static_cast<unsigned char>(name[i]) >= 0x7F)
            return 0;
    return n;
}

struct Writer {
    unsigned char *out;
    size_t room;
    size_t n;
    int full;
    void Byte(unsigned int b)
    {
        if (n < room)
            out[n++] = static_cast<unsigned char>(b);
        else
            full = 1;
    }
    void Bytes(const void *p, size_t length)
    {
        for (size_t i = 0; i < length; i++)
            Byte(static_cast<const unsigned char *>(p)[i]);
    }
    void Text(const char *text) { Bytes(text, strlen(text)); }
    void Number(unsigned long v)
    {
        char digits[12];
        int d = 0;
        do {
            digits[d++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v && d < 11);
        while (d > 0)
            Byte(static_cast<unsigned char>(digits[--d]));
    }
};

/* SOCKS5: the greeting in out, the CONNECT and the credentials' message kept for later. */
static int StartSocks5(ProxyExchange *x, const ProxySpec *proxy, const char *name,
                       const EndpointAddress *address, unsigned long port)
{
    Writer request = {x->request, sizeof(x->request), 0, 0};
    request.Byte(5);
    request.Byte(1); /* CONNECT */
    request.Byte(0);
    if (address && address->family == ENDPOINT_FAMILY_IPV6) {
        request.Byte(4);
        request.Bytes(address->bytes, 16);
    } else if (address) {
        request.Byte(1);
        request.Bytes(address->bytes, 4);
    } else {
        size_t length = UsableName(name);
        if (!length) {
            Fail(x, PROXY_FAILURE_TARGET_NAME);
            return 0;
        }
        request.Byte(3);
        request.Byte(static_cast<unsigned int>(length));
        request.Bytes(name, length);
    }
    request.Byte(port >> 8);
    request.Byte(port & 0xFF);
    x->requestLength = request.n;

    Writer greeting = {x->out, sizeof(x->out), 0, 0};
    greeting.Byte(5);
    if (proxy->hasCredentials) {
        size_t user = strlen(proxy->user), password = strlen(proxy->password);
        Writer auth = {x->auth, sizeof(x->auth), 0, 0};
        auth.Byte(1);
        auth.Byte(static_cast<unsigned int>(user));
        auth.Bytes(proxy->user, user);
        auth.Byte(static_cast<unsigned int>(password));
        auth.Bytes(proxy->password, password);
        x->authLength = auth.n;
        x->offeredCredentials = 1;
        greeting.Byte(2);
        greeting.Byte(0); /* none */
        greeting.Byte(2); /* user and password */
    } else {
        greeting.Byte(1);
        greeting.Byte(0);
    }
    x->outLength = greeting.n;
    x->step = STEP_SOCKS5_METHOD;
    return 1;
}

static int StartSocks4a(ProxyExchange *x, const ProxySpec *proxy, const char *name,
                        const EndpointAddress *address, unsigned long port)
{
    if (address && address->family == ENDPOINT_FAMILY_IPV6) {
        Fail(x, PROXY_FAILURE_FAMILY);
        return 0;
    }
    size_t length = address ? 0 : UsableName(name);
    if (!address && !length) {
        Fail(x, PROXY_FAILURE_TARGET_NAME);
        return 0;
    }
    Writer w = {x->out, sizeof(x->out), 0, 0};
    w.Byte(4);
    w.Byte(1); /* CONNECT */
    w.Byte(port >> 8);
    w.Byte(port & 0xFF);
    if (address) {
        w.Bytes(address->bytes, 4);
    } else {
        /* 0.0.0.x: the name follows the user id */
        static const unsigned char kNameFollows[4] = {0, 0, 0, 1};
        w.Bytes(kNameFollows, 4);
    }
    w.Text(proxy->hasCredentials ? proxy->user : "");
    w.Byte(0);
    if (!address) {
        w.Bytes(name, length);
        w.Byte(0);
    }
    x->outLength = w.n;
    x->step = STEP_SOCKS4_REPLY;
    return 1;
}

static int StartHttp(ProxyExchange *x, const ProxySpec *proxy, const char *name,
                     const EndpointAddress *address, unsigned long port)
{
    char authority[PROXY_HOST_MAX + 16];
    if (address) {
        if (!FormatEndpointText(address, port, 1, authority, sizeof(authority))) {
            Fail(x, PROXY_FAILURE_TARGET_NAME);
            return 0;
        }
    } else {
        size_t length = UsableName(name);
        if (!length) {
            Fail(x, PROXY_FAILURE_TARGET_NAME);
            return 0;
        }
        Writer a = {reinterpret_cast<unsigned char *>(authority), sizeof(authority) - 1, 0, 0};
        a.Bytes(name, length);
        a.Byte(':');
        a.Number(port);
        authority[a.n] = 0;
    }
    Writer w = {x->out, sizeof(x->out), 0, 0};
    w.Text("CONNECT ");
    w.Text(authority);
    w.Text(" HTTP/1.1\r\nHost: ");
    w.Text(authority);
    w.Text("\r\n");
    if (proxy->hasCredentials) {
        unsigned char pair[PROXY_CREDENTIAL_MAX * 2];
        size_t user = strlen(proxy->user), password = strlen(proxy->password);
        memcpy(pair, proxy->user, user);
        pair[user] = ':';
        memcpy(pair + user + 1, proxy->password, password);
        char encoded[PROXY_CREDENTIAL_MAX * 3];
        EncodeBase64(pair, user + 1 + password, encoded, sizeof(encoded));
        memset(pair, 0, sizeof(pair));
        w.Text("Proxy-Authorization: Basic ");
        w.Text(encoded);
        w.Text("\r\n");
        memset(encoded, 0, sizeof(encoded));
        x->offeredCredentials = 1;
    }
    w.Text("\r\n");
    if (w.full) {
        Fail(x, PROXY_FAILURE_TARGET_NAME);
        return 0;
    }
    x->outLength = w.n;
    x->step = STEP_HTTP_HEAD;
    return 1;
}

int StartProxyExchange(ProxyExchange *x, const ProxySpec *proxy, const char *targetName,
                       const EndpointAddress *targetAddress, unsigned long targetPort)
{
    memset(x, 0, sizeof(*x));
    x->kind = proxy->kind;
    x->state = PROXY_EXCHANGE_RUNNING;
    switch (proxy->kind) {
    case PROXY_SOCKS5:
    case PROXY_SOCKS5H: return StartSocks5(x, proxy, targetName, targetAddress, targetPort);
    case PROXY_SOCKS4A: return StartSocks4a(x, proxy, targetName, targetAddress, targetPort);
    case PROXY_HTTP: return StartHttp(x, proxy, targetName, targetAddress, targetPort);
    default: Fail(x, PROXY_FAILURE_PROTOCOL); return 0;
    }
}

/* The length of the SOCKS5 reply so far known: 5 until its address type is in. */
static size_t Socks5ReplyLength(const ProxyExchange *x)
{
    if (x->inLength < 5)
        return 5;
    switch (x->in[3]) {
    case 1: return 10;
    case 4: return 22;
    case 3: return 7 + static_cast<size_t>(x->in[4]);
    default: return 0;
    }
}

size_t ProxyReplyRoom(const ProxyExchange *x)
{
    if (x->state != PROXY_EXCHANGE_RUNNING)
        return 0;
    switch (x->step) {
    case STEP_SOCKS5_METHOD:
    case STEP_SOCKS5_AUTH: return 2 - x->inLength;
    case STEP_SOCKS5_REPLY: {
        size_t total = Socks5ReplyLength(x);
        return total > x->inLength ? total - x->inLength : 0;
    }
    case STEP_SOCKS4_REPLY: return 8 - x->inLength;
    case STEP_HTTP_HEAD: {
        size_t left = PROXY_HTTP_HEAD_MAX - x->headLength;
        return left < HTTP_READ_CHUNK ? left : HTTP_READ_CHUNK;
    }
    default: return 0;
    }
}

/* The next message, and a fresh reply to wait for. */
static void Send(ProxyExchange *x, const unsigned char *message, size_t length, int step)
{
    memcpy(x->out, message, length);
    x->outLength = length;
    x->inLength = 0;
    x->step = step;
}

static int Socks5Failure(int code)
{
    switch (code) {
    case 3: /* network unreachable */
    case 4: /* host unreachable */
    case 6: /* TTL expired */ return PROXY_FAILURE_UNREACHABLE;
    case 5: return PROXY_FAILURE_TARGET_REFUSED;
    case 1: /* general failure */
    case 2: /* not allowed by the rules */
    case 7: /* command not supported */
    case 8: /* address type not supported */ return PROXY_FAILURE_REFUSED;
    default: return PROXY_FAILURE_PROTOCOL;
    }
}

/* Looks at the SOCKS reply so far; the exchange moves on, ends, or waits for more. */
static void ReadSocksReply(ProxyExchange *x)
{
    const unsigned char *in = x->in;
    switch (x->step) {
    case STEP_SOCKS5_METHOD:
        if (in[0] != 5)
            return Fail(x, PROXY_FAILURE_PROTOCOL);
        if (x->inLength < 2)
            return;
        if (in[1] == 0)
            return Send(x, x->request, x->requestLength, STEP_SOCKS5_REPLY);
        if (in[1] == 2 && x->offeredCredentials) {
            Send(x, x->auth, x->authLength, STEP_SOCKS5_AUTH);
            memset(x->auth, 0, sizeof(x->auth));
            return;
        }
        if (in[1] == 0xFF)
            return Fail(x, PROXY_FAILURE_AUTH_REQUIRED);
        return Fail(x, PROXY_FAILURE_PROTOCOL);
    case STEP_SOCKS5_AUTH:
        if (in[0] != 1)
            return Fail(x, PROXY_FAILURE_PROTOCOL);
        if (x->inLength < 2)
            return;
        if (in[1] != 0)
            return Fail(x, PROXY_FAILURE_AUTH_REJECTED);
        return Send(x, x->request, x->requestLength, STEP_SOCKS5_REPLY);
    case STEP_SOCKS5_REPLY:
        if (in[0] != 5)
            return Fail(x, PROXY_FAILURE_PROTOCOL);
        if (x->inLength < 2)
            return;
        x->replyCode = in[1];
        if (in[1] != 0)
            return Fail(x, Socks5Failure(in[1]));
        if (x->inLength >= 4 && Socks5ReplyLength(x) == 0)
            return Fail(x, PROXY_FAILURE_PROTOCOL);
        if (x->inLength >= 5 && x->inLength == Socks5ReplyLength(x))
            x->state = PROXY_EXCHANGE_DONE;
        return;
    case STEP_SOCKS4_REPLY:
        if (in[0] != 0)
            return Fail(x, PROXY_FAILURE_PROTOCOL);
        if (x->inLength < 2)
            return;
        x->replyCode = in[1];
        if (in[1] == 0x5B)
            return Fail(x, PROXY_FAILURE_REFUSED);
        if (in[1] == 0x5C || in[1] == 0x5D) /* the proxy's identd check */
            return Fail(x, PROXY_FAILURE_AUTH_REJECTED);
        if (in[1] != 0x5A)
            return Fail(x, PROXY_FAILURE_PROTOCOL);
        if (x->inLength == 8)
            x->state = PROXY_EXCHANGE_DONE;
        return;
    default: return;
    }
}

/* The status of an HTTP reply's first line ("HTTP/1.x NNN ..."), or -1. */
static int HttpStatus(const unsigned char *line, size_t length)
{
    static const char kVersion[] = "HTTP/1.";
    if (length < 12 || memcmp(line, kVersion, 7) != 0 || line[7] < '0' || line[7] > '9' ||
        line[8] != ' ')
        return -1;
    int status = 0;
    for (int i = 9; i < 12; i++) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        status = status * 10 + (line[i] - '0');
    }
    if (length > 12 && line[12] != ' ')
        return -1;
    return status;
}

static void EndHttpHead(ProxyExchange *x)
{
    int status = HttpStatus(x->in, x->inLength);
    x->replyCode = status > 0 ? status : 0;
    if (status < 100)
        return Fail(x, PROXY_FAILURE_PROTOCOL);
    if (status >= 200 && status < 300) {
        x->state = PROXY_EXCHANGE_DONE;
        return;
    }
    /* Some proxies answer credentials they refuse with 401 rather than 407. */
    if (status == 407 || status == 401)
        return Fail(x, x->offeredCredentials ? PROXY_FAILURE_AUTH_REJECTED
                                             : PROXY_FAILURE_AUTH_REQUIRED);
    if (status == 502 || status == 503 || status == 504)
        return Fail(x, PROXY_FAILURE_UNREACHABLE);
    return Fail(x, PROXY_FAILURE_REFUSED);
}

/* Takes HTTP head bytes up to the empty line that ends the head. The first line is kept (cut
 * to the buffer) and judged as soon as it ends; a head that does not begin "HTTP/" fails at
 * its first wrong byte. */
static size_t TakeHttpHead(ProxyExchange *x, const unsigned char *data, size_t n)
{
    static const char kPrefix[] = "HTTP/";
    for (size_t i = 0; i < n; i++) {
        unsigned char c = data[i];
        x->headLength++;
        if (x->headLines == 0 && c != '\r' && c != '\n') {
            if (x->inLength < sizeof(x->in))
                x->in[x->inLength++] = c;
            if (x->inLength <= 5 && c != static_cast<unsigned char>(kPrefix[x->inLength - 1])) {
                Fail(x, PROXY_FAILURE_PROTOCOL);
                return i + 1;
            }
        }
        if (c == '\n') {
            if (x->headLines == 0 && HttpStatus(x->in, x->inLength) < 0) {
                Fail(x, PROXY_FAILURE_PROTOCOL);
                return i + 1;
            }
            if (x->headLines > 0 && x->lineLength == 0) {
                EndHttpHead(x);
                return i + 1;
            }
            x->headLines++;
            x->lineLength = 0;
        } else if (c != '\r') {
            x->lineLength++;
        }
    }
    if (x->headLength >= PROXY_HTTP_HEAD_MAX)
        Fail(x, PROXY_FAILURE_PROTOCOL);
    return n;
}

size_t TakeProxyReply(ProxyExchange *x, const unsigned char *data, size_t n)
{
    if (x->state != PROXY_EXCHANGE_RUNNING)
        return 0;
    size_t room = ProxyReplyRoom(x);
    if (n == 0 || room == 0) {
        Fail(x, PROXY_FAILURE_CLOSED);
        return 0;
    }
    if (n > room)
        n = room;
    x->outLength = 0;
    if (x->step == STEP_HTTP_HEAD)
        return TakeHttpHead(x, data, n);
    size_t taken = 0;
    while (taken < n && x->state == PROXY_EXCHANGE_RUNNING && x->outLength == 0) {
        x->in[x->inLength++] = data[taken++];
        ReadSocksReply(x);
    }
    return taken;
}

void ClearProxyExchange(ProxyExchange *x)
{
    volatile unsigned char *p = reinterpret_cast<volatile unsigned char *>(x);
    for (size_t i = 0; i < sizeof(*x); i++)
        p[i] = 0;
}
