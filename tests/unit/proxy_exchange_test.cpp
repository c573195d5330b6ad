// The client's side of the proxy handshakes, driven by scripted replies: the messages it
// sends (SOCKS5 greeting, RFC 1929 credentials and CONNECT, SOCKS4a, HTTP CONNECT with
// Basic credentials), that it takes exactly the proxy's reply and leaves the target's bytes
// after it, and the failure each refusal or foreign reply gives, in pieces of every size.
#include "proxy/proxy_exchange.h"
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

// Plays the proxy's part in memory, with no socket. StartProxyExchange leaves the first message in
// the exchange's out buffer; Drive collects each message, offers reply bytes through
// TakeProxyReply and stops once the state is no longer PROXY_EXCHANGE_RUNNING. The whole answer is
// at hand from the start, often with target bytes behind it, so an exchange that takes too much is
// caught by the count of bytes taken. The tables run each script in several piece sizes, because
// the outcome must not depend on how the replies are cut.
typedef std::vector<unsigned char> Bytes;

// Takes ints so that values above 127, such as 187 or 0xFF, and character literals can stand side
// by side without casts.
Bytes B(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<unsigned char>(x));
    return b;
}

// A literal passed here ends at its first zero byte, so messages with zeros in them are built with
// B and joined by the operator below.
Bytes Text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ProxySpec Proxy(int kind, const char *user = nullptr, const char *password = "")
{
    // Zeroed first, so without a user hasCredentials stays 0 and both credential strings are
    // empty.
    ProxySpec p = {};
    p.kind = kind;
    // strcpy checks no length, so the names given by the tests must fit the arrays of ProxySpec.
    strcpy(p.host, "proxy");
    p.port = 1080;
    if (user) {
        p.hasCredentials = 1;
        strcpy(p.user, user);
        strcpy(p.password, password);
    }
    return p;
}

EndpointAddress Loopback4()
{
    EndpointAddress a = {};
    a.family = ENDPOINT_FAMILY_IPV4;
    a.bytes[0] = 127;
    a.bytes[3] = 1;
    return a;
}

// Runs the exchange against the proxy's whole answer, offered in pieces of at most piece
// bytes (never more than the room): the messages it sent, and the bytes it took.
struct Exchanged {
    std::vector<Bytes> sent;
    size_t taken = 0;
};
Exchanged Drive(ProxyExchange &x, const Bytes &answer, size_t piece)
{
    Exchanged run;
    size_t at = 0;
    // The guard ends the loop if an exchange never finishes. It leaves ample rounds for the
    // longest script, some 40000 bytes offered one at a time.
    for (int guard = 0; guard < 100000 && x.state == PROXY_EXCHANGE_RUNNING; guard++) {
        if (x.outLength) {
            run.sent.push_back(Bytes(x.out, x.out + x.outLength));
            // Zeroing the length marks the message as sent; otherwise the next round would record
            // it a second time.
            x.outLength = 0;
        }
        size_t room = ProxyReplyRoom(&x);
        // Once the answer is used up n is 0, and the exchange takes an empty piece as the proxy
        // having closed. The cut-short cases rely on this to reach PROXY_FAILURE_CLOSED.
        size_t n = std::min({piece, room, answer.size() - at});
        size_t took = TakeProxyReply(&x, answer.data() + at, n);
        EXPECT_LE(took, n);
        // Advances by what was taken, not by what was offered, so bytes the exchange declined are
        // offered again.
        at += took;
    }
    // Picks up a message still waiting when the loop ended, which the loop body had no further
    // round to collect.
    if (x.outLength)
        run.sent.push_back(Bytes(x.out, x.out + x.outLength));
    run.taken = at;
    return run;
}

TEST(ProxyExchange, Socks5SendsEachStepAndTakesExactlyItsReplies)
{
    const Bytes target = Text("220 the target speaks first\r\n");
    // Ports are two bytes, high byte first: 443 is written 1, 187 because 1 * 256 + 187 = 443.
    // Names and credentials follow a length byte, 14 for target.example and 11 for the password.
    // The bound address in the reply varies in length by its type: four bytes for type 1, a
    // counted name for type 3 and sixteen bytes for type 4, so the end of the reply has to be
    // worked out from it.
    struct Case {
        const char *what;
        ProxySpec proxy;
        bool byName;
        std::vector<Bytes> sent;
        Bytes answer; // the proxy's replies; the target's bytes follow them
    } cases[] = {
        {"no credentials, IPv4 target",
         Proxy(PROXY_SOCKS5),
         false,
         {B({5, 1, 0}), B({5, 1, 0, 1, 127, 0, 0, 1, 1, 187})},
         B({5, 0}) + B({5, 0, 0, 1, 10, 0, 0, 9, 4, 56})},
        {"user and password, a name, a bound name in the reply",
         Proxy(PROXY_SOCKS5H, "corv", "s3cret pass"),
         true,
         {B({5, 2, 0, 2}), B({1, 4, 'c', 'o', 'r', 'v', 11}) + Text("s3cret pass"),
          B({5, 1, 0, 3, 14}) + Text("target.example") + B({1, 187})},
         B({5, 2}) + B({1, 0}) + B({5, 0, 0, 3, 5}) + Text("bound") + B({0, 80})},
        {"credentials offered, none wanted",
         Proxy(PROXY_SOCKS5H, "corv", "pw"),
         true,
         {B({5, 2, 0, 2}), B({5, 1, 0, 3, 14}) + Text("target.example") + B({1, 187})},
         B({5, 0}) + B({5, 0, 0, 4}) + Bytes(16, 0) + B({0, 80})},
    };
    for (auto &c : cases)
        for (size_t piece : {1, 2, 3, 7, 600}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            ProxyExchange x;
            EndpointAddress address = Loopback4();
            // A null address makes the request carry the name; with an address given, the first
            // case expects its four bytes instead.
            ASSERT_EQ(1, StartProxyExchange(&x, &c.proxy, "target.example",
                                            c.byName ? nullptr : &address, 443));
            Exchanged run = Drive(x, c.answer + target, piece);
            EXPECT_EQ(PROXY_EXCHANGE_DONE, x.state);
            // For the first case that is 2 + 10 = 12 bytes, however many more were on offer.
            EXPECT_EQ(c.answer.size(), run.taken) << "the target's bytes are left alone";
            EXPECT_EQ(c.sent, run.sent);
        }
}

TEST(ProxyExchange, EveryRefusalOrForeignReplyHasItsFailure)
{
    // The proxy's choice of "no credentials", which brings the exchange to its CONNECT request so
    // that the next bytes answer that.
    const Bytes ok = B({5, 0});
    // Several answers stop right after the code, such as 5, 3 for an unreachable network. The
    // failure must come from the code alone, since waiting for the rest would end in
    // PROXY_FAILURE_CLOSED. replyCode keeps the proxy's number even when it is unknown, as with 9,
    // and is 0 where no refusal code was read.
    struct Case {
        const char *what;
        ProxySpec proxy;
        Bytes answer;
        int failure;
        int replyCode;
    } cases[] = {
        {"general failure", Proxy(PROXY_SOCKS5), ok + B({5, 1, 0, 1}), PROXY_FAILURE_REFUSED, 1},
        {"not allowed by its rules", Proxy(PROXY_SOCKS5), ok + B({5, 2}), PROXY_FAILURE_REFUSED, 2},
        {"network unreachable", Proxy(PROXY_SOCKS5), ok + B({5, 3}), PROXY_FAILURE_UNREACHABLE, 3},
        {"host unreachable", Proxy(PROXY_SOCKS5), ok + B({5, 4}), PROXY_FAILURE_UNREACHABLE, 4},
        {"target refused", Proxy(PROXY_SOCKS5), ok + B({5, 5}), PROXY_FAILURE_TARGET_REFUSED, 5},
        {"unknown reply code", Proxy(PROXY_SOCKS5), ok + B({5, 9}), PROXY_FAILURE_PROTOCOL, 9},
        {"unknown address type", Proxy(PROXY_SOCKS5), ok + B({5, 0, 0, 7, 0}),
         PROXY_FAILURE_PROTOCOL, 0},
        {"no acceptable method", Proxy(PROXY_SOCKS5), B({5, 0xFF}), PROXY_FAILURE_AUTH_REQUIRED, 0},
        {"a method not offered", Proxy(PROXY_SOCKS5), B({5, 2}), PROXY_FAILURE_PROTOCOL, 0},
        {"credentials refused", Proxy(PROXY_SOCKS5, "u", "p"), B({5, 2, 1, 1}),
         PROXY_FAILURE_AUTH_REJECTED, 0},
        {"not SOCKS5 at all", Proxy(PROXY_SOCKS5), Text("HTTP/1.0 400 Bad\r\n\r\n"),
         PROXY_FAILURE_PROTOCOL, 0},
        {"closed within the reply", Proxy(PROXY_SOCKS5), ok + B({5, 0, 0, 1, 127}),
         PROXY_FAILURE_CLOSED, 0},
        {"SOCKS4 rejected", Proxy(PROXY_SOCKS4A), B({0, 0x5B, 0, 0, 0, 0, 0, 0}),
         PROXY_FAILURE_REFUSED, 0x5B},
        {"SOCKS4 identd refusal", Proxy(PROXY_SOCKS4A), B({0, 0x5D}), PROXY_FAILURE_AUTH_REJECTED,
         0x5D},
        {"SOCKS4 garbage", Proxy(PROXY_SOCKS4A), Text("SSH-2.0"), PROXY_FAILURE_PROTOCOL, 0},
        {"HTTP forbidden", Proxy(PROXY_HTTP), Text("HTTP/1.1 403 Forbidden\r\n\r\n"),
         PROXY_FAILURE_REFUSED, 403},
        {"HTTP wants credentials", Proxy(PROXY_HTTP), Text("HTTP/1.1 407 Auth\r\nA: b\r\n\r\n"),
         PROXY_FAILURE_AUTH_REQUIRED, 407},
        {"HTTP refuses the credentials", Proxy(PROXY_HTTP, "u", "p"),
         Text("HTTP/1.0 407 Auth\r\n\r\n"), PROXY_FAILURE_AUTH_REJECTED, 407},
        {"HTTP refuses the credentials with 401", Proxy(PROXY_HTTP, "u", "p"),
         Text("HTTP/1.1 401 Unauthorized\r\n\r\n"), PROXY_FAILURE_AUTH_REJECTED, 401},
        {"HTTP bad gateway", Proxy(PROXY_HTTP), Text("HTTP/1.1 502 Bad Gateway\n\n"),
         PROXY_FAILURE_UNREACHABLE, 502},
        {"HTTP garbage", Proxy(PROXY_HTTP), Text("SSH-2.0-OpenSSH_9.2\r\n"), PROXY_FAILURE_PROTOCOL,
         0},
        {"HTTP without a status line", Proxy(PROXY_HTTP), Text("\r\n\r\n"), PROXY_FAILURE_PROTOCOL,
         0},
        {"HTTP with a bad status", Proxy(PROXY_HTTP), Text("HTTP/1.1 2000 OK\r\n\r\n"),
         PROXY_FAILURE_PROTOCOL, 0},
        {"HTTP cut short", Proxy(PROXY_HTTP), Text("HTTP/1.1 200 Conn"), PROXY_FAILURE_CLOSED, 0},
        {"HTTP head without end", Proxy(PROXY_HTTP),
         Text("HTTP/1.1 200 OK\r\nX-Filler: ") + Bytes(40000, 'a'), PROXY_FAILURE_PROTOCOL, 0},
    };
    for (auto &c : cases)
        for (size_t piece : {1, 5, 600}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            ProxyExchange x;
            ASSERT_EQ(1, StartProxyExchange(&x, &c.proxy, "target.example", nullptr, 443));
            Exchanged run = Drive(x, c.answer, piece);
            EXPECT_EQ(PROXY_EXCHANGE_FAILED, x.state);
            EXPECT_EQ(c.failure, x.failure);
            EXPECT_EQ(c.replyCode, x.replyCode);
            // Matters most for the head without an end: its 40000 filler bytes must be given up at
            // the limit and not read to the last.
            EXPECT_LE(run.taken, static_cast<size_t>(PROXY_HTTP_HEAD_MAX));
        }
}

TEST(ProxyExchange, Socks4aAndHttpRequestsCarryTheTargetAndCredentials)
{
    ProxySpec socks4 = Proxy(PROXY_SOCKS4A, "bob");
    ProxyExchange x;
    ASSERT_EQ(1, StartProxyExchange(&x, &socks4, "localhost", nullptr, 7));
    EXPECT_EQ(B({4, 1, 0, 7, 0, 0, 0, 1, 'b', 'o', 'b', 0}) + Text("localhost") + B({0}),
              Bytes(x.out, x.out + x.outLength));
    // The reply is eight bytes, no multiple of the piece size 3, so a third full piece would reach
    // one byte into the target's text.
    Exchanged run = Drive(x, B({0, 0x5A, 0, 7, 0, 0, 0, 0}) + Text("after"), 3);
    EXPECT_EQ(PROXY_EXCHANGE_DONE, x.state);
    EXPECT_EQ(8u, run.taken);

    EndpointAddress v6 = {};
    v6.family = ENDPOINT_FAMILY_IPV6;
    v6.bytes[15] = 1;
    // A SOCKS4 request has room for four address bytes only, so an IPv6 target without a name is
    // turned down before anything is sent.
    EXPECT_EQ(0, StartProxyExchange(&x, &socks4, nullptr, &v6, 7));
    EXPECT_EQ(PROXY_FAILURE_FAMILY, x.failure);

    ProxySpec http = Proxy(PROXY_HTTP, "corv", "s3cret");
    // The same exchange is started again after a failure, so a start must not depend on what the
    // last run left. The IPv6 address goes into brackets to keep its colons apart from the one
    // before the port.
    ASSERT_EQ(1, StartProxyExchange(&x, &http, nullptr, &v6, 8080));
    EXPECT_EQ("CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]:8080\r\n"
              "Proxy-Authorization: Basic Y29ydjpzM2NyZXQ=\r\n\r\n",
              std::string(x.out, x.out + x.outLength));
    run = Drive(x, Text("HTTP/1.1 200 Connection established\r\nX-Note: a\r\n\r\nafter"), 4);
    EXPECT_EQ(PROXY_EXCHANGE_DONE, x.state);
    EXPECT_EQ(200, x.replyCode);
    // The head ends with its blank line, so the text after it must remain for the target's stream.
    EXPECT_EQ(strlen("HTTP/1.1 200 Connection established\r\nX-Note: a\r\n\r\n"), run.taken);
    ClearProxyExchange(&x);
    EXPECT_EQ(0u, x.outLength);

    // No line end, space or empty name gets into a request.
    for (const char *name : {"evil\r\nX-Injected: 1", "a b", ""}) {
        EXPECT_EQ(0, StartProxyExchange(&x, &http, name, nullptr, 80)) << name;
        EXPECT_EQ(PROXY_FAILURE_TARGET_NAME, x.failure) << name;
    }
    // SOCKS5 gives a name's length in one byte, at most 255, so 256 is the first length that
    // cannot be sent.
    const std::string tooLong(256, 'n');
    ProxySpec socks5 = Proxy(PROXY_SOCKS5H);
    EXPECT_EQ(0, StartProxyExchange(&x, &socks5, tooLong.c_str(), nullptr, 80));
}

TEST(ProxyExchange, Base64AsRfc4648Spells)
{
    // The inputs grow a byte at a time through two groups of three, so each padding appears: two
    // signs after one left-over byte, one after two, none after a full group.
    struct Case {
        const char *data, *encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const Case &c : cases) {
        char out[16];
        EXPECT_EQ(strlen(c.encoded), EncodeBase64(reinterpret_cast<const unsigned char *>(c.data),
                                                  strlen(c.data), out, sizeof(out)));
        EXPECT_STREQ(c.encoded, out);
    }
    // Three bytes encode to four characters and the closing zero makes five, so this buffer is one
    // short and the result is 0.
    char small[4];
    EXPECT_EQ(0u, EncodeBase64(reinterpret_cast<const unsigned char *>("foo"), 3, small, 4));
}

} // namespace
