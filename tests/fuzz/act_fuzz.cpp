// The "act" argument of desktop_browser_act as a page sends it: JSON text read by the strict
// reader, then as an Act. Any text gives an Act or a fault description, and an Act written again in
// either JSON form reads back as the same Act.
#include "fuzz_support.h"

#include "browser/act.h"
#include "core/strict_json.h"

namespace {

using qm::Json;
using qm::browser::Act;
using qm::browser::ActKind;

bool same_act(const Act& a, const Act& b)
{
    return a.kind == b.kind && a.url == b.url && a.i == b.i && a.text == b.text && a.enter == b.enter
        && a.option == b.option && a.down == b.down && a.key == b.key && a.ms == b.ms;
}

// The act's fields in the order of its kind, as the array form lists them.
Json fields_of(const Act& act)
{
    switch (act.kind) {
    case ActKind::go: return Json::array({act.url});
    case ActKind::click: return Json::array({act.i});
    case ActKind::type: return Json::array({act.i, act.text, act.enter});
    case ActKind::select: return Json::array({act.i, act.option});
    case ActKind::scroll: return Json::array({act.down});
    case ActKind::back: return Json::array();
    case ActKind::key: return Json::array({act.key});
    case ActKind::wait: return Json::array({act.ms});
    }
    return Json::array();
}

const char* const field_names[][3] = {{"url"}, {"i"}, {"i", "text", "enter"}, {"i", "option"}, {"down"}, {},
                                      {"key"}, {"ms"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = qm::json::read_json(text);
    if (!value)
        return 0;
    auto act = qm::browser::read_act(*value);
    if (!act) {
        QM_FUZZ_CHECK(!act.error().empty());
        return 0;
    }
    const Json fields = fields_of(*act);
    Json array = Json::array({std::string(qm::browser::act_kind_name(act->kind))});
    Json object = Json::object();
    object["kind"] = array[0];
    for (std::size_t n = 0; n < fields.size(); ++n) {
        array.push_back(fields[n]);
        object[field_names[static_cast<int>(act->kind)][n]] = fields[n];
    }
    for (const Json& form : {array, object}) {
        auto again = qm::browser::read_act(*qm::json::read_json(qm::json::write_compact(form)));
        QM_FUZZ_CHECK(again && same_act(*again, *act));
    }
    return 0;
}
