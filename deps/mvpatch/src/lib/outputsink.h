// Declares OutputSink, where a producer puts its output piece by piece instead of holding it whole.
#pragma once

#include <boost/noncopyable.hpp>
#include <cstddef>
#include <cstdint>

namespace mvpatch {

// The producer asks for room, fills some of it and commits what it filled. Room handed out stays
// valid until the next call.
class OutputSink : private boost::noncopyable
{
public:
    virtual ~OutputSink() = default;

    // Room for between 1 and wanted bytes (wanted > 0), their number in *granted; null when no
    // room can be made (the sink has logged why).
    virtual uint8_t *Room(size_t wanted, size_t *granted) = 0;
    // The first count bytes of the last room hold output now.
    [[nodiscard]] virtual bool Commit(size_t count) = 0;
    // CalculateCrc of everything committed.
    virtual uint32_t Crc() const = 0;
    // True once the sink could not take or keep output (memory or disk ran out).
    virtual bool Failed() const = 0;
};

} // namespace mvpatch
