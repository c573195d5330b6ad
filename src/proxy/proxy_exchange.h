/*
 * proxy_exchange.h - the client's side of a proxy's handshake (SOCKS5 with RFC 1929
 * user and password, SOCKS4a, HTTP CONNECT with Basic authentication) as a machine of
 * messages to send and replies taken, without any window, socket or system call, so that it
 * builds and is tested (or fuzzed) on its own. Whoever drives it sends the message it holds,
 * offers it at most ProxyReplyRoom bytes of what came (never more: what follows the proxy's
 * reply is the target's, and stays unread), and tells it how many it took.
 */
#ifndef CORVNET_PROXY_EXCHANGE_H
#define CORVNET_PROXY_EXCHANGE_H

#include "provider/endpoint_text.h"
#include "proxy/proxy_text.h"
#include <stddef.h>

/* Where the exchange stands. */
#define PROXY_EXCHANGE_RUNNING 0
#define PROXY_EXCHANGE_DONE 1 /* the tunnel to the target stands */
#define PROXY_EXCHANGE_FAILED 2

/* Why it failed. */
#define PROXY_FAILURE_PROTOCOL 1      /* the proxy spoke something else */
#define PROXY_FAILURE_REFUSED 2       /* the proxy refused the connection */
#define PROXY_FAILURE_AUTH_REQUIRED 3 /* it wants credentials the setting does not have */
#define PROXY_FAILURE_AUTH_REJECTED 4 /* it refused the setting's credentials */
#define PROXY_FAILURE_UNREACHABLE 5   /* it could not reach the target */
#define PROXY_FAILURE_TARGET_REFUSED 6
#define PROXY_FAILURE_FAMILY 7      /* an IPv6 target for SOCKS4a */
#define PROXY_FAILURE_CLOSED 8      /* the proxy ended the connection within its reply */
#define PROXY_FAILURE_TARGET_NAME 9 /* a target name the protocol cannot carry */

/* An HTTP reply head may be this long at most. */
#define PROXY_HTTP_HEAD_MAX 16384
/* The longest message the client sends: an HTTP request with a name and credentials. */
#define PROXY_MESSAGE_MAX 1400

struct ProxyExchange {
    int kind;  /* PROXY_SOCKS5, PROXY_SOCKS5H, PROXY_SOCKS4A or PROXY_HTTP */
    int step;  /* internal */
    int state; /* PROXY_EXCHANGE_* */
    int failure;
    int replyCode; /* the SOCKS reply code or the HTTP status, 0 when none came */
    int offeredCredentials;
    unsigned char out[PROXY_MESSAGE_MAX]; /* the message to send now, outLength bytes */
    size_t outLength;
    unsigned char in[320]; /* the reply so far (an HTTP reply: its first line) */
    size_t inLength;
    size_t headLength; /* HTTP: bytes of the head taken */
    size_t lineLength; /* HTTP: characters of the head's current line, CR not counted */
    size_t headLines;  /* HTTP: lines of the head ended so far */
    unsigned char request[PROXY_MESSAGE_MAX]; /* SOCKS5: the CONNECT, sent after the method */
    size_t requestLength;
    unsigned char auth[520]; /* SOCKS5: the RFC 1929 message */
    size_t authLength;
};

/* Starts the exchange for a connection to the target: by name (targetAddress null; for
 * PROXY_SOCKS5 the caller resolves and passes the address instead) or by address, at
 * targetPort. The first message is in out. Returns 1, or 0 with state PROXY_EXCHANGE_FAILED
 * (PROXY_FAILURE_FAMILY for an IPv6 target over SOCKS4a, PROXY_FAILURE_TARGET_NAME for a
 * name that is empty, too long or holds characters outside printable ASCII). */
int StartProxyExchange(struct ProxyExchange *x, const struct ProxySpec *proxy,
                       const char *targetName, const struct EndpointAddress *targetAddress,
                       unsigned long targetPort);

/* How many bytes the exchange may be offered now: 0 when it is not waiting for a reply. */
size_t ProxyReplyRoom(const struct ProxyExchange *x);

/* Offers n bytes of the proxy's reply (n at most ProxyReplyRoom; n 0 says the proxy closed
 * the connection). Returns how many it took: the driver removes those, and no more, from the
 * connection. Afterwards out may hold the next message, or state tells the end. */
size_t TakeProxyReply(struct ProxyExchange *x, const unsigned char *data, size_t n);

/* The Base64 of data into out (NUL-ended); its length, or 0 when out is too small. */
size_t EncodeBase64(const unsigned char *data, size_t n, char *out, size_t cchOut);

/* Wipes what the exchange holds (credentials included). */
void ClearProxyExchange(struct ProxyExchange *x);

#endif
