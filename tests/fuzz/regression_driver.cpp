// Replays saved fuzz inputs (seed corpora and past crashes) through a fuzz target as an ordinary test.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Replays every file of dir; -1 when the directory cannot be opened.
int replayDirectory(const char *directory)
{
    DIR *dir = ::opendir(directory);
    if (!dir)
        return -1;
    int replayed = 0;
    while (dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = std::string(directory) + "/" + entry->d_name;
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::printf("replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++replayed;
    }
    ::closedir(dir);
    return replayed;
}

} // namespace

// usage: <target>_replay CORPUS_DIR [REGRESSION_DIR...]
// The seed corpus must exist and hold inputs: a lost corpus would otherwise pass as a clean run.
// Regression folders are optional; a target without past crashes has none.
int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [REGRESSION_DIR...]\n", argv[0]);
        return 2;
    }
    const int seeds = replayDirectory(argv[1]);
    if (seeds <= 0) {
        std::fprintf(stderr, "corpus %s is %s\n", argv[1], seeds < 0 ? "missing" : "empty");
        return 1;
    }
    int replayed = seeds;
    for (int i = 2; i < argc; ++i) {
        const int found = replayDirectory(argv[i]);
        if (found > 0)
            replayed += found;
    }
    std::printf("%d inputs replayed\n", replayed);
    return 0;
}
