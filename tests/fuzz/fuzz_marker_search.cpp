// The stream end-marker search on any marker and bytes: the input's first byte gives the
// marker's length, the marker follows, the rest is the stream. Each completion must be where
// a plain comparison of the last bytes finds the marker, counting from the last completion.
#include "transfer/marker_search.h"
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t length = 1 + data[0] % 64;
    if (length > size - 1)
        length = size - 1;
    // The marker and the prefix table in blocks of their own exact sizes.
    BYTE *marker = static_cast<BYTE *>(malloc(length));
    memcpy(marker, data + 1, length);
    DWORD *fallback = static_cast<DWORD *>(malloc(length * sizeof(DWORD)));
    MarkerSearch search;
    StartMarkerSearch(&search, marker, static_cast<DWORD>(length), fallback);
    const uint8_t *stream = data + 1 + length;
    size_t count = size - 1 - length;
    size_t since = 0; // bytes fed since the last completion
    for (size_t t = 0; t < count; t++) {
        since++;
        bool expected = since >= length && memcmp(stream + t + 1 - length, marker, length) == 0;
        if ((FeedMarkerSearch(&search, stream[t]) != FALSE) != expected)
            abort();
        if (expected)
            since = 0;
    }
    free(fallback);
    free(marker);
    return 0;
}
