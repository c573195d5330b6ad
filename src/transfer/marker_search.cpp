/*
 * marker_search.cpp - the end-marker search of the stream reader: the classic prefix
 * table, so that every byte costs amortised constant time whatever the marker and the
 * peer's bytes, and no byte is looked at twice.
 */
#include "transfer/marker_search.h"

VOID StartMarkerSearch(MarkerSearch *search, const BYTE *lpMarker, DWORD cbMarker,
                       DWORD *lpFallback)
{
    search->marker = lpMarker;
    search->length = cbMarker;
    search->matched = 0;
    search->fallback = lpFallback;
    /* fallback[i]: the longest proper prefix of marker[0..i] that is also its suffix. */
    lpFallback[0] = 0;
    DWORD k = 0;
    for (DWORD i = 1; i < cbMarker; i++) {
        while (k > 0 && lpMarker[i] != lpMarker[k])
            k = lpFallback[k - 1];
        if (lpMarker[i] == lpMarker[k])
            k++;
        lpFallback[i] = k;
    }
}

BOOL FeedMarkerSearch(MarkerSearch *search, BYTE b)
{
    DWORD k = search->matched;
    while (k > 0 && search->marker[k] != b)
        k = search->fallback[k - 1];
    if (search->marker[k] == b)
        k++;
    if (k == search->length) {
        search->matched = 0;
        return TRUE;
    }
    search->matched = k;
    return FALSE;
}
