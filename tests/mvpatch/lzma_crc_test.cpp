// Tests of the LZMA2 block and the engine checksum.
#include "capturelog.h"
#include "crc.h"
#include "lzma2chunks.h"
#include "lzmaio.h"
#include "testfiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mvpatch {
namespace {

// Counts the bytes up to the terminator, so the empty string checks the checksum of no input at
// all.
uint32_t crcOf(const char *text)
{
    return CalculateCrc(reinterpret_cast<const uint8_t *>(text), std::strlen(text));
}

TEST(Crc, KnownValues)
{
    // With no input the register keeps its start value 0xFFFFFFFF, so CalculateCrc returns the
    // register without a final inversion; the bitwise reference below follows the same rule.
    EXPECT_EQ(crcOf(""), 0xFFFFFFFFu);
    EXPECT_EQ(crcOf("abc"), 0xCADBBE3Du);
    EXPECT_EQ(crcOf("123456789"), 0x340BC6D9u);
}

TEST(Crc, UpdateContinuesAcrossPieces)
{
    const Bytes data = randomBytes(100000);
    const uint32_t whole = CalculateCrc(data.data(), data.size());
    // A zero-length call yields the start register, which seeds UpdateCrc. Chained pieces must
    // then equal one call: 100000 bytes give 128 pieces of 777 and a last piece of 544.
    uint32_t crc = CalculateCrc(nullptr, 0);
    for (size_t offset = 0; offset < data.size(); offset += 777)
        crc = UpdateCrc(crc, data.data() + offset, std::min<size_t>(777, data.size() - offset));
    EXPECT_EQ(crc, whole);
}

// Long inputs take a folded path in 16-byte lanes; every length around its boundaries and every
// alignment must give the plain bitwise register.
TEST(Crc, MatchesBitwiseRegisterAtEveryLengthAndAlignment)
{
    // Reference register, one bit per step with the reflected polynomial 0xEDB88320. The
    // expression 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in only then.
    const auto bitwise = [](const uint8_t *data, size_t length) {
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t i = 0; i < length; ++i) {
            crc ^= data[i];
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return crc;
    };
    const Bytes data = randomBytes(70000);
    // Offsets 0 to 3 move the start off any alignment. The lengths sit just below, at and just
    // above multiples of 16 and 64. The largest read is 3 + 65536 bytes, inside the 70000
    // generated.
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t length : {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 255, 1000, 4103, 65536}) {
            EXPECT_EQ(CalculateCrc(data.data() + offset, length), bitwise(data.data() + offset, length))
                << "offset " << offset << " length " << length;
        }
    }
}

TEST(Lzma2Block, RoundTripsBackToBackBlocksFromOneCursor)
{
    // Three blocks go into one WriteStream: one from a buffer, one drained from a ReadStream
    // cursor, and one empty. The compressible input should shrink below a quarter, the random
    // input should stay near its size, and 200 bytes cover the headers.
    const Bytes first = compressibleBytes(200000);
    const Bytes second = randomBytes(5000);
    WriteStream packed;
    ASSERT_TRUE(WriteLzma2(first.data(), first.size(), &packed));
    ReadStream secondSource(second.data(), second.size());
    ASSERT_TRUE(WriteLzma2(&secondSource, &packed));
    EXPECT_TRUE(secondSource.Empty());
    ASSERT_TRUE(WriteLzma2(nullptr, 0, &packed));
    EXPECT_LT(packed.Length(), first.size() / 4 + second.size() + 200);

    // One cursor reads all three blocks, so each read must stop exactly at its block's end for the
    // next one to start right.
    ReadStream in(packed);
    WriteStream a, b, c;
    ASSERT_TRUE(ReadLzma2(&in, &a));
    ASSERT_TRUE(ReadLzma2(&in, &b));
    ASSERT_TRUE(ReadLzma2(&in, &c));
    EXPECT_TRUE(in.Empty());
    EXPECT_EQ(Bytes(a.Buffer(), a.Buffer() + a.Length()), first);
    EXPECT_EQ(Bytes(b.Buffer(), b.Buffer() + b.Length()), second);
    EXPECT_EQ(c.Length(), 0u);
}

TEST(Lzma2Block, ChunkedReadMatchesOneCallRead)
{
    const Bytes data = compressibleBytes(3 << 20);
    WriteStream packed;
    ASSERT_TRUE(WriteLzma2(data.data(), data.size(), &packed));
    // The trailing bytes show that the chunked reader leaves the cursor just after the block, with
    // 4 bytes remaining.
    ASSERT_TRUE(packed.Write("tail", 4));
    ReadStream in(packed);
    Bytes out;
    ASSERT_TRUE(ReadLzma2Chunked(&in, [&](const uint8_t *chunk, size_t length) {
        out.insert(out.end(), chunk, chunk + length);
        return true;
    }));
    EXPECT_EQ(out, data);
    EXPECT_EQ(in.Remaining(), 4u);
}

// Long blocks are coded in two halves on two threads: both readers must see one stream, for
// every kind of content, just under, at and past the length where the split starts.
struct SplitCase {
    Lzma2Content content;
    size_t length;
};

std::string splitCaseName(const ::testing::TestParamInfo<SplitCase> &info)
{
    // Indexed by the enum's integer value, so this order must match General, Difference and
    // EnsembleBody as 0, 1 and 2.
    static const char *const kinds[] = {"General", "Difference", "EnsembleBody"};
    return std::string(kinds[int(info.param.content)]) + "_" + std::to_string(info.param.length);
}

class Lzma2Halves : public ::testing::TestWithParam<SplitCase>
{
};

TEST_P(Lzma2Halves, RoundTripWithBothReaders)
{
    const Bytes data = compressibleBytes(GetParam().length);
    WriteStream packed;
    // The 64 KiB argument is the dictionary limit, the same position writtenBlock fills from its
    // dictionaryLimit.
    ASSERT_TRUE(WriteLzma2(data.data(), data.size(), &packed, 64 << 10, GetParam().content));
    ASSERT_TRUE(packed.Write("tail", 4));

    ReadStream whole(packed);
    WriteStream decoded;
    ASSERT_TRUE(ReadLzma2(&whole, &decoded));
    EXPECT_EQ(Bytes(decoded.Buffer(), decoded.Buffer() + decoded.Length()), data);
    EXPECT_EQ(whole.Remaining(), 4u);

    ReadStream chunked(packed);
    Bytes out;
    ASSERT_TRUE(ReadLzma2Chunked(&chunked, [&](const uint8_t *chunk, size_t length) {
        out.insert(out.end(), chunk, chunk + length);
        return true;
    }));
    EXPECT_EQ(out, data);
    EXPECT_EQ(chunked.Remaining(), 4u);
}

INSTANTIATE_TEST_SUITE_P(AroundTheSplit, Lzma2Halves,
                         ::testing::Values(SplitCase{Lzma2Content::General, (1 << 20) - 1},
                                           SplitCase{Lzma2Content::General, 1 << 20},
                                           SplitCase{Lzma2Content::Difference, (1 << 20) + 1},
                                           SplitCase{Lzma2Content::EnsembleBody, (2 << 20) + 7}),
                         splitCaseName);

// The generator compares a quick estimate with a fully coded length: it must not come out below
// the written length, nor so far above it that a clearly smaller alternative is missed.
TEST(Lzma2Block, QuickEstimateIsAtOrAboveTheWrittenLengthAndClose)
{
    // The stride grows by i % 13, so it lies between 997 and 1009. For example, i = 997 gets the
    // value 124 (997 >> 3), and the next change is at 997 + 997 + 9 = 2003.
    Bytes sparseChanges(3 << 20, 0);
    for (size_t i = 0; i < sparseChanges.size(); i += 997 + (i % 13))
        sparseChanges[i] = uint8_t(i >> 3);
    const Bytes mixed = compressibleBytes(1 << 20);
    // The cast gives the first pair a const Bytes pointer, so both pairs have one type and can
    // share the initializer list.
    for (const auto &[data, content] : {std::pair{static_cast<const Bytes *>(&sparseChanges), Lzma2Content::Difference},
                                        std::pair{&mixed, Lzma2Content::EnsembleBody}}) {
        WriteStream written;
        ASSERT_TRUE(WriteLzma2(data->data(), data->size(), &written, 256 << 10, content));
        size_t estimate = 0;
        ASSERT_TRUE(EstimateLzma2Length(data->data(), data->size(), 256 << 10, content, &estimate));
        // The estimate may not fall below the written length and must stay under one and a half
        // times it.
        EXPECT_GE(estimate, written.Length());
        EXPECT_LT(estimate, written.Length() * 3 / 2);
    }
}

// Rewrites the size varint of a block that holds "hello world".
Bytes blockWithDeclaredSize(uint32_t size)
{
    const char *text = "hello world";
    WriteStream packed;
    EXPECT_TRUE(WriteLzma2(reinterpret_cast<const uint8_t *>(text), 11, &packed));
    WriteStream out;
    // Byte 0 is the properties byte. The original varint for 11 is one byte, so the body is copied
    // from offset 2. Sizes of 128 and up take more varint bytes and lengthen the block.
    EXPECT_TRUE(out.Write(packed.Buffer(), 1));
    EXPECT_TRUE(out.WriteVarint32(size));
    EXPECT_TRUE(out.Write(packed.Buffer() + 2, packed.Length() - 2)); // 11 takes one varint byte
    return Bytes(out.Buffer(), out.Buffer() + out.Length());
}

TEST(Lzma2Block, DeclaredSizeMismatchFailsWithoutMovingCursor)
{
    // Sizes one above and one below the real 11, zero, and a very large value. Each must fail
    // before the cursor moves, with the error prefix logged, and must also fail through the
    // chunked reader.
    for (uint32_t size : {12u, 10u, 0u, 0xFFFFFFu}) {
        const Bytes block = blockWithDeclaredSize(size);
        CaptureLog log;
        ReadStream in(block.data(), block.size());
        WriteStream out;
        EXPECT_FALSE(ReadLzma2(&in, &out)) << size;
        EXPECT_EQ(in.Current(), in.Start());
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages.back().rfind("Error uncompressing data ", 0), 0u) << log.joined();

        ReadStream again(block.data(), block.size());
        EXPECT_FALSE(ReadLzma2Chunked(&again, [](const uint8_t *, size_t) { return true; })) << size;
    }
    const Bytes good = blockWithDeclaredSize(11);
    ReadStream in(good.data(), good.size());
    WriteStream out;
    EXPECT_TRUE(ReadLzma2(&in, &out));
}

TEST(Lzma2Block, DeclaredSizeIsBoundedByTheCompressedLength)
{
    // A block may expand at most 16384-fold plus 64 KiB; beyond that nothing is reserved for it.
    const size_t body = blockWithDeclaredSize(11).size() - 2;
    // The body is the block without its properties byte and one-byte varint. At exactly the limit
    // the sink reserves the space and decoding then fails on the size mismatch. One above the
    // limit, nothing is reserved.
    const uint32_t limit = static_cast<uint32_t>(body * 16384 + 65536);
    for (uint32_t size : {limit, limit + 1}) {
        const Bytes block = blockWithDeclaredSize(size);
        CaptureLog log;
        ReadStream in(block.data(), block.size());
        WriteStream out;
        EXPECT_FALSE(ReadLzma2(&in, &out));
        EXPECT_EQ(out.Capacity() >= limit, size == limit) << size;
    }
}

TEST(Lzma2Block, TruncatedHeadersAndBodiesFail)
{
    struct Case {
        Bytes bytes;
        const char *message;
    };
    const Bytes good = blockWithDeclaredSize(11);
    // The cases are: nothing to read; a properties byte with no size; a varint whose continuation
    // bit promises a byte that is missing; a body cut by one byte; and a bad properties byte. The
    // cases with a null message are checked only for the decoder's error prefix.
    const Case cases[] = {
        {{}, "Error read LZMA2 properties"},
        {{good[0]}, "Error read LZMA2 unpack size"},
        {{good[0], 0x80}, "Error read LZMA2 unpack size"},
        {Bytes(good.begin(), good.end() - 1), nullptr},
        {{41, 11, 0x01, 0x00}, nullptr}, // properties byte out of range
    };
    for (const Case &c : cases) {
        CaptureLog log;
        ReadStream in(c.bytes.data(), c.bytes.size());
        WriteStream out;
        EXPECT_FALSE(ReadLzma2(&in, &out));
        ASSERT_FALSE(log.messages.empty());
        if (c.message)
            EXPECT_EQ(log.messages.back(), c.message);
        else
            EXPECT_EQ(log.messages.back().rfind("Error uncompressing data ", 0), 0u) << log.joined();
    }
}

TEST(Lzma2Block, FailedSinkIsRefused)
{
    const Bytes good = blockWithDeclaredSize(11);
    WriteStream out;
    // Reserving half the address space fails first. ReadLzma2 must then refuse the sink and log
    // the allocation message instead of decoding into it.
    ASSERT_FALSE(out.Reserve(std::numeric_limits<size_t>::max() / 2));
    CaptureLog log;
    ReadStream in(good.data(), good.size());
    EXPECT_FALSE(ReadLzma2(&in, &out));
    EXPECT_TRUE(log.contains("unable to allocate sink space"));
}

Bytes writtenBlock(const Bytes &data, size_t chunkLength = 0, unsigned threads = 0, uint32_t dictionaryLimit = 0)
{
    // The tuning lasts until return, so only this write sees it. Zeros are also what the tuning's
    // destructor sets back.
    WriterTuning tuning(chunkLength, threads);
    WriteStream packed;
    EXPECT_TRUE(WriteLzma2(data.data(), data.size(), &packed, dictionaryLimit));
    return Bytes(packed.Buffer(), packed.Buffer() + packed.Length());
}

void expectBothReadersRestore(const Bytes &block, const Bytes &data)
{
    ReadStream whole(block.data(), block.size());
    WriteStream decoded;
    ASSERT_TRUE(ReadLzma2(&whole, &decoded));
    EXPECT_TRUE(whole.Empty());
    EXPECT_TRUE(Bytes(decoded.Buffer(), decoded.Buffer() + decoded.Length()) == data);
    ReadStream chunked(block.data(), block.size());
    Bytes out;
    // The input handed back runs on from the stream's start without gaps, to the block's end.
    const uint8_t *released = nullptr;
    // The chunked reader gets a second callback that hands back consumed input. Each hand-back
    // must start where the previous one ended, and the last must end at the block's end.
    ASSERT_TRUE(ReadLzma2Chunked(
        &chunked,
        [&](const uint8_t *chunk, size_t length) {
            out.insert(out.end(), chunk, chunk + length);
            return true;
        },
        [&](const uint8_t *input, size_t length) {
            EXPECT_TRUE(released == nullptr || input == released);
            released = input + length;
        }));
    EXPECT_TRUE(out == data);
    EXPECT_EQ(released, block.data() + block.size());
}

struct ChunkingCase {
    const char *name;
    Bytes data;
    uint32_t dictionaryLimit = 0;
};

// Mostly zeros with sparse changed bytes, as difference payloads are.
Bytes sparseChanges(size_t length)
{
    Bytes data(length, 0);
    for (size_t i = 0; i < length; i += 997 + (i % 13))
        data[i] = uint8_t(i >> 3);
    return data;
}

std::vector<ChunkingCase> chunkingCases()
{
    const Bytes text = compressibleBytes(100000, 3);
    // The same text sits on both sides of the random run, so the second copy can be coded as
    // matches of the first.
    return {{"Empty", {}},
            {"OneByte", {'x'}},
            {"Text", compressibleBytes(300000)},
            {"Random", randomBytes(1 << 20)},
            {"RandomBetweenText", joined({text, randomBytes(1 << 20), text})},
            {"ShortRandomRun", joined({text, randomBytes(70000), text})},
            // Long enough to be halved for its small window without any tuning.
            {"SparseInSmallWindow", sparseChanges((2 << 20) + 3), 64 << 10}};
}

class Lzma2Chunking : public ::testing::TestWithParam<ChunkingCase>
{
};

// The bytes depend on the input alone: one thread or two, every chunk length gives a block that
// both readers restore, and each chunk starts with a dictionary reset of its own.
TEST_P(Lzma2Chunking, SameBytesOnOneAndTwoThreads)
{
    const Bytes &data = GetParam().data;
    // Zero leaves chunking to the writer; 65536 + 7 does not divide the 64 KiB stored chunks.
    for (const size_t chunkLength : {size_t(0), size_t(150000), size_t(65536 + 7)}) {
        SCOPED_TRACE("chunk length " + std::to_string(chunkLength));
        const Bytes one = writtenBlock(data, chunkLength, 1, GetParam().dictionaryLimit);
        const Bytes two = writtenBlock(data, chunkLength, 2, GetParam().dictionaryLimit);
        EXPECT_TRUE(one == two);
        expectBothReadersRestore(two, data);
        const std::vector<Lzma2ChunkHeader> chunks = chunksOf(two);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks.back().control, 0);
        // Control 1 is a stored chunk with dictionary reset, and 0xE0 and up is a coded chunk with
        // dictionary reset.
        const size_t resets = size_t(std::count_if(chunks.begin(), chunks.end(), [](const Lzma2ChunkHeader &c) {
            return c.control == 1 || c.control >= 0xE0;
        }));
        // Each piece should open with a reset. For example, Text at 300000 bytes with 150000 gives
        // 2 and with 65543 gives 5. With no chunk length, a dictionary limit means the block is
        // halved (2), else 1. Capping by data.size() expects 0 for Empty and 1 for OneByte.
        const size_t pieces = chunkLength != 0                  ? (data.size() + chunkLength - 1) / chunkLength
                              : GetParam().dictionaryLimit != 0 ? 2
                                                                : 1;
        EXPECT_GE(resets, std::min<size_t>(pieces, data.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Lzma2Chunking, ::testing::ValuesIn(chunkingCases()),
                         [](const ::testing::TestParamInfo<ChunkingCase> &info) { return info.param.name; });

// Data that does not compress skips the encoder and goes out in whole 64 KiB stored chunks; data
// that only looks so, because it repeats, stays with the encoder, which codes the repeats.
struct StoredCase {
    const char *name;
    Bytes data;
    size_t minimumStoredChunks;
    size_t maximumStoredChunks;
    size_t maximumLength;
};

std::vector<StoredCase> storedCases()
{
    const Bytes text = compressibleBytes(300000, 3);
    const Bytes random = randomBytes(1 << 20, 4);
    // Half is the first 512 KiB of the random bytes. RandomTwiceNearby repeats it after only 64
    // KiB of text, so the repeat is coded as a match: no stored chunks, and little more than one
    // half in size.
    const Bytes half(random.begin(), random.begin() + (512 << 10));
    Bytes tiled;
    // 256 copies of the same 4096 random bytes make 1 MiB that looks random per window but
    // repeats, so it must code within 16 KiB.
    for (int i = 0; i < 256; ++i)
        tiled.insert(tiled.end(), random.begin(), random.begin() + 4096);
    // 1 MiB of random data is 16 stored chunks of 64 KiB, each with a 3-byte header. The bounds
    // allow that plus small overhead, and for the text around it, half its size.
    return {
        {"RandomBetweenText", joined({text, random, text}), 14, 16, random.size() + 16 * 3 + text.size() / 2},
        {"RandomAlone", random, 16, 16, random.size() + 16 * 3 + 16},
        {"RandomTwiceNearby", joined({half, compressibleBytes(65536), half}), 0, 0, half.size() + 40000},
        {"TiledRandomPattern", tiled, 0, 0, 16384},
    };
}

class Lzma2Stored : public ::testing::TestWithParam<StoredCase>
{
};

TEST_P(Lzma2Stored, IncompressibleRunsAreStoredWholeAndCopiesAreCoded)
{
    const StoredCase &c = GetParam();
    const Bytes block = writtenBlock(c.data);
    expectBothReadersRestore(block, c.data);
    const std::vector<Lzma2ChunkHeader> chunks = chunksOf(block);
    const size_t wholeStored = size_t(std::count_if(chunks.begin(), chunks.end(), [](const Lzma2ChunkHeader &h) {
        // Only full 64 KiB stored chunks count, whether or not they reset the dictionary.
        return (h.control == 1 || h.control == 2) && h.unpacked == 65536;
    }));
    EXPECT_GE(wholeStored, c.minimumStoredChunks);
    EXPECT_LE(wholeStored, c.maximumStoredChunks);
    EXPECT_LE(block.size(), c.maximumLength);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Lzma2Stored, ::testing::ValuesIn(storedCases()),
                         [](const ::testing::TestParamInfo<StoredCase> &info) { return info.param.name; });

TEST(Lzma2Block, SmallInputUsesSmallDictionary)
{
    WriteStream packed;
    const uint8_t byte = 'x';
    ASSERT_TRUE(WriteLzma2(&byte, 1, &packed));
    EXPECT_EQ(packed.Buffer()[0], 0); // 4 KiB dictionary code
}

} // namespace
} // namespace mvpatch
