#pragma once
// Helpers for the fuzz targets: a reader that splits one input into the values a target needs,
// and the property check that stops the run when a parser breaks a promise.
//
// Every target defines LLVMFuzzerTestOneInput. The same target links either with libFuzzer (the
// QM_FUZZ build) or with replay_main.cpp, which runs a corpus and a bounded random mutation loop.
// Targets run on one thread and keep no state between inputs apart from constant tables.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qm::fuzz {

// Stops the process with the failed promise named; libFuzzer and the replay driver both keep the
// input that led here.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "fuzz property broken at %s:%d: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

// A private folder for the whole run, made on first use and removed when the process ends
// normally. Targets that read files write each input into it.
inline const std::filesystem::path& scratch_folder()
{
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            property_failed("a scratch folder can be made", __FILE__, __LINE__);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_folder(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

inline void write_input_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good())
        property_failed("an input file can be written", __FILE__, __LINE__);
}

// Consumes an input from the front: single bytes for choices, then texts separated by a marker
// byte, so that mutations of one part leave the others in place.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : m_rest(reinterpret_cast<const char*>(data), size) {}

    // The next byte, or 0 when the input is used up.
    std::uint8_t byte()
    {
        if (m_rest.empty())
            return 0;
        const auto b = static_cast<std::uint8_t>(m_rest.front());
        m_rest.remove_prefix(1);
        return b;
    }

    // The text up to the next separator (which is consumed), or the whole rest.
    std::string_view part(char separator = '\0')
    {
        const std::size_t at = m_rest.find(separator);
        if (at == std::string_view::npos) {
            std::string_view all = m_rest;
            m_rest = {};
            return all;
        }
        std::string_view piece = m_rest.substr(0, at);
        m_rest.remove_prefix(at + 1);
        return piece;
    }

    std::string_view rest()
    {
        std::string_view all = m_rest;
        m_rest = {};
        return all;
    }

    bool empty() const { return m_rest.empty(); }

private:
    std::string_view m_rest;
};

}  // namespace qm::fuzz

#define QM_FUZZ_CHECK(condition)                                                                                       \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::qm::fuzz::property_failed(#condition, __FILE__, __LINE__);                                               \
    } while (false)
