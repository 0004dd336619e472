// SPDX-License-Identifier: GPL-3.0-or-later
// Runs every file under the directories or files named through the fuzz
// target's entry point once, in name order: the seeds as an ordinary test in
// every build, whatever the compiler.  The target aborts on a wrong scan; the
// name of the input it was given is written before each.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

// The regular files at path: path itself, or those below it, sorted.
std::vector<std::filesystem::path> inputs_at(const std::filesystem::path &path)
{
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::is_directory(path)) {
        found.push_back(path);
        return found;
    }
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.is_regular_file())
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// Hands the file's bytes to the target; false when it cannot be read.
bool replay(const std::filesystem::path &input)
{
    std::ifstream file(input, std::ios::binary);
    if (!file)
        return false;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
    if (file.bad())
        return false;
    std::printf("%s (%zu bytes)\n", input.c_str(), bytes.size());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto &input : inputs_at(argv[i])) {
            if (!replay(input)) {
                std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
                return 1;
            }
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "replay: no input found\n");
        return 1;
    }
    std::printf("%zu inputs replayed\n", replayed);
    return 0;
}
