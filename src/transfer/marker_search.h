/*
 * marker_search.h - finding an end marker in a stream of bytes as they arrive, one at a
 * time, wherever the marker begins: also inside a partial match that a later byte broke
 * (CR LF CR LF . CR LF holds the marker CR LF . CR LF from its third byte on). Pure logic,
 * no sockets: the stream reader feeds it every byte it delivers.
 */
#ifndef CORVNET_MARKER_SEARCH_H
#define CORVNET_MARKER_SEARCH_H

#include <windows.h>

struct MarkerSearch {
    const BYTE *marker;
    DWORD length;
    DWORD matched;   /* bytes of the marker that the last bytes fed match */
    DWORD *fallback; /* length entries: where a match of i + 1 bytes goes on after a miss */
};

/* Prepares a search for the marker of cbMarker bytes (at least 1), with lpFallback room
 * for cbMarker DWORDs. */
VOID StartMarkerSearch(MarkerSearch *search, const BYTE *lpMarker, DWORD cbMarker,
                       DWORD *lpFallback);
/* Feeds one byte; TRUE when it completes the marker (the search then starts afresh). */
BOOL FeedMarkerSearch(MarkerSearch *search, BYTE b);

#endif
