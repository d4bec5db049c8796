// Declares Lzma2Source, the content of an LZMA2 block decoded piece by piece as it is read.
#pragma once

#include "bytesource.h"
#include "streams.h"

namespace mvpatch {

// Decodes into one piece-sized buffer, so the content is never held whole. Forks decode the block
// again from its start up to where they stand; a fault met by any of them is the family's.
class Lzma2Source : public ByteSource
{
public:
    static constexpr size_t kDefaultPiece = 64 * 1024;

    // block starts at the block's properties byte; its bytes must outlive the source and its forks,
    // and forks must not outlive the source they came from.
    explicit Lzma2Source(const ReadStream &block, size_t piece = kDefaultPiece);
    ~Lzma2Source() override;

    // Reads the block's header and starts the decoder; false (logged) when either fails.
    [[nodiscard]] bool Open();
    // The content's size as the block declares it.
    uint32_t Size() const { return size_; }
    uint64_t Position() const { return position_; }
    // True once this source or any fork of it met corrupt data.
    bool FamilyFailed() const { return *family_; }

    [[nodiscard]] bool Next(size_t max, const uint8_t **data, size_t *count) override;
    [[nodiscard]] bool ReadInto(uint8_t *dest, size_t max, size_t *count) override;
    bool Failed() const override { return failed_; }
    std::unique_ptr<ByteSource> Fork() const override;

private:
    struct Decoder;

    // Decodes up to room bytes into dest: how many it made, 0 at the end or on a fault.
    size_t decode(uint8_t *dest, size_t room);
    bool fill();
    bool fault(int code);

    ReadStream block_;
    size_t piece_;
    std::unique_ptr<Decoder> decoder_;
    std::unique_ptr<uint8_t[]> buffer_;
    const uint8_t *at_ = nullptr;
    size_t left_ = 0;
    uint64_t produced_ = 0;
    uint64_t position_ = 0;
    uint32_t size_ = 0;
    bool ended_ = false;
    bool failed_ = false;
    bool familyFailed_ = false;
    bool *family_ = &familyFailed_;
};

} // namespace mvpatch
