// A driver for the fuzz targets without libFuzzer: runs every file given (or every file in a
// folder given), then, with --mutate N, N inputs made from those files by a deterministic random
// mutator. It gives the targets a place in the ordinary test run (the corpus as regression cases)
// and a fuzzing loop on any compiler.
//
//   fuzz_<name> [--mutate N] [--seed S] [--max-len BYTES] [--crash-file PATH] <file or folder>...
//
// When an input breaks the target, the driver names it (a corpus file) or writes it to the crash
// file (a mutated input) before the process ends, so that it can be replayed and kept.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"

// Present when the program is built with AddressSanitizer or UndefinedBehaviorSanitizer: they end
// the process themselves, so the crash report is written from their death callback.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

struct Current {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    const char* name = nullptr;  // a corpus file, or null for a mutated input
    const char* crash_file = nullptr;  // where a mutated input that fails is written
};
Current g_current;

void write_text(const char* text)
{
    if (!text)
        return;
    const ssize_t written = ::write(2, text, std::strlen(text));
    (void)written;
}

// Async-signal-safe: only write, open and close.
void report_current_input()
{
    if (!g_current.data && g_current.size == 0)
        return;
    if (g_current.name) {
        write_text("fuzz: the failing input is ");
        write_text(g_current.name);
        write_text("\n");
        return;
    }
    const int fd = ::open(g_current.crash_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        write_text("fuzz: could not write the failing input\n");
        return;
    }
    std::size_t done = 0;
    while (done < g_current.size) {
        const ssize_t n = ::write(fd, g_current.data + done, g_current.size - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    write_text("fuzz: the failing input was written to ");
    write_text(g_current.crash_file);
    write_text("\n");
}

void on_fatal_signal(int signal_number)
{
    report_current_input();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

void install_crash_reports()
{
    for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        ::signal(s, on_fatal_signal);
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(report_current_input);
}

void run_one(const std::vector<std::uint8_t>& input, const char* name)
{
    g_current.data = input.data();
    g_current.size = input.size();
    g_current.name = name;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_current = {nullptr, 0, nullptr, g_current.crash_file};
}

// splitmix64: small, fast and the same on every machine, so a run is repeatable from its seed.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t m_state;
};

// Pieces that matter to the parsers under test: JSON structure and escapes, URL delimiters and
// percent escapes, Base64 padding, the edges of UTF-8, and numbers at the edges of their types.
constexpr std::array<std::string_view, 48> dictionary = {"\"",
                                                         "\\",
                                                         "{",
                                                         "}",
                                                         "[",
                                                         "]",
                                                         ":",
                                                         ",",
                                                         "null",
                                                         "true",
                                                         "false",
                                                         "\\u",
                                                         "\\uD800",
                                                         "\\uDC00",
                                                         "\\u0000",
                                                         "-0",
                                                         "1e999",
                                                         "1e-400",
                                                         "18446744073709551616",
                                                         "-9223372036854775809",
                                                         "0.5",
                                                         "%",
                                                         "%2",
                                                         "%FF",
                                                         "%00",
                                                         "//",
                                                         "://",
                                                         "?",
                                                         "#",
                                                         "@",
                                                         "[::1]",
                                                         "0x7f.1",
                                                         "xn--",
                                                         "file:",
                                                         "http:",
                                                         "https://",
                                                         "\\\\",
                                                         "=",
                                                         "==",
                                                         "+",
                                                         "/",
                                                         "\xEF\xBB\xBF",
                                                         "\xED\xA0\x80",
                                                         "\xF4\x90\x80\x80",
                                                         "\xC0\x80",
                                                         "\xF0\x9F\x98\x80",
                                                         "\n",
                                                         "\r\n"};

constexpr std::array<std::uint8_t, 12> interesting_bytes = {0x00, 0x01, 0x1F, 0x20, 0x7F, 0x80,
                                                            0xBF, 0xC0, 0xE0, 0xF0, 0xF8, 0xFF};

void mutate(std::vector<std::uint8_t>& data, const std::vector<std::vector<std::uint8_t>>& corpus, Random& random,
            std::size_t max_len)
{
    const std::size_t steps = 1 + random.below(6);
    for (std::size_t step = 0; step < steps; ++step) {
        const std::size_t at = random.below(data.size() + 1);
        switch (random.below(9)) {
        case 0:  // flip a bit
            if (!data.empty())
                data[random.below(data.size())] ^= static_cast<std::uint8_t>(1u << random.below(8));
            break;
        case 1:  // a random byte
            if (!data.empty())
                data[random.below(data.size())] = static_cast<std::uint8_t>(random.next());
            break;
        case 2:  // an interesting byte
            if (!data.empty())
                data[random.below(data.size())] = interesting_bytes[random.below(interesting_bytes.size())];
            break;
        case 3:  // insert a random byte
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random.next()));
            break;
        case 4: {  // erase a range
            if (data.empty())
                break;
            const std::size_t from = random.below(data.size());
            const std::size_t count = 1 + random.below(std::min<std::size_t>(16, data.size() - from));
            data.erase(data.begin() + static_cast<std::ptrdiff_t>(from),
                       data.begin() + static_cast<std::ptrdiff_t>(from + count));
            break;
        }
        case 5: {  // repeat a range
            if (data.empty())
                break;
            const std::size_t from = random.below(data.size());
            const std::size_t count = 1 + random.below(std::min<std::size_t>(64, data.size() - from));
            const std::vector<std::uint8_t> piece(data.begin() + static_cast<std::ptrdiff_t>(from),
                                                  data.begin() + static_cast<std::ptrdiff_t>(from + count));
            const std::size_t times = 1 + random.below(8);
            for (std::size_t i = 0; i < times; ++i)
                data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
            break;
        }
        case 6:
        case 7: {  // insert a dictionary piece
            const std::string_view word = dictionary[random.below(dictionary.size())];
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), word.begin(), word.end());
            break;
        }
        case 8: {  // splice in part of another input
            const auto& other = corpus[random.below(corpus.size())];
            if (other.empty())
                break;
            const std::size_t from = random.below(other.size());
            const std::size_t count = 1 + random.below(other.size() - from);
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(at),
                        other.begin() + static_cast<std::ptrdiff_t>(from),
                        other.begin() + static_cast<std::ptrdiff_t>(from + count));
            break;
        }
        }
        if (data.size() > max_len)
            data.resize(max_len);
    }
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int usage()
{
    std::fprintf(stderr,
                 "usage: fuzz_<name> [--mutate N] [--seed S] [--max-len BYTES] [--crash-file PATH] "
                 "<file or folder>...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::uint64_t mutations = 0;
    std::uint64_t seed = 1;
    std::size_t max_len = 4096;
    std::string crash_file = "fuzz-crash.bin";
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--mutate" && has_value)
            mutations = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--seed" && has_value)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--max-len" && has_value)
            max_len = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
        else if (arg == "--crash-file" && has_value)
            crash_file = argv[++i];
        else if (arg.starts_with("--"))
            return usage();
        else if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(arg)) {
            files.emplace_back(arg);
        } else {
            std::fprintf(stderr, "fuzz: no such file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    if (files.empty())
        return usage();
    // Folder order differs between file systems; sorted names keep a run repeatable.
    std::sort(files.begin(), files.end());

    g_current.crash_file = crash_file.c_str();
    install_crash_reports();

    std::vector<std::vector<std::uint8_t>> corpus;
    for (const auto& file : files) {
        corpus.push_back(read_bytes(file));
        const std::string name = file.string();
        run_one(corpus.back(), name.c_str());
    }

    Random random(seed);
    for (std::uint64_t n = 0; n < mutations; ++n) {
        std::vector<std::uint8_t> input = corpus[random.below(corpus.size())];
        mutate(input, corpus, random, max_len);
        run_one(input, nullptr);
    }
    std::fprintf(stderr, "fuzz: %zu corpus inputs and %llu mutated inputs ran\n", corpus.size(),
                 static_cast<unsigned long long>(mutations));
    return 0;
}
