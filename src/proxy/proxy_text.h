/*
 * proxy_text.h - the text that names a proxy ("socks5://user:password@host:port", "direct",
 * "system"), read and written without any window, socket or system call, so that it builds
 * and is tested (or fuzzed) on its own.
 */
#ifndef CORVNET_PROXY_TEXT_H
#define CORVNET_PROXY_TEXT_H

#include <stddef.h>

/* What a proxy setting asks for. */
#define PROXY_DIRECT 0  /* no proxy */
#define PROXY_SYSTEM 1  /* the user's proxy settings and bypass list */
#define PROXY_SOCKS5 2  /* SOCKS5, names resolved here */
#define PROXY_SOCKS5H 3 /* SOCKS5, names resolved by the proxy */
#define PROXY_SOCKS4A 4 /* SOCKS4a, names resolved by the proxy */
#define PROXY_HTTP 5    /* HTTP CONNECT, names resolved by the proxy */

/* A host name of the DNS is at most 255 characters; SOCKS5 credentials at most 255 bytes. */
#define PROXY_HOST_MAX 256
#define PROXY_CREDENTIAL_MAX 256

struct ProxySpec {
    int kind;
    char host[PROXY_HOST_MAX]; /* a name, dotted IPv4, or IPv6 without brackets */
    unsigned long port;
    int hasCredentials;
    char user[PROXY_CREDENTIAL_MAX];     /* percent-decoded */
    char password[PROXY_CREDENTIAL_MAX]; /* percent-decoded; empty for SOCKS4a */
};

/* Reads proxy text: "direct" or "system" (either case), or SCHEME://[USER[:PASSWORD]@]HOST:PORT
 * with an optional "/" after it, SCHEME one of socks5, socks5h, socks4a, http (either case),
 * HOST a name or a dotted IPv4 address or an IPv6 address in brackets, PORT 1 to 65535.
 * USER and PASSWORD may carry "%XX" escapes (for ":" or "@"), each at most 255 bytes once
 * decoded; USER is not empty; SOCKS4a takes a user id but no password. Fills *spec (zeroed
 * first) and returns 1, or returns 0 for anything else, *spec then zeroed. */
int ParseProxyText(const char *text, struct ProxySpec *spec);

/* Writes the text of a setting as ParseProxyText reads it, the password (when there is one)
 * shown as "***" unless bShowPassword. Returns the number of characters before the NUL, or
 * 0 when out cannot hold them and the NUL (out then an empty string when cchOut >= 1). */
size_t FormatProxyText(const struct ProxySpec *spec, int bShowPassword, char *out, size_t cchOut);

#endif
