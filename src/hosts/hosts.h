/*
 * hosts.h - host names and addresses as the other parts see them: the look-up in the
 * calling thread's host file, and the copying of text results into callers' buffers.
 * The plain text functions beneath them are in host_text.h.
 */
#ifndef CORVNET_HOSTS_H
#define CORVNET_HOSTS_H

#include "core/internal.h"
#include "hosts/host_text.h"

/* The per-thread area a host-file look-up builds its hostent in. */
#define HOST_ENTRY_SIZE 1024
/* The longest path a host file or the default one may have, with its terminator. */
#define HOST_PATH_SIZE MAX_PATH

/* Answers a name (or dotted text) or, with lpszName null or empty, the address that
 * lpdwAddress points to, from the calling thread's host file. The hostent lives in the
 * thread's look-up area until its next look-up; null with the error recorded (0 when the
 * thread has no host file). By name, *lpdwAddress (when given) gets the entry's address,
 * INET_ADDRESS_NONE when none matched. */
struct hostent *LookupHostFile(LPCSTR lpszName, LPDWORD lpdwAddress);

/* The address of a name (or dotted text): the thread's host file first, then the provider;
 * INET_ADDRESS_NONE with LN_ERROR_INVALID_HOSTNAME recorded when neither knows it. */
DWORD ResolveHostName(LPCSTR lpszHostName);
/* The name of an address (network order, neither 0 nor INET_ADDRESS_NONE), the same way; null
 * with the error recorded. The text lives until the thread's next look-up. */
LPCSTR ResolveHostAddress(DWORD dwAddress);

/* Copies text as the A forms return it: at most cchDest - 1 characters and a terminator,
 * returning the count stored (0 when cchDest is below 1); with lpDest null, the text's
 * whole length. */
INT CopyTextResult(LPCSTR lpszText, LPSTR lpDest, INT cchDest);
/* The same for a W form: the text goes out in UTF-16 (StoreWideResult), the count returned
 * is the A form's (ANSI characters). No temporary buffer of the caller's size is made, so
 * any count is taken. */
INT CopyTextResultWide(LPCSTR lpszText, LPWSTR lpDest, INT cchDest);

#endif
