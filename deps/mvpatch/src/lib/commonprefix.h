// Declares the word-at-a-time comparison that measures how far two byte runs agree.
#pragma once

#include <cstdint>
#include <cstring>

namespace mvpatch {

inline uint64_t LoadWord(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Length of the common prefix of a[0..limit) and b[0..limit).
inline int64_t CommonPrefix(const uint8_t *a, const uint8_t *b, int64_t limit)
{
    int64_t i = 0;
    while (i + 8 <= limit) {
        const uint64_t x = LoadWord(a + i) ^ LoadWord(b + i);
        if (x != 0)
            return i + (__builtin_ctzll(x) >> 3);
        i += 8;
    }
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

} // namespace mvpatch
