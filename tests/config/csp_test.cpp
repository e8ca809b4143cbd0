/*
 * Tests how the content security policy is rendered: build_csp gives the default directive map,
 * render_csp joins it into text, and render_page_policy merges a page's hashes into it. A small
 * parser splits the rendered text on "; " into directive names with their space-separated sources
 * and counts each name. The tests therefore check structure, duplicates and source order rather
 * than one fixed string.
 */
#include "config/csp.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/assets.h"

namespace qm::config {
namespace {

// Reads a rendered policy back: directive name to its sources, and how often each name came.
struct Parsed {
    std::map<std::string, std::vector<std::string>> directives;
    std::map<std::string, int> counts;
};

// The loop runs while start <= size, so empty text still yields one directive with an empty name
// and no sources. For "a b" (size 3), end is 3 and start becomes 5, which ends the loop.
Parsed parse(const std::string& policy)
{
    Parsed out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find("; ", start);
        if (end == std::string::npos)
            end = policy.size();
        std::istringstream words(policy.substr(start, end - start));
        std::string name;
        words >> name;
        ++out.counts[name];
        std::string source;
        while (words >> source)
            out.directives[name].push_back(source);
        start = end + 2;
    }
    return out;
}

TEST(Csp, SixDirectivesEachOnceAllAllowingSelf)
{
    const std::string policy = render_csp(build_csp());
    // Directives are joined by "; " with nothing after the last one.
    EXPECT_FALSE(policy.ends_with(";"));
    EXPECT_FALSE(policy.ends_with(" "));
    const Parsed p = parse(policy);
    ASSERT_EQ(p.directives.size(), 6u) << policy;
    for (const auto& [name, count] : p.counts)
        EXPECT_EQ(count, 1) << name;
    for (const auto& [name, sources] : p.directives)
        EXPECT_EQ(sources.front(), "'self'") << name;
    EXPECT_EQ(p.directives.at("img-src"), (std::vector<std::string>{"'self'", "blob:", "data:"}));
    EXPECT_EQ(p.directives.at("media-src"), (std::vector<std::string>{"'self'", "blob:"}));
    // connect-src has three sources, with "ipc:" second after 'self'.
    EXPECT_EQ(p.directives.at("connect-src").size(), 3u);
    EXPECT_EQ(p.directives.at("connect-src")[1], "ipc:");
    for (const char* one : {"default-src", "script-src", "style-src"})
        EXPECT_EQ(p.directives.at(one), std::vector<std::string>{"'self'"}) << one;
}

TEST(Csp, OneTextRendersLikeAListOfOne)
{
    CspMap text;
    // A CspMap value can be a single text or a list, and a single text renders the same as a
    // one-item list.
    text.emplace("script-src", std::string("'self'"));
    CspMap list;
    list.emplace("script-src", std::vector<std::string>{"'self'"});
    EXPECT_EQ(render_csp(text), "script-src 'self'");
    EXPECT_EQ(render_csp(list), render_csp(text));
    EXPECT_EQ(render_csp(CspMap{}), "");
}

TEST(PagePolicy, ScriptHashesJoinScriptSrcAfterSelf)
{
    const AssetProvider provider(embedded_page_assets());
    const auto hashes = provider.policy_hashes_for("/index.html");
    ASSERT_EQ(hashes.size(), 2u);
    // Script hashes join script-src after 'self', in the given order. style-src and default-src
    // are left unchanged.
    const Parsed p = parse(render_page_policy(build_csp(), hashes));
    ASSERT_EQ(p.directives.size(), 6u);
    EXPECT_EQ(p.directives.at("script-src"),
              (std::vector<std::string>{"'self'", std::string(hashes[0].hash), std::string(hashes[1].hash)}));
    EXPECT_EQ(p.directives.at("style-src"), std::vector<std::string>{"'self'"});
    EXPECT_EQ(p.directives.at("default-src"), std::vector<std::string>{"'self'"});

    // A directive that receives a hash and lacks 'self' gets it first; one that receives
    // nothing stays as configured, and a missing one is made.
    CspMap bare;
    bare.emplace("script-src", std::string("'none'"));
    bare.emplace("img-src", std::string("data:"));
    // Hashes are routed by kind: style hashes go to style-src and script hashes to script-src.
    const PolicyHash mixed[] = {{PolicyHashKind::style, "'sha256-s'"}, {PolicyHashKind::script, "'sha256-j'"}};
    const Parsed q = parse(render_page_policy(bare, mixed));
    EXPECT_EQ(q.directives.at("script-src"), (std::vector<std::string>{"'self'", "'none'", "'sha256-j'"}));
    EXPECT_EQ(q.directives.at("style-src"), (std::vector<std::string>{"'self'", "'sha256-s'"}));
    EXPECT_EQ(q.directives.at("img-src"), std::vector<std::string>{"data:"});
    // With no hashes, the page policy is exactly the plain rendering.
    EXPECT_EQ(render_page_policy(bare, {}), render_csp(bare));
}

}  // namespace
}  // namespace qm::config
