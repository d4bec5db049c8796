// Test helpers for LZMA2 blocks: the writer's chunking for one test, and a walk over chunk headers.
#pragma once

#include "lzmaio.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

// Sets the writer's chunk length and thread count for one test.
class WriterTuning
{
public:
    WriterTuning(size_t chunkLength, unsigned threads) { mvpatch::SetLzma2WriterTuning(chunkLength, threads); }
    ~WriterTuning() { mvpatch::SetLzma2WriterTuning(0, 0); }
};

inline std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t> &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Lzma2ChunkHeader {
    size_t offset;   // of the control byte, from the stream's start
    uint8_t control; // 1 or 2 stored (with or without dictionary reset), 0x80 and up coded
    size_t unpacked;
    size_t length; // header and payload
};

// The chunks up to and including the end marker; stops early (without the marker) at a malformed
// or cut header.
inline std::vector<Lzma2ChunkHeader> lzma2Chunks(const uint8_t *stream, size_t length)
{
    std::vector<Lzma2ChunkHeader> chunks;
    size_t at = 0;
    while (at < length) {
        const uint8_t control = stream[at];
        if (control == 0) {
            chunks.push_back({at, 0, 0, 1});
            break;
        }
        const auto be16 = [&](size_t p) { return (size_t(stream[p]) << 8 | stream[p + 1]) + 1; };
        size_t header = 0, unpacked = 0, packed = 0;
        if (control == 1 || control == 2) {
            header = 3;
            if (at + header > length)
                break;
            unpacked = packed = be16(at + 1);
        } else if (control >= 0x80) {
            header = control >= 0xC0 ? 6 : 5;
            if (at + header > length)
                break;
            unpacked = (size_t(control & 0x1F) << 16) + be16(at + 1);
            packed = be16(at + 3);
        } else {
            break;
        }
        chunks.push_back({at, control, unpacked, header + packed});
        at += header + packed;
    }
    return chunks;
}

// The chunks of a block's stream, after its properties byte and size.
inline std::vector<Lzma2ChunkHeader> chunksOf(const std::vector<uint8_t> &block)
{
    mvpatch::ReadStream in(block.data(), block.size());
    uint8_t properties;
    uint32_t size;
    EXPECT_TRUE(in.Read(&properties, 1) && in.ReadVarint32(&size));
    return lzma2Chunks(in.Current(), in.Remaining());
}
