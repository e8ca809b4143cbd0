#include "screen/start.h"

#include "core/debug_log.h"
#include "core/signed_payload.h"
#include "core/text.h"
#include "core/url.h"
#include "core/utf8.h"
#include "screen/banner.h"
#include "screen/consent.h"
#include "screen/threads.h"

namespace qm::screen {

namespace {

constexpr std::size_t max_ice_servers = 8;
constexpr std::size_t max_ice_urls = 12;
constexpr std::size_t max_ice_url_bytes = 200;
constexpr std::size_t max_ice_secret_bytes = 512;
constexpr std::size_t max_viewer_chars = 60;

bool has_control_char(std::string_view text)
{
    for (char32_t c : code_points(text)) {
        if (is_control_char(c))
            return true;
    }
    return false;
}

bool check_ice_url(const Json& url)
{
    if (!url.is_string())
        return false;
    const std::string& text = url.get_ref<const std::string&>();
    if (text.size() > max_ice_url_bytes)
        return false;
    if (!text.starts_with("stun:") && !text.starts_with("turn:") && !text.starts_with("turns:"))
        return false;
    for (char32_t c : code_points(text)) {
        if (is_control_char(c) || is_white_space(c))
            return false;
    }
    return true;
}

bool check_ice_secret(const Json& value)
{
    return value.is_string() && value.get_ref<const std::string&>().size() <= max_ice_secret_bytes
        && !has_control_char(value.get_ref<const std::string&>());
}

StartFailure failed(std::optional<ResultCode> detail = std::nullopt)
{
    return StartFailure{ResultCode::screen_failed, detail};
}

bool session_exists(Screen& screen, const std::string& id)
{
    auto session = screen.session.lock();
    return *session && (*session)->id == id;
}

// Runs the start's steps after the session began; a failure ends or undoes the session.
std::expected<std::string, StartFailure> set_up_session(Desktop& app, Screen& screen, const CheckedStart& start,
                                                        const Json& ice_servers)
{
    const std::string& id = start.id;
    // The session may be ended from elsewhere at any moment (the stop key, the web application's
    // end): after each step the start checks that it still runs, and takes back its own pieces
    // when it does not, so nothing of it outlives the session.
    auto gone = [&]() -> std::unexpected<StartFailure> {
        release_session_pieces(app, screen, id, ScreenEnd::failed);
        return std::unexpected(failed());
    };

    // 7. The threads.
    auto link = start_screen_threads(screen.facilities);
    if (!link) {
        end_screen_session(app, screen, id, ScreenEnd::failed);
        return std::unexpected(failed());
    }
    // 8. The link.
    *screen.link.lock() = Tagged<std::shared_ptr<ScreenLink>>{id, std::move(*link)};
    if (!session_exists(screen, id))
        return gone();
    // 9. The answer slot.
    auto [answer, answered] = make_one_shot<BannerOutcome>();
    *screen.answer_slot.lock() = Tagged<OneShotSender<BannerOutcome>>{id, std::move(answer)};
    if (!session_exists(screen, id))
        return gone();
    // 10.-11. The stop key and the banner, in one step on the main thread.
    ScreenBoot boot{id, start.sdp, ice_servers, start.viewer, screen_language(screen), std::nullopt};
    auto opened = ask_main_thread<std::expected<void, std::string>>(
        app, [&app, &screen, &boot]() -> std::expected<void, std::string> {
            // Checked on the main thread, where the stop key is also handled: a session that has
            // ended must not take the stop key from a newer one, and gets no window; the check
            // below undoes the rest.
            if (!session_exists(screen, boot.id))
                return {};
            boot.stop_key = register_screen_stop_key(app, screen, boot.id);
            return open_screen_banner(app, screen, boot);
        });
    if (!opened || !*opened) {
        write_debug_line("screen banner: " + (opened ? opened->error() : std::string("the program is ending")));
        end_screen_session(app, screen, id, ScreenEnd::failed);
        return std::unexpected(failed());
    }
    if (!session_exists(screen, id))
        return gone();
    // 12. The watchdog.
    spawn_screen_watchdog(app, screen, id);
    // 13. The answer. A session ended meanwhile has dropped the sender, which ends the wait.
    auto outcome = answered->wait_until(std::chrono::steady_clock::now() + screen.facilities.answer_wait);
    if (outcome && *outcome)
        return std::move(**outcome);
    end_screen_session(app, screen, id, ScreenEnd::failed);
    if (outcome)
        return std::unexpected(StartFailure{outcome->error(), std::nullopt});
    return std::unexpected(failed());
}

}  // namespace

std::string cut_viewer_name(std::string_view name)
{
    std::string kept;
    std::size_t count = 0;
    for (char32_t c : code_points(name)) {
        if (is_control_char(c))
            continue;
        if (count == max_viewer_chars)
            break;
        append_utf8(kept, c);
        ++count;
    }
    return trim_white_space(kept);
}

std::optional<Json> check_ice_servers(const Json& value)
{
    if (!value.is_array() || value.size() > max_ice_servers)
        return std::nullopt;
    Json servers = Json::array();
    for (const Json& entry : value) {
        if (!entry.is_object() || !entry.contains("urls"))
            return std::nullopt;
        for (auto it = entry.begin(); it != entry.end(); ++it) {
            if (it.key() != "urls" && it.key() != "username" && it.key() != "credential")
                return std::nullopt;
        }
        const Json& urls = entry["urls"];
        Json list = Json::array();
        if (urls.is_string()) {
            list.push_back(urls);
        } else if (urls.is_array() && !urls.empty() && urls.size() <= max_ice_urls) {
            list = urls;
        } else {
            return std::nullopt;
        }
        for (const Json& url : list) {
            if (!check_ice_url(url))
                return std::nullopt;
        }
        Json server = Json::object();
        server["urls"] = std::move(list);
        for (const char* key : {"username", "credential"}) {
            if (!entry.contains(key))
                continue;
            if (!check_ice_secret(entry[key]))
                return std::nullopt;
            server[key] = entry[key];
        }
        servers.push_back(std::move(server));
    }
    return servers;
}

std::expected<CheckedStart, StartFailure> check_start_payload(Screen& screen, std::string_view key,
                                                              std::string_view payload, std::string_view signature,
                                                              std::uint64_t now_ms)
{
    if (payload.size() > max_payload_bytes || signature.size() > max_signature_bytes)
        return std::unexpected(failed(ResultCode::signature));
    auto verified = verify_signed_payload(key, payload, signature, now_ms, screen.seen_starts);
    if (!verified)
        return std::unexpected(failed(ResultCode::signature));
    const Json& claims = *verified;
    auto id = claims.find("id");
    auto sdp = claims.find("sdp");
    if (id == claims.end() || sdp == claims.end() || !id->is_string() || !sdp->is_string())
        return std::unexpected(failed());
    CheckedStart start{id->get<std::string>(), sdp->get<std::string>(), {}};
    if (!check_session_id(start.id) || !check_sdp(start.sdp))
        return std::unexpected(failed());
    auto viewer = claims.find("viewer");
    if (viewer != claims.end() && viewer->is_string())
        start.viewer = cut_viewer_name(viewer->get_ref<const std::string&>());
    return start;
}

std::expected<StartAnswer, StartFailure> start_screen_session(Desktop& app, Screen& screen, const std::string& payload,
                                                              const std::string& sig, const Json& ice_servers)
{
    const std::string key = choose_verification_key(url::app_origin_text());
    auto start = check_start_payload(screen, key, payload, sig, read_clock_ms());
    if (!start)
        return std::unexpected(start.error());
    auto servers = check_ice_servers(ice_servers);
    if (!servers)
        return std::unexpected(failed());
    if (!is_screen_allowed())
        return std::unexpected(StartFailure{ResultCode::screen_not_allowed, std::nullopt});
    // Under Wayland an X capture would show none of the user's windows.
    if (!screen.facilities.supported || !screen.facilities.supported())
        return std::unexpected(failed());
    const BeginResult begun = begin_screen_session(*screen.session.lock(), start->id, session_clock_ms());
    if (begun == BeginResult::busy)
        return std::unexpected(StartFailure{ResultCode::screen_busy, std::nullopt});
    if (begun == BeginResult::bad_id)
        return std::unexpected(failed());
    auto answer = set_up_session(app, screen, *start, *servers);
    if (!answer)
        return std::unexpected(answer.error());
    return StartAnswer{start->id, std::move(*answer)};
}

}  // namespace qm::screen
