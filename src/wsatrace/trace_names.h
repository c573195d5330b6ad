/*
 * trace_names.h - the names the trace log gives numbers: sockets errors, address families,
 * socket types, protocols, option levels and names, shut-down modes, message and event
 * flags. Pure lookups, shared by the trace module and its tests.
 */
#ifndef CORVNET_TRACE_NAMES_H
#define CORVNET_TRACE_NAMES_H

#include <stdio.h>
#include <string.h>

/* Turns raw sockets numbers into readable text by linear search through constant tables of value
   and name pairs. A search stops at the null name and not at value 0, because 0 is a real entry in
   several tables, such as AF_UNSPEC and SD_RECEIVE. ErrorName hands back the table's own string or
   null, while NameOf and FlagNames build their text in a TraceText returned by value, so they
   share no buffer and several results can stand in one log call. The caller picks the table that
   fits the argument, since the same number has different names in different tables. */
struct TraceName {
    long value;
    const char *name;
};

/* A table ends with a null name. */
#define TRACE_NAME(n)                                                                              \
    {                                                                                              \
        n, #n                                                                                      \
    }

/* The numbers are written out, so this header needs no sockets header to compile. Value 0 has no
   entry: ErrorName(0) gives null. */
inline const TraceName ERROR_NAMES[] = {
    {10004, "WSAEINTR"},           {10009, "WSAEBADF"},
    {10013, "WSAEACCES"},          {10014, "WSAEFAULT"},
    {10022, "WSAEINVAL"},          {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK"},     {10036, "WSAEINPROGRESS"},
    {10037, "WSAEALREADY"},        {10038, "WSAENOTSOCK"},
    {10039, "WSAEDESTADDRREQ"},    {10040, "WSAEMSGSIZE"},
    {10041, "WSAEPROTOTYPE"},      {10042, "WSAENOPROTOOPT"},
    {10043, "WSAEPROTONOSUPPORT"}, {10044, "WSAESOCKTNOSUPPORT"},
    {10045, "WSAEOPNOTSUPP"},      {10046, "WSAEPFNOSUPPORT"},
    {10047, "WSAEAFNOSUPPORT"},    {10048, "WSAEADDRINUSE"},
    {10049, "WSAEADDRNOTAVAIL"},   {10050, "WSAENETDOWN"},
    {10051, "WSAENETUNREACH"},     {10052, "WSAENETRESET"},
    {10053, "WSAECONNABORTED"},    {10054, "WSAECONNRESET"},
    {10055, "WSAENOBUFS"},         {10056, "WSAEISCONN"},
    {10057, "WSAENOTCONN"},        {10058, "WSAESHUTDOWN"},
    {10059, "WSAETOOMANYREFS"},    {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED"},    {10062, "WSAELOOP"},
    {10063, "WSAENAMETOOLONG"},    {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH"},    {10066, "WSAENOTEMPTY"},
    {10067, "WSAEPROCLIM"},        {10068, "WSAEUSERS"},
    {10069, "WSAEDQUOT"},          {10070, "WSAESTALE"},
    {10071, "WSAEREMOTE"},         {10091, "WSASYSNOTREADY"},
    {10092, "WSAVERNOTSUPPORTED"}, {10093, "WSANOTINITIALISED"},
    {10101, "WSAEDISCON"},         {11001, "WSAHOST_NOT_FOUND"},
    {11002, "WSATRY_AGAIN"},       {11003, "WSANO_RECOVERY"},
    {11004, "WSANO_DATA"},         {0, nullptr}};

inline const TraceName FAMILY_NAMES[] = {{0, "AF_UNSPEC"}, {2, "AF_INET"}, {0, nullptr}};
inline const TraceName TYPE_NAMES[] = {
    {1, "SOCK_STREAM"}, {2, "SOCK_DGRAM"}, {3, "SOCK_RAW"}, {0, nullptr}};
inline const TraceName PROTOCOL_NAMES[] = {
    {0, "default protocol"}, {6, "IPPROTO_TCP"}, {17, "IPPROTO_UDP"}, {0, nullptr}};
inline const TraceName SHUTDOWN_NAMES[] = {
    {0, "SD_RECEIVE"}, {1, "SD_SEND"}, {2, "SD_BOTH"}, {0, nullptr}};
inline const TraceName LEVEL_NAMES[] = {{0xffff, "SOL_SOCKET"}, {6, "IPPROTO_TCP"}, {0, nullptr}};
/* Where long is 32 bits, as on Windows, the cast makes SO_DONTLINGER -129, the complement of
   SO_LINGER (0x80), so it matches an option name passed as a signed int. */
inline const TraceName SOCKET_OPTION_NAMES[] = {{0x0001, "SO_DEBUG"},
                                                {0x0002, "SO_ACCEPTCONN"},
                                                {0x0004, "SO_REUSEADDR"},
                                                {0x0008, "SO_KEEPALIVE"},
                                                {0x0010, "SO_DONTROUTE"},
                                                {0x0020, "SO_BROADCAST"},
                                                {0x0080, "SO_LINGER"},
                                                {0x0100, "SO_OOBINLINE"},
                                                {0x1001, "SO_SNDBUF"},
                                                {0x1002, "SO_RCVBUF"},
                                                {0x1005, "SO_SNDTIMEO"},
                                                {0x1006, "SO_RCVTIMEO"},
                                                {0x1007, "SO_ERROR"},
                                                {0x1008, "SO_TYPE"},
                                                {static_cast<long>(0xffffff7f), "SO_DONTLINGER"},
                                                {0, nullptr}};
/* Kept apart from the socket-level options because the numbers overlap: 1 is SO_DEBUG there and
   TCP_NODELAY here, so the option's level must decide the table. */
inline const TraceName TCP_OPTION_NAMES[] = {{1, "TCP_NODELAY"}, {0, nullptr}};
/* Flag tables: each entry one bit. */
inline const TraceName MESSAGE_FLAG_NAMES[] = {
    {1, "MSG_OOB"}, {2, "MSG_PEEK"}, {4, "MSG_DONTROUTE"}, {0, nullptr}};
inline const TraceName EVENT_FLAG_NAMES[] = {
    {0x01, "FD_READ"},    {0x02, "FD_WRITE"}, {0x04, "FD_OOB"}, {0x08, "FD_ACCEPT"},
    {0x10, "FD_CONNECT"}, {0x20, "FD_CLOSE"}, {0, nullptr}};

/* A name written into a small buffer. */
struct TraceText {
    /* Lives inside the returned object: a pointer to it from an unnamed result is good only until
       the end of that full expression. */
    char text[160];
};

/* The name of an error number, or null when it has none. */
inline const char *ErrorName(long value)
{
    for (const TraceName *n = ERROR_NAMES; n->name; n++)
        if (n->value == value)
            return n->name;
    return nullptr;
}

/* The value's name in the table, or the number itself. */
inline TraceText NameOf(const TraceName *table, long value)
{
    TraceText out;
    for (const TraceName *n = table; n->name; n++)
        if (n->value == value) {
            snprintf(out.text, sizeof(out.text), "%s", n->name);
            return out;
        }
    /* An unknown value still shows in the log: 23 looked up in FAMILY_NAMES gives "23". */
    snprintf(out.text, sizeof(out.text), "%ld", value);
    return out;
}

/* The set bits by name joined with '|', bits without a name in hex, "0" for none. */
inline TraceText FlagNames(const TraceName *table, long flags)
{
    TraceText out;
    out.text[0] = '\0';
    size_t at = 0;
    long left = flags;
    for (const TraceName *n = table; n->name; n++)
        if (left & n->value) {
            at += snprintf(out.text + at, sizeof(out.text) - at, "%s%s", at ? "|" : "", n->name);
            left &= ~n->value;
            if (at >= sizeof(out.text))
                return out;
        }
    if (left)
        snprintf(out.text + at, sizeof(out.text) - at, "%s0x%lx", at ? "|" : "", left);
    else if (!at)
        snprintf(out.text, sizeof(out.text), "0");
    return out;
}

/* An option's value as the log shows it, from the bytes of its buffer: SO_ERROR as the
 * error's number and name, SO_LINGER as its two fields, SO_TYPE by name, anything else as
 * the integer its first bytes hold (up to four, little-endian); "?" without bytes. */
inline TraceText OptionValueText(long level, long optname, const char *value, int length)
{
    TraceText out;
    if (!value || length <= 0) {
        snprintf(out.text, sizeof(out.text), "?");
        return out;
    }
    if (level == 0xffff && optname == 0x0080 && length >= 4) {
        unsigned short onoff, seconds;
        memcpy(&onoff, value, 2);
        memcpy(&seconds, value + 2, 2);
        snprintf(out.text, sizeof(out.text), "linger %s %u s", onoff ? "on" : "off", seconds);
        return out;
    }
    unsigned long number = 0;
    for (int i = 0; i < length && i < 4; i++)
        number |= static_cast<unsigned long>(static_cast<unsigned char>(value[i])) << (8 * i);
    long signedNumber =
        length >= 4 ? static_cast<long>(static_cast<int>(number)) : static_cast<long>(number);
    if (level == 0xffff && optname == 0x1007) {
        const char *name = ErrorName(signedNumber);
        snprintf(out.text, sizeof(out.text), name ? "%ld %s" : "%ld", signedNumber, name);
    } else if (level == 0xffff && optname == 0x1008) {
        out = NameOf(TYPE_NAMES, signedNumber);
    } else {
        snprintf(out.text, sizeof(out.text), "%ld", signedNumber);
    }
    return out;
}

#endif
