// What the desktop layer pays per request: the grant check on every page call, the asset lookup
// and decode on every served file.
#include <benchmark/benchmark.h>

#include "config/app_context.h"

namespace {

using namespace qm::config;

void grant_check(benchmark::State& state)
{
    // With empty ResolvedGrants nothing is allowed without a capability; the grant is built from
    // the allow identifier of every site-granted command.
    const CommandAuthority authority(build_manifest_map(), ResolvedGrants{});
    std::vector<std::string> site;
    for (const DesktopCommand& c : desktop_commands()) {
        if (c.granted_by == GrantedBy::site)
            site.push_back(allow_identifier(c.name));
    }
    const CapabilityGrant grant = *authority.make_grant(site);
    std::size_t i = 0;
    const auto names = desktop_command_names();
    // Cycles through all command names, including those the site grant does not hold, so both
    // allowed and refused answers are timed.
    for (auto _ : state)
        benchmark::DoNotOptimize(grant.allows(names[i++ % names.size()]));
}
BENCHMARK(grant_check);

void asset_lookup(benchmark::State& state)
{
    const PageAssets table = embedded_page_assets();
    for (auto _ : state) {
        // Each iteration times one hit and one miss.
        benchmark::DoNotOptimize(table.assets.find("/banner.js"));
        benchmark::DoNotOptimize(table.assets.find("/missing.js"));
    }
}
BENCHMARK(asset_lookup);

void find_asset(benchmark::State& state)
{
    const AssetProvider provider(embedded_page_assets());
    for (auto _ : state)
        benchmark::DoNotOptimize(provider.find_asset("/index.html"));
}
BENCHMARK(find_asset);

void build_context(benchmark::State& state)
{
    // embedded_page_assets is called inside the loop, so its cost is part of every timed context
    // build.
    for (auto _ : state)
        benchmark::DoNotOptimize(build_app_context(embedded_page_assets()));
}
BENCHMARK(build_context);

}  // namespace

BENCHMARK_MAIN();
