// Defines the engine's 32-bit checksum: zlib's CRC-32, long inputs folded by carry-less multiplication.
#include "crc.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>
#include <wmmintrin.h>
#define MVPATCH_FOLDED_CRC 1
#endif

namespace mvpatch {

namespace {

uint32_t tableCrc(uint32_t crc, const uint8_t *data, size_t length)
{
    // zlib works on the finished (inverted) CRC-32; the engine keeps the raw register.
    uLong finished = ~crc;
    while (length > 0) {
        const size_t chunk = std::min<size_t>(length, std::numeric_limits<uInt>::max());
        finished = crc32(finished, data, static_cast<uInt>(chunk));
        data += chunk;
        length -= chunk;
    }
    return ~static_cast<uint32_t>(finished);
}

#ifdef MVPATCH_FOLDED_CRC

constexpr size_t kFoldedMinimum = 64;

#define MVPATCH_CLMUL __attribute__((target("pclmul,sse2")))

inline __m128i load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Carries lane x 128 bits further along (k holds the two powers of x for the distance) into next.
MVPATCH_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// Folds the raw register over length bytes (at least 64, a multiple of 16): four 128-bit lanes
// folded 64 bytes at a time, then into one lane, then reduced to 32 bits (Barrett). The constants
// are powers of x modulo the reflected CRC-32 polynomial.
MVPATCH_CLMUL uint32_t foldedCrc(uint32_t crc, const uint8_t *data, size_t length)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(data + 16), x3 = load(data + 32), x4 = load(data + 48);
    data += 64;
    length -= 64;
    for (; length >= 64; data += 64, length -= 64) {
        x1 = fold(x1, k1k2, load(data));
        x2 = fold(x2, k1k2, load(data + 16));
        x3 = fold(x3, k1k2, load(data + 32));
        x4 = fold(x4, k1k2, load(data + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; length >= 16; data += 16, length -= 16)
        x1 = fold(x1, k3k4, load(data));

    // 128 to 64 bits, then 64 to 32 by Barrett reduction.
    __m128i x2r = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
    x2r = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2r);
    x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, low32), poly, 0x00);
    x1 = _mm_xor_si128(x1, x2r);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

bool hasCarrylessMultiply()
{
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return has;
}

#endif

} // namespace

uint32_t CalculateCrc(const uint8_t *data, size_t length)
{
    return UpdateCrc(0xFFFFFFFFu, data, length);
}

uint32_t UpdateCrc(uint32_t crc, const uint8_t *data, size_t length)
{
#ifdef MVPATCH_FOLDED_CRC
    if (length >= kFoldedMinimum && hasCarrylessMultiply()) {
        const size_t folded = length & ~size_t(15);
        crc = foldedCrc(crc, data, folded);
        data += folded;
        length -= folded;
    }
#endif
    return tableCrc(crc, data, length);
}

} // namespace mvpatch
