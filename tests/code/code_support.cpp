/*
 * Builds the inputs the coding-tool tests need: signed call payloads made with the Ed25519 seed
 * taken from the test key file, git repositories made by spawning git, and a snapshot of a folder
 * tree. sign_call assembles the call object and hands its compact text to sign_json, which signs
 * those exact bytes and base64-encodes both the text and the signature. make_repo drives git three
 * times (init, add, commit), and tree_of reads back what a test left on disk so it can be
 * compared.
 */
#include "tests/code/code_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "core/signed_payload.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace qm::code::test_support {

namespace {

std::string base64(std::string_view bytes, int variant)
{
    // The length libsodium reports includes a terminating NUL, so the buffer is one byte longer
    // than the text; the resize below drops that byte.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(out.size() - 1);
    return out;
}

// The Ed25519 seed: the last 32 bytes of the PKCS#8 key in the PEM file.
std::string test_seed()
{
    std::string pem = qm::test::read_file(qm::test::source_dir() / "keys/server-test.pem");
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("-----"))
            body += line;
    }
    // Decoded bytes never outnumber base64 characters, so the body's length is enough room; the
    // ignore set lets spaces and line ends through, and len receives the real decoded size.
    std::string der(body.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(der.data()), der.size(), body.data(), body.size(), " \r\n", &len,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    der.resize(len);
    return der.substr(der.size() - 32);
}

}  // namespace

SignedCall sign_json(std::string_view json)
{
    // The key file is read and decoded once per process, on the first call; the key pair is
    // rebuilt from the seed on each call.
    static const std::string seed = test_seed();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(json.data()), json.size(), sk);
    // Both parts use the URL-safe alphabet without padding, and the signature covers the JSON text
    // exactly as passed in, not a re-serialised form.
    return {base64(json, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            base64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig),
                   sodium_base64_VARIANT_URLSAFE_NO_PADDING)};
}

SignedCall sign_call(std::string_view id, std::string_view session, std::string_view folder, std::string_view tool,
                     const Json& args)
{
    Json call = Json::object();
    call["id"] = id;
    // The call expires 60000 ms after the current clock reading.
    call["exp"] = read_clock_ms() + 60000;
    call["session"] = session;
    call["folder"] = folder;
    call["tool"] = tool;
    call["args"] = args;
    return sign_json(json::write_compact(call));
}

std::string git(const std::filesystem::path& folder, const std::vector<std::string>& args)
{
    auto program = platform::resolve_command(
        "git", std::getenv("PATH") ? std::optional<std::string_view>(std::getenv("PATH")) : std::nullopt, "/");
    EXPECT_TRUE(program);
    platform::SpawnOptions options;
    options.program = *program;
    // Passing identity, branch name and signing as -c options lets commits succeed without any
    // user or system git configuration.
    options.args = {"-c", "user.name=Test",          "-c", "user.email=test@example.invalid",
                    "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.cwd = folder;
    options.out = platform::Stdio::pipe;
    options.err = platform::Stdio::inherit;
    auto child = platform::spawn(options);
    EXPECT_TRUE(child);
    if (!child)
        return {};
    platform::Pipe out = child->take_stdout();
    // Standard output is read to the end before waiting, so git cannot block on a full pipe;
    // standard error goes straight to the test's own output.
    std::string text = platform::read_all(out).text;
    auto status = child->wait_for();
    EXPECT_TRUE(status && status->success()) << "git failed";
    return text;
}

void make_repo(const std::filesystem::path& folder, const std::vector<std::pair<std::string, std::string>>& files)
{
    std::filesystem::create_directories(folder);
    git(folder, {"init", "-q"});
    for (const auto& [path, content] : files) {
        // Parent folders are created for each file so that nested paths such as "src/a.txt" work.
        std::filesystem::create_directories((folder / path).parent_path());
        qm::test::write_file(folder / path, content);
    }
    git(folder, {"add", "-A"});
    git(folder, {"commit", "-q", "-m", "first"});
}

std::map<std::string, std::string> tree_of(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> tree;
    for (auto it = std::filesystem::recursive_directory_iterator(folder);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string name = std::filesystem::relative(it->path(), folder).string();
        // Links are checked first because is_directory follows a link; a link to a folder is
        // recorded by its target and, since the iterator does not follow folder links by default,
        // it is not descended.
        if (it->is_symlink())
            tree[name] = "-> " + std::filesystem::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[name] = "/";
        else
            tree[name] = qm::test::read_file(it->path());
    }
    return tree;
}

}  // namespace qm::code::test_support
