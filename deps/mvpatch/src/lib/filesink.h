// Declares FileSink, output written to a file in chunks through a ReplacementFile.
#pragma once

#include "files.h"
#include "outputsink.h"

#include <functional>
#include <utility>
#include <memory>
#include <string>

namespace mvpatch {

// Holds one chunk at a time and checksums the output as it goes. Nothing reaches path before
// Finish(); a sink destroyed unfinished leaves nothing behind.
class FileSink : public OutputSink
{
public:
    static constexpr size_t kDefaultChunk = 256 * 1024;

    explicit FileSink(const std::string &path, size_t chunk = kDefaultChunk,
                      Durability durability = Durability::kSynced);

    bool IsOpen() const { return file_.IsOpen() && chunk_; }
    uint8_t *Room(size_t wanted, size_t *granted) override;
    [[nodiscard]] bool Commit(size_t count) override;
    uint32_t Crc() const override { return crc_; }
    bool Failed() const override { return failed_; }
    // Bytes committed so far.
    uint64_t Length() const { return length_; }
    // Writes the last chunk, then commits the file (synced as the constructor was told).
    [[nodiscard]] bool Finish();
    // Called after each chunk reached the file, with the bytes written before it and with it.
    void SetWrittenHook(std::function<void(uint64_t before, uint64_t after)> hook) { hook_ = std::move(hook); }

private:
    bool flush();

    std::string path_;
    ReplacementFile file_;
    std::unique_ptr<uint8_t[]> chunk_;
    size_t size_;
    size_t used_ = 0;
    uint64_t length_ = 0;
    uint64_t written_ = 0;
    uint32_t crc_;
    std::function<void(uint64_t, uint64_t)> hook_;
    bool failed_ = false;
};

} // namespace mvpatch
