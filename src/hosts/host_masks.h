/*
 * host_masks.h - wildcard masks over host names and dotted address text: pure text logic,
 * no window or socket code, so that it builds and is tested (and fuzzed) on its own. The
 * texts are counted, not terminated, and never copied: any length is fine.
 */
#ifndef CORVNET_HOST_MASKS_H
#define CORVNET_HOST_MASKS_H

/* Whether the host text of cchHost characters matches the mask of cchMask characters.
 * ASCII letters compare without case; "?" takes one character; "*" takes characters up to
 * the first one equal to the mask's next character and never gives them back, except that
 * a "*" followed only by literal text matches when the rest of the host ends with that
 * text. A mask that ends in "*" needs at least one character for it. Empty texts match
 * only each other. */
int MatchHostMask(const char *lpHost, unsigned int cchHost, const char *lpMask,
                  unsigned int cchMask);

/* Whether the host text matches at least one mask of the list: masks separated by ";",
 * the empty ones skipped, spaces kept as part of a mask. An empty host or a list without
 * masks matches nothing. */
int MatchHostMaskList(const char *lpHost, unsigned int cchHost, const char *lpList,
                      unsigned int cchList);

#endif
