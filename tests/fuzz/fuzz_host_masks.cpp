// The host mask rule on any host and mask list ("host\nlist"; without a line feed the whole
// input is the host and the mask): no read outside the counted texts, case does not matter,
// and where a star's literal tail holds its first character once, the answer is the one of
// the rule aligning on the last occurrence of that character (transcribed below).
#include "hosts/host_masks.h"
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

char Upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool AligningOnLastOccurrence(const char *s, size_t n, const char *p, size_t m)
{
    size_t i = 0, j = 0;
    for (;;) {
        if (i == n || j == m)
            return i == n && j == m;
        char c = Upper(p[j]);
        if (c == '?') {
            i++;
            j++;
            continue;
        }
        if (c == '*') {
            j++;
            while (i < n && !(j < m && Upper(s[i]) == Upper(p[j])))
                i++;
            bool wildcards = false;
            for (size_t k = j; k < m; k++)
                wildcards = wildcards || p[k] == '*' || p[k] == '?';
            if (wildcards)
                continue;
            if (i == n)
                return j == m;
            for (size_t k = i + 1; k < n; k++) {
                if (Upper(s[k]) == Upper(p[j]))
                    i = k;
            }
            continue;
        }
        if (c != Upper(s[i]))
            return false;
        i++;
        j++;
    }
}

// Whether the text after the mask's last star (if it is the last wildcard) holds its own
// first character only once.
bool TailStartsUniquely(const char *p, size_t m)
{
    size_t last = m;
    for (size_t k = 0; k < m; k++) {
        if (p[k] == '*' || p[k] == '?')
            last = k;
    }
    if (last == m || p[last] != '*' || last + 1 == m)
        return true;
    for (size_t k = last + 2; k < m; k++) {
        if (Upper(p[k]) == Upper(p[last + 1]))
            return false;
    }
    return true;
}

char *Copy(const uint8_t *data, size_t size, bool upper)
{
    char *copy = static_cast<char *>(malloc(size ? size : 1));
    for (size_t k = 0; k < size; k++)
        copy[k] = upper ? Upper(static_cast<char>(data[k])) : static_cast<char>(data[k]);
    return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *feed = static_cast<const uint8_t *>(memchr(data, '\n', size));
    size_t hostSize = feed ? static_cast<size_t>(feed - data) : size;
    const uint8_t *list = feed ? feed + 1 : data;
    size_t listSize = feed ? size - hostSize - 1 : size;
    // Counted texts in blocks of their own exact sizes, without terminators.
    char *host = Copy(data, hostSize, false);
    char *mask = Copy(list, listSize, false);
    char *upperHost = Copy(data, hostSize, true);
    unsigned int n = static_cast<unsigned int>(hostSize), m = static_cast<unsigned int>(listSize);

    int inList = MatchHostMaskList(host, n, mask, m);
    if (inList != MatchHostMaskList(upperHost, n, mask, m))
        abort();
    int whole = MatchHostMask(host, n, mask, m);
    if (whole != MatchHostMask(upperHost, n, mask, m))
        abort();
    if (TailStartsUniquely(mask, listSize) &&
        (whole != 0) != AligningOnLastOccurrence(host, hostSize, mask, listSize))
        abort();
    // A list of one mask answers as that mask does.
    if (m > 0 && n > 0 && !memchr(mask, ';', m) && inList != whole)
        abort();

    free(upperHost);
    free(mask);
    free(host);
    return 0;
}
