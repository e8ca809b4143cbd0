// Build-time generator of the program's embedded constant tables, written as C++ sources:
//
//   generate_tables assets <out.cpp> <page folder> [--script <file>]... <file>...
//     Brotli-compresses each file of the page folder, hashes the scripts named by --script (in
//     that order) for the page's security policy, and lays the files out in a perfect-hash table.
//   generate_tables icons <out.cpp> <NxN.png>...
//     Embeds the window icon's images, one PNG per size.
//   generate_tables text <out.cpp> <header> <namespace> <function> <file>
//     Embeds one text file (a page script) as the string that `std::string_view <function>()`,
//     declared by the header, answers.
//
// It runs on the build machine; any failure prints one line and exits non-zero, so a broken
// table never reaches the program.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

#include "config/perfect_hash.h"

namespace fs = std::filesystem;
using qm::config::Displacement;

namespace {

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_if_changed(const fs::path& path, const std::string& text)
{
    // Leaves an unchanged output alone so that nothing that includes it is rebuilt.
    std::error_code ec;
    if (fs::exists(path, ec) && read_bytes(path) == text)
        return;
    fs::create_directories(path.parent_path());
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            fail("cannot write " + tmp.string());
    }
    fs::rename(tmp, path);
}

std::string brotli(const std::string& data)
{
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        fail("brotli encoding failed");
    out.resize(size);
    return out;
}

std::string policy_hash(const std::string& data)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + b64 + "'";
}

std::string cpp_string(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string byte_array(const std::string& name, const std::string& bytes)
{
    std::ostringstream out;
    out << "alignas(8) constexpr std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0)
            out << "\n    ";
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    out << "\n};\n";
    return out.str();
}

// A perfect-hash layout: the hash key, the displacement pairs and, per slot, the key's index.
struct Layout {
    std::uint64_t hash_key = 0;
    std::vector<Displacement> displacements;
    std::vector<std::size_t> slot_to_key;
};

std::optional<Layout> try_layout(const std::vector<std::string>& keys, std::uint64_t hash_key)
{
    const std::size_t n = keys.size();
    const std::size_t bucket_count = (n + 4) / 5;
    std::vector<qm::config::HashParts> parts;
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    for (std::size_t i = 0; i < n; ++i) {
        parts.push_back(qm::config::split_hash(qm::config::keyed_hash(hash_key, keys[i])));
        buckets[parts.back().g % bucket_count].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b)
        order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    Layout layout{hash_key, std::vector<Displacement>(bucket_count), std::vector<std::size_t>(n, SIZE_MAX)};
    for (std::size_t b : order) {
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                std::vector<std::size_t> slots;
                bool ok = true;
                for (std::size_t key : buckets[b]) {
                    const std::size_t slot = qm::config::displaced_slot(parts[key], {d1, d2}, n);
                    if (layout.slot_to_key[slot] != SIZE_MAX
                        || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
                        ok = false;
                        break;
                    }
                    slots.push_back(slot);
                }
                if (!ok)
                    continue;
                for (std::size_t i = 0; i < slots.size(); ++i)
                    layout.slot_to_key[slots[i]] = buckets[b][i];
                layout.displacements[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed)
            return std::nullopt;
    }
    return layout;
}

Layout make_layout(const std::vector<std::string>& keys)
{
    // A fixed sequence of candidate keys keeps the output the same from build to build.
    std::uint64_t candidate = 0x5157494c4c4f4d45ULL;
    for (int attempt = 0; attempt < 100000; ++attempt) {
        if (auto layout = try_layout(keys, candidate))
            return *layout;
        candidate = candidate * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    fail("no perfect-hash layout found");
}

std::string displacement_array(const std::string& name, const Layout& layout)
{
    std::ostringstream out;
    out << "constexpr Displacement " << name << "[] = {";
    for (const Displacement& d : layout.displacements)
        out << "{" << d.d1 << "u, " << d.d2 << "u}, ";
    out << "};\n";
    return out.str();
}

std::string map_init(const std::string& disps, const std::string& entries, const Layout& layout)
{
    std::ostringstream out;
    const std::size_t n = layout.slot_to_key.size();
    out << "{" << (n ? disps : "nullptr") << ", " << layout.displacements.size() << ", " << (n ? entries : "nullptr")
        << ", " << n << ", 0x" << std::hex << layout.hash_key << "ULL}";
    return out.str();
}

int run_assets(const std::vector<std::string>& args)
{
    if (args.size() < 2)
        fail("usage: assets <out.cpp> <page folder> [--script <file>]... <file>...");
    const fs::path out_path = args[0];
    const fs::path root = args[1];
    std::vector<std::string> scripts;
    std::vector<std::string> files;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--script" && i + 1 < args.size())
            scripts.push_back(args[++i]);
        else
            files.push_back(args[i]);
    }

    // Keys are the files' paths inside the page folder, rooted at "/".
    std::vector<std::string> keys;
    std::vector<std::string> bodies;
    for (const std::string& file : files) {
        const fs::path full = fs::path(file).is_absolute() ? fs::path(file) : root / file;
        const std::string rel = fs::relative(full, root).generic_string();
        if (rel.empty() || rel.starts_with(".."))
            fail(file + " is not inside " + root.string());
        keys.push_back("/" + rel);
        bodies.push_back(read_bytes(full));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].ends_with(".js") && std::find(scripts.begin(), scripts.end(), keys[i].substr(1)) == scripts.end())
            fail(keys[i] + " is a script without a place in the hash list");
    }

    std::ostringstream out;
    out << "// Generated from the page folder by the table generator; do not edit.\n"
           "#include \"config/assets.h\"\n\nnamespace qm::config {\n\nnamespace {\n\n";

    const Layout assets = make_layout(keys);
    for (std::size_t slot = 0; slot < assets.slot_to_key.size(); ++slot)
        out << byte_array("body_" + std::to_string(slot), brotli(bodies[assets.slot_to_key[slot]]));
    if (!keys.empty()) {
        out << "\nconstexpr AssetEntry asset_entries[] = {\n";
        for (std::size_t slot = 0; slot < assets.slot_to_key.size(); ++slot) {
            out << "    {" << cpp_string(keys[assets.slot_to_key[slot]]) << ", body_" << slot << ", sizeof body_"
                << slot << "},\n";
        }
        out << "};\n" << displacement_array("asset_displacements", assets);
    }

    // The scripts' hashes hold for every page; each HTML page gets its own, empty, list.
    out << "\nconstexpr PolicyHash global_hashes[] = {\n";
    for (const std::string& script : scripts) {
        const auto it = std::find(keys.begin(), keys.end(), "/" + script);
        if (it == keys.end())
            fail("script " + script + " is not in the page folder");
        out << "    {PolicyHashKind::script, " << cpp_string(policy_hash(bodies[it - keys.begin()])) << "},\n";
    }
    out << "};\n";

    std::vector<std::string> pages;
    for (const std::string& key : keys) {
        if (key.ends_with(".html"))
            pages.push_back(key);
    }
    const Layout page_layout = make_layout(pages);
    if (!pages.empty()) {
        out << "constexpr PageHashEntry page_entries[] = {\n";
        for (std::size_t key : page_layout.slot_to_key)
            out << "    {" << cpp_string(pages[key]) << ", nullptr, 0},\n";
        out << "};\n" << displacement_array("page_displacements", page_layout);
    }

    out << "\n}  // namespace\n\nPageAssets embedded_page_assets()\n{\n    return {"
        << map_init("asset_displacements", "asset_entries", assets) << ", "
        << (scripts.empty() ? "nullptr" : "global_hashes") << ", " << scripts.size() << ", "
        << map_init("page_displacements", "page_entries", page_layout) << "};\n}\n\n}  // namespace qm::config\n";
    write_if_changed(out_path, out.str());
    return 0;
}

int run_icons(const std::vector<std::string>& args)
{
    if (args.empty())
        fail("usage: icons <out.cpp> <NxN.png>...");
    std::ostringstream out;
    out << "// Generated from the icon images by the table generator; do not edit.\n"
           "#include \"config/icon.h\"\n\nnamespace qm::config {\n\nnamespace {\n\n";
    std::vector<std::pair<unsigned, std::string>> icons;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const fs::path path = args[i];
        unsigned w = 0;
        unsigned h = 0;
        if (std::sscanf(path.filename().string().c_str(), "%ux%u.png", &w, &h) != 2 || w != h || w == 0)
            fail(path.string() + " is not named <size>x<size>.png");
        const std::string name = "png_" + std::to_string(w);
        out << byte_array(name, read_bytes(path));
        icons.emplace_back(w, name);
    }
    std::sort(icons.begin(), icons.end());
    if (!icons.empty()) {
        out << "\nconstexpr EmbeddedIcon group[] = {\n";
        for (const auto& [size, name] : icons)
            out << "    {" << size << "u, " << name << ", sizeof " << name << "},\n";
        out << "};\n";
    }
    out << "\n}  // namespace\n\nstd::span<const EmbeddedIcon> embedded_icon_group()\n{\n    return "
        << (icons.empty() ? "{}" : "group") << ";\n}\n\n}  // namespace qm::config\n";
    write_if_changed(args[0], out.str());
    return 0;
}

int run_text(const std::vector<std::string>& args)
{
    if (args.size() != 5)
        fail("usage: text <out.cpp> <header> <namespace> <function> <file>");
    const fs::path file = args[4];
    const std::string text = read_bytes(file);
    std::ostringstream out;
    out << "// Generated from " << file.filename().string() << " by the table generator; do not edit.\n"
        << "#include \"" << args[1] << "\"\n\nnamespace " << args[2] << " {\n\nstd::string_view " << args[3]
        << "()\n{\n    static constexpr char text[] =";
    // One literal per line of the file, so that the generated source reads like the file.
    if (text.empty())
        out << " \"\"";
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
        out << "\n        " << cpp_string(text.substr(start, end - start));
        start = end;
    }
    out << ";\n    return {text, sizeof text - 1};\n}\n\n}  // namespace " << args[2] << "\n";
    write_if_changed(args[0], out.str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (sodium_init() < 0)
            fail("libsodium failed to initialise");
        const std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "assets")
            return run_assets(args);
        if (mode == "icons")
            return run_icons(args);
        if (mode == "text")
            return run_text(args);
        fail("the first argument is assets, icons or text");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "generate_tables: %s\n", e.what());
        return 1;
    }
}
