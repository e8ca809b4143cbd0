// libcurl and libgit2 load on first use, and their functions forward every kind of argument.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <git2.h>

#include <cstring>
#include <string>

#include "platform/lazy_libraries.h"

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

TEST(LazyLibraries, LoadOnFirstUseAndForwardEachArgumentKind)
{
    // Nothing has called them yet in this process.
    EXPECT_FALSE(qm::platform::is_library_loaded("libcurl.so.4"));
    EXPECT_FALSE(qm::platform::is_library_loaded(QM_LIBGIT2_SONAME));

    EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
    EXPECT_TRUE(qm::platform::is_library_loaded("libcurl.so.4"));
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    // A long, a pointer, a function and an offset option, each read as libcurl reads it: a
    // wrongly passed one fails the option or the transfer below.
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, "file:///dev/null"), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0x7fffffffL), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    char* url = nullptr;
    ASSERT_EQ(curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
    EXPECT_STREQ(url, "file:///dev/null");
    curl_easy_cleanup(curl);

    EXPECT_GE(git_libgit2_init(), 1);
    EXPECT_TRUE(qm::platform::is_library_loaded(QM_LIBGIT2_SONAME));
    git_diff_options options;
    ASSERT_EQ(git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION), 0);
    int lines = 0;
    auto on_line = [](const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
        if (line->origin == GIT_DIFF_LINE_ADDITION || line->origin == GIT_DIFF_LINE_DELETION)
            ++*static_cast<int*>(payload);
        return 0;
    };
    const char* before = "a\nb\n";
    const char* after = "a\nc\n";
    EXPECT_EQ(git_diff_buffers(before, std::strlen(before), nullptr, after, std::strlen(after), nullptr, &options,
                               nullptr, nullptr, nullptr, on_line, &lines),
              0);
    EXPECT_EQ(lines, 2);
}

}  // namespace
