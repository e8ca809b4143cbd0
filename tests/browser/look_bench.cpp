// desktop_browser_look on a ready page of about 1000 usable elements, against Debian's Chromium.
// Run by hand: build-test/tests/browser/browser_look_bench
#include <benchmark/benchmark.h>

#include "browser/act.h"
#include "core/strict_json.h"
#include "tests/browser/chromium_rig.h"
#include "tests/browser/fake_browser.h"

using namespace qm::browser;
using namespace qm::browser::test;

// A fresh look (true) starts the browser and opens the tab. A go act then loads the generated
// page, and only the later non-fresh looks are timed. A failed first look skips the benchmark
// instead of failing it.
static void look_on_a_page_of_1000_elements(benchmark::State& state)
{
    ensure_core_app();
    ChromiumRig rig;
    if (!desktop_browser_look(rig.browsers, "d_bench", true)) {
        state.SkipWithError("no browser");
        return;
    }
    auto go = read_act(*qm::json::read_json("[\"go\",\"" + rig.pages.url("/many?n=1000") + "\"]"));
    (void)desktop_browser_act(rig.browsers, "d_bench", *go);
    std::size_t items = 0, bytes = 0;
    for (auto _ : state) {
        auto page = desktop_browser_look(rig.browsers, "d_bench", false);
        if (!page) {
            state.SkipWithError(page.error().c_str());
            return;
        }
        items = (*page)["items"].size();
        bytes = qm::json::write_compact(*page).size();
    }
    // These record the item count and the compact reply size from the last timed look.
    state.counters["items"] = static_cast<double>(items);
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(look_on_a_page_of_1000_elements)->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
