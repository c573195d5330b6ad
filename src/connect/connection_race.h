/*
 * connection_race.h - a blocking connect to a name of several addresses: the attempts race,
 * as RFC 8305 describes.
 */
#ifndef CORVNET_CONNECTION_RACE_H
#define CORVNET_CONNECTION_RACE_H

#include "connect/address_list.h"

/* Connects to the addresses in their order, within nSeconds: the first attempt, then the next
 * each time RACE_DELAY_MS pass without an answer (at once when one fails); the first to
 * connect wins and the others are closed. Each attempt binds to the local IPv4 address and
 * port when one is given (an IPv6 attempt to any address with that port). Returns the
 * connected socket (still non-blocking), its address's index in *lpnWinner; or
 * INVALID_SOCKET with the most telling error recorded: a refusal over any other failure over
 * a timeout (LN_ERROR_OPERATION_TIMEOUT when none failed before the time ran out). */
SOCKET RaceConnections(const ConnectAddresses *lpAddresses, UINT nPort, UINT nSeconds,
                       DWORD dwLocalAddress, UINT nLocalPort, int *lpnWinner);

/* Of the most telling failure so far (0: none) and a new one (0: none), the one to keep: a
 * refusal over any other failure over a timeout, the earlier of equals. */
int MoreTellingError(int nBest, int nError);

/* How long the race waits for an attempt before it starts the next. */
#define RACE_DELAY_MS 250

#endif
