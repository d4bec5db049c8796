// Writes the engine's golden files: two inputs, valid patches and a container, and hostile variants.
//
// Run through scripts/make-golden-files.sh. The files are committed; rerun only when a format
// changes, and check that each lands in the folder of the outcome it must have.
#include "container.h"
#include "diff.h"
#include "ensemble.h"
#include "streams.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Text that compresses, with a few edits between old and new so the patches carry real work.
Bytes makeInput(bool changed)
{
    static const char *const words[] = {"update ", "client ", "version ", "patch ", "morvane ", "\n", "42 "};
    uint32_t state = 12345;
    std::string text;
    while (text.size() < 600) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % 7];
    }
    if (changed) {
        text.replace(100, 20, "a new paragraph that the old file does not have\n");
        text.erase(350, 40);
        text += "trailer of the new file\n";
    }
    return Bytes(text.begin(), text.end());
}

bool save(const std::string &path, const Bytes &bytes)
{
    if (bytes.empty()) {
        std::fprintf(stderr, "make_golden: nothing to write to %s\n", path.c_str());
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        std::fprintf(stderr, "make_golden: cannot write %s\n", path.c_str());
    return bool(out);
}

Bytes load(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes toBytes(const mvpatch::WriteStream &stream)
{
    return Bytes(stream.Buffer(), stream.Buffer() + stream.Length());
}

Bytes truncated(const Bytes &bytes)
{
    return Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2));
}

// Copies `raw` leading bytes, then rewrites the varint that follows them through edit.
Bytes withVarint(const Bytes &bytes, size_t raw, uint32_t (*edit)(uint32_t))
{
    mvpatch::ReadStream cursor(bytes.data() + raw, bytes.size() - raw);
    uint32_t value = 0;
    mvpatch::WriteStream out;
    if (!cursor.ReadVarint32(&value) || !out.Write(bytes.data(), raw) || !out.WriteVarint32(edit(value)) ||
        !out.Write(cursor.Current(), cursor.Remaining()))
        return Bytes();
    return toBytes(out);
}

// Offset just past the first `count` varints after `raw` leading bytes.
size_t pastVarints(const Bytes &bytes, size_t raw, int count)
{
    mvpatch::ReadStream cursor(bytes.data() + raw, bytes.size() - raw);
    uint32_t ignored;
    for (int i = 0; i < count; ++i)
        if (!cursor.ReadVarint32(&ignored))
            return bytes.size();
    return size_t(cursor.Current() - bytes.data());
}

uint32_t flipLowBit(uint32_t value)
{
    return value ^ 1u;
}

uint32_t huge(uint32_t)
{
    return 0xfffffff0u;
}

uint32_t unknownDirective(uint32_t)
{
    return 9;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_golden DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (const char *sub :
         {"", "/ensemble", "/ensemble/must-apply", "/ensemble/must-fail", "/difference", "/difference/must-apply",
          "/difference/must-fail", "/container", "/container/must-unpack", "/container/must-fail"})
        ::mkdir((dir + sub).c_str(), 0755);

    const Bytes oldFile = makeInput(false);
    const Bytes newFile = makeInput(true);
    bool ok = save(dir + "/old.bin", oldFile) && save(dir + "/new.bin", newFile);

    mvpatch::WriteStream ensemble;
    mvpatch::ReadStream oldStream(oldFile.data(), oldFile.size());
    mvpatch::ReadStream newStream(newFile.data(), newFile.size());
    ok = ok && mvpatch::GenerateEnsemblePatch(&oldStream, &newStream, &ensemble, mvpatch::EnsembleElements::Plain);
    const Bytes patch = toBytes(ensemble);
    // Header: magic, version, old checksum, new checksum, base prediction; then the stream set:
    // version, count, and the stream lengths.
    ok = ok && save(dir + "/ensemble/must-apply/plain.patch", patch) &&
         save(dir + "/ensemble/must-fail/truncated.patch", truncated(patch)) &&
         save(dir + "/ensemble/must-fail/bad-old-checksum.patch",
              withVarint(patch, pastVarints(patch, 0, 2), flipLowBit)) &&
         save(dir + "/ensemble/must-fail/bad-new-checksum.patch",
              withVarint(patch, pastVarints(patch, 0, 3), flipLowBit)) &&
         save(dir + "/ensemble/must-fail/oversize-stream-length.patch",
              withVarint(patch, pastVarints(patch, 0, 7), huge));

    Bytes diffs[2];
    for (int method : {0, 2}) {
        mvpatch::WriteStream diff;
        mvpatch::ReadStream from(oldFile.data(), oldFile.size());
        mvpatch::ReadStream to(newFile.data(), newFile.size());
        ok = ok && mvpatch::GenerateDiff(&from, &to, &diff, true, method);
        diffs[method / 2] = toBytes(diff);
        ok = ok && save(dir + "/difference/must-apply/method" + std::to_string(method) + ".patch", diffs[method / 2]);
    }
    // Magic (8 bytes), checksum of the new file, method byte, new size, then the runs.
    const Bytes &raw = diffs[0];
    const size_t sizeAt = pastVarints(raw, sizeof mvpatch::kDiffMagic, 1) + 1;
    ok = ok && save(dir + "/difference/must-fail/truncated.patch", truncated(raw)) &&
         save(dir + "/difference/must-fail/bad-checksum.patch",
              withVarint(raw, sizeof mvpatch::kDiffMagic, flipLowBit)) &&
         save(dir + "/difference/must-fail/oversize-new-size.patch", withVarint(raw, sizeAt, huge)) &&
         save(dir + "/difference/must-fail/oversize-run-length.patch",
              withVarint(raw, pastVarints(raw, sizeAt, 1), huge));

    // Magic, checksum of the content, directive, then one LZMA2 block.
    const std::string container = dir + "/container/must-unpack/plain.mvc";
    ok = ok && mvpatch::PackContainerFile(dir + "/new.bin", container, false);
    const Bytes packed = load(container);
    ok = ok && !packed.empty() && save(dir + "/container/must-fail/truncated.mvc", truncated(packed)) &&
         save(dir + "/container/must-fail/bad-checksum.mvc",
              withVarint(packed, pastVarints(packed, 0, 1), flipLowBit)) &&
         save(dir + "/container/must-fail/unknown-directive.mvc",
              withVarint(packed, pastVarints(packed, 0, 2), unknownDirective));
    if (!ok) {
        std::fprintf(stderr, "make_golden: could not write every file\n");
        return 1;
    }
    return 0;
}
