// Runs a fuzz target over saved inputs without libFuzzer: each argument is a
// file or a directory of files. Built into the sanitizer build (gcc or clang),
// so that the regression inputs and the corpora are replayed under ASan and
// UBSan wherever the test suite runs.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so that reading past it is caught.
    auto* data = new std::uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), data);
    LLVMFuzzerTestOneInput(data, bytes.size());
    delete[] data;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg))
                if (entry.is_regular_file()) run_file(entry.path()), ++count;
        } else if (std::filesystem::exists(arg)) {
            run_file(arg);
            ++count;
        }
    }
    std::printf("%s: %zu inputs replayed\n", argc > 0 ? argv[0] : "replay", count);
    return 0;
}
