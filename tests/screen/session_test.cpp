// The session's life against the scripted desktop: signed starts, the banner's answer, input and
// frames through the fake facilities, every way of ending, and the races between a start and an
// end.
#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "config/build_settings.h"
#include "core/base64.h"
#include "platform/paths.h"
#include "prefs/prefs.h"
#include "screen/banner.h"
#include "screen/commands.h"
#include "screen/consent.h"
#include "screen/input.h"
#include "screen/start.h"
#include "screen/state.h"
#include "screen/threads.h"
#include "tests/screen/fakes.h"
#include "tests/support/desktop/scripted_desktop.h"
#include "tests/support/test_support.h"

namespace qm::screen {
namespace {

// The test server's Ed25519 key pair, from the seed in tests/keys/server-test.pem.
struct TestSigner {
    // Filled once by the constructor from the seed, so every signature made by sign() belongs to
    // the same pair.
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    TestSigner()
    {
        EXPECT_EQ(sodium_init() >= 0, true);
        std::string pem = qm::test::read_file(qm::test::source_dir() / "keys/server-test.pem");
        std::string body;
        // Scanning starts after the first newline, which skips the PEM header line, and stops at
        // the first '-', which opens the footer; newlines are dropped so the base64 body becomes
        // one run.
        for (std::size_t at = pem.find('\n') + 1; at < pem.size() && pem[at] != '-'; ++at) {
            if (pem[at] != '\n')
                body += pem[at];
        }
        unsigned char der[64];
        std::size_t length = 0;
        EXPECT_EQ(sodium_base642bin(der, sizeof der, body.data(), body.size(), nullptr, &length, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL),
                  0);
        // The seed is taken as the last 32 bytes of the decoded DER, counted back from the decoded
        // length rather than from a fixed offset.
        crypto_sign_seed_keypair(public_key, secret_key, der + length - 32);
    }

    // Encodes bytes as URL-safe base64 without padding; sodium_base64_encoded_len counts a
    // trailing NUL, which pop_back removes, so 3 bytes give a length of 5 and a result of 4
    // characters.
    static std::string url_safe(const unsigned char* bytes, std::size_t size)
    {
        std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
        sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
        out.pop_back();
        return out;
    }

    // Returns the URL-safe payload and signature as a pair; the detached signature is made over
    // the exact dumped JSON text, not over its base64 form, so the payload the start receives is
    // the signed text once decoded.
    std::pair<std::string, std::string> sign(const Json& claims) const
    {
        const std::string text = claims.dump();
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                             secret_key);
        return {url_safe(reinterpret_cast<const unsigned char*>(text.data()), text.size()), url_safe(sig, sizeof sig)};
    }
};

// Both are minimal descriptions beginning "v=0", the form check_sdp accepts; they differ so a test
// can tell the echoed answer from the offer.
const std::string offer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
const std::string answer_sdp = "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\n";

class ScreenSessionTest : public ::testing::Test {
protected:
    // Empties the log so log() sees only this test's lines, gives the fake display one primary
    // monitor, and sets the desktop monitor at scale 1.5 that puts the banner at (660, 12) in the
    // start test.
    ScreenSessionTest()
    {
        qm::test::write_file(log_path(), "");
        display->monitors = {{0, 0, 40, 30, true}};
        test::use_fakes(screen.facilities, display);
        // Three seconds is long enough for a test to answer the banner; tests that need a timeout
        // or a stop shorten or lengthen it before starting.
        screen.facilities.answer_wait = std::chrono::milliseconds(3000);
        screen.facilities.watchdog_tick = std::chrono::milliseconds(20);
        desktop.monitor = Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.5};
    }

    ~ScreenSessionTest() override
    {
        // Nothing of a session may outlive the fixture: its watchdog uses it.
        end_screen_session(desktop, screen, std::nullopt, ScreenEnd::viewer);
        // The test thread is the one that runs posted work, so it must keep pumping while it waits
        // for the session's worker tasks to finish.
        EXPECT_TRUE(pump_until([&] { return screen.background_tasks == 0; }));
        // Drains whatever the ending posted last, so no queued work outlives the desktop and
        // screen members.
        desktop.run_posted();
    }

    // Matches the QM_DESKTOP_DEBUG variable set below, so lines the code writes to the debug log
    // can be read back here.
    std::filesystem::path log_path() const { return home.home() / "debug.log"; }
    std::vector<std::string> log() const { return qm::test::read_lines(log_path()); }

    // Saves prefs with the screen flag to the app config folder; with it off, a start answers
    // screen_not_allowed and opens nothing.
    void allow(bool yes)
    {
        auto folder = platform::resolve_app_config_dir();
        ASSERT_TRUE(folder);
        prefs::Prefs p;
        p.screen = yes;
        ASSERT_TRUE(prefs::save_prefs(*folder, p));
    }

    Json claims(const std::string& id, const std::string& viewer = "Ana")
    {
        // Expiry is one minute past read_clock_ms, so the signed claims are current for the whole
        // test.
        return Json{{"id", id}, {"exp", read_clock_ms() + 60000}, {"sdp", offer}, {"viewer", viewer}};
    }

    // Runs a start on a worker, pumping the main thread's posted work until `step` says to stop
    // (it may answer the banner) or the start replies.
    std::future<CommandResult> start_async(const Json& signed_claims, Json ice = Json::array())
    {
        // Signing happens on the test thread; only the start runs on the async worker, because it
        // blocks until the banner answers while the test thread pumps posted work.
        auto [payload, sig] = signer.sign(signed_claims);
        return std::async(std::launch::async, [this, payload, sig, ice] {
            return desktop_screen_start(desktop, screen, payload, sig, ice, std::string("es"));
        });
    }

    // Pumps posted work until the condition holds.
    bool pump_until(const std::function<bool()>& condition)
    {
        // Each retry runs the main thread's posted work before checking, so a worker waiting on
        // that work can progress between checks.
        return qm::test::eventually([&] {
            desktop.run_posted();
            return condition();
        });
    }

    Json finish(std::future<CommandResult>& reply)
    {
        EXPECT_TRUE(
            pump_until([&] { return reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
        CommandResult got = reply.get();
        EXPECT_TRUE(got);  // a start never rejects
        // A rejected result yields null here, so the caller's comparison fails instead of the test
        // throwing.
        return got.value_or(Json());
    }

    std::string banner()
    {
        auto label = screen.banner_label.lock();
        // The label is read under its lock and is empty while no banner is recorded.
        return *label ? (*label)->value : std::string();
    }

    // A live session "id" with its banner, started and answered.
    std::string start_live(const std::string& id)
    {
        auto reply = start_async(claims(id));
        // Both the label and its window must exist: the label can be set before the posted work
        // that opens the window has run.
        EXPECT_TRUE(pump_until([&] { return !banner().empty() && desktop.window(banner()); }));
        EXPECT_TRUE(desktop_screen_answer(screen, banner(), id, answer_sdp));
        Json got = finish(reply);
        // A successful start replies with the session id and the banner's answer as given.
        EXPECT_EQ(got, (Json{{"id", id}, {"sdp", answer_sdp}}));
        return banner();
    }

    qm::test::TempHome home;
    // Points the debug log at the same file as log_path(); it is declared after home because it
    // uses home's folder.
    qm::test::ScopedEnv debug{"QM_DESKTOP_DEBUG", (home.home() / "debug.log").string()};
    ScriptedDesktop desktop;
    Screen screen;
    // Shared with the facilities by use_fakes, and kept here so tests can change monitors and read
    // what was injected.
    std::shared_ptr<test::FakeDisplay> display = std::make_shared<test::FakeDisplay>();
    TestSigner signer;
};

TEST(ScreenState, BeginTakeAndReleaseOrder)
{
    std::optional<ScreenSession> slot;
    // "sc_short" has fewer than 16 characters after "sc_", so it is refused before the empty slot
    // is filled.
    EXPECT_EQ(begin_screen_session(slot, "sc_short", 5), BeginResult::bad_id);
    EXPECT_EQ(begin_screen_session(slot, "sc_aaaaaaaaaaaaaaaa", 5), BeginResult::begun);
    // The slot holds one session, so a second id is busy while the first is in it.
    EXPECT_EQ(begin_screen_session(slot, "sc_bbbbbbbbbbbbbbbb", 5), BeginResult::busy);
    slot->held_keys = {InputKey::of_char(U'x'), InputKey::of(InputKey::Kind::shift)};
    slot->held_buttons = {2, 0};
    // A take naming a different id leaves the session in place; only the matching id or no id
    // takes it.
    EXPECT_FALSE(take_screen_session(slot, std::string("sc_aaaaaaaaaaaaaaab"), ScreenEnd::viewer));
    auto ended = take_screen_session(slot, std::nullopt, ScreenEnd::idle);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(slot);
    // The release list puts the held keys first, in held order, each as a key up, then the held
    // buttons, each as a release.
    const std::vector<InputAction> release = {
        KeyAction{InputKey::of_char(U'x'), false}, KeyAction{InputKey::of(InputKey::Kind::shift), false},
        ButtonAction{2, ButtonKind::release}, ButtonAction{0, ButtonKind::release}};
    EXPECT_EQ(ended->release, release);
    EXPECT_EQ(ended->why, ScreenEnd::idle);
}

TEST(ScreenState, WatchdogThresholds)
{
    ScreenSession s;
    s.live = true;
    s.started_ms = 1000;
    s.last_input_ms = 1000;
    struct Case {
        std::uint64_t now, last_input;
        std::optional<ScreenEnd> verdict;
    };
    // The limits are 7,200,000 ms since start and 600,000 ms since the last input; each case sits
    // one millisecond under or exactly on a limit, and the verdict turns only at equality.
    const std::vector<Case> cases = {
        {1000 + 7199999, 1000 + 7199999, std::nullopt},
        {1000 + 7200000, 1000 + 7200000, ScreenEnd::too_long},
        {1000 + 599999, 1000, std::nullopt},
        {1000 + 600000, 1000, ScreenEnd::idle},
        {1000 + 7200000, 1000, ScreenEnd::too_long},  // both hold: the time limit wins
        {500, 2000, std::nullopt},  // a clock before the start counts as 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        s.last_input_ms = c.last_input;
        EXPECT_EQ(watchdog_verdict(s, c.now), c.verdict);
    }
    // A session that is not live gets no verdict, even well past the time limit.
    s.live = false;
    EXPECT_EQ(watchdog_verdict(s, 1000 + 7200000), std::nullopt);
}

TEST(ScreenState, EndReasons)
{
    // Parsing is case-sensitive, and "stop_key" is not a reason a caller can name.
    EXPECT_EQ(parse_end_reason("stop_key"), std::nullopt);
    EXPECT_EQ(parse_end_reason("Viewer"), std::nullopt);
    EXPECT_EQ(parse_end_reason("signed_out"), ScreenEnd::signed_out);
    ScriptedDesktop desktop;
    struct Case {
        std::optional<std::string> why;
        bool from_banner;
        ScreenEnd expected;
    };
    // From the page only "failed" and "signed_out" are kept and anything else, even no reason,
    // ends as "viewer"; from the banner only "failed" is kept and the rest end as "computer".
    const std::vector<Case> cases = {
        {std::nullopt, false, ScreenEnd::viewer},     {"computer", false, ScreenEnd::viewer},
        {"stop_key", false, ScreenEnd::viewer},       {"idle", false, ScreenEnd::viewer},
        {"nope", false, ScreenEnd::viewer},           {"failed", false, ScreenEnd::failed},
        {"signed_out", false, ScreenEnd::signed_out}, {std::nullopt, true, ScreenEnd::computer},
        {"viewer", true, ScreenEnd::computer},        {"signed_out", true, ScreenEnd::computer},
        {"failed", true, ScreenEnd::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why.value_or("none"));
        Screen screen;
        const std::string id = "sc_aaaaaaaaaaaaaaaa";
        // The session is begun and marked live, because only a live session's ending sends an
        // event.
        ASSERT_EQ(begin_screen_session(*screen.session.lock(), id, 0), BeginResult::begun);
        mark_session_live(*screen.session.lock(), id, 0);
        *screen.banner_label.lock() = Tagged<std::string>{id, "screen-banner-9"};
        if (c.from_banner) {
            // A stop from any window other than the recorded banner label is refused and leaves
            // the session running for the next call.
            EXPECT_EQ(desktop_screen_stop(desktop, screen, "main", id, c.why).error(), "not_banner");
            EXPECT_TRUE(desktop_screen_stop(desktop, screen, "screen-banner-9", id, c.why));
        } else {
            EXPECT_EQ(desktop_screen_end(desktop, screen, std::nullopt, c.why), Json(true));
        }
        auto events = desktop.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().payload, (Json{{"id", id}, {"why", std::string(to_string(c.expected))}}));
        EXPECT_EQ(desktop_screen_end(desktop, screen, std::nullopt, c.why), Json(false));  // nothing left
    }
}

TEST_F(ScreenSessionTest, StartAnswerInputFramesAndEnd)
{
    allow(true);
    const std::string id = "sc_live0000000000000001";
    const std::string label = start_live(id);
    EXPECT_TRUE(label.starts_with("screen-banner-"));
    ScriptedDesktop::Window* window = desktop.window(label);
    ASSERT_TRUE(window);
    const WindowOptions& options = window->options;
    EXPECT_EQ(options.url, "qm-local://localhost/index.html");
    EXPECT_FALSE(options.decorations);
    EXPECT_TRUE(options.always_on_top);
    EXPECT_TRUE(options.skip_taskbar);
    EXPECT_FALSE(options.focus_on_show);
    EXPECT_FALSE(options.closable);
    EXPECT_EQ(options.inner_size.width, 400);
    EXPECT_EQ(options.inner_size.height, 104);
    ASSERT_EQ(options.init_scripts.size(), 1u);
    // The boot script carries the id, offer, empty ICE list, viewer, the "es" language passed by
    // start_async, the stop key and a frame rate of 10.
    EXPECT_EQ(
        options.init_scripts[0],
        "window.__QM_SCREEN__ = {\"id\":\"" + id + "\",\"sdp\":" + Json(offer).dump()
            + ",\"iceServers\":[],\"viewer\":\"Ana\",\"lang\":\"es\",\"stopKey\":\"Ctrl+Alt+Shift+S\",\"fps\":10};");
    ASSERT_TRUE(window->position);
    EXPECT_EQ(window->position->x, 660);
    EXPECT_EQ(window->position->y, 12);
    // The stop key is registered only while a session is live.
    EXPECT_TRUE(desktop.is_shortcut_registered(screen_stop_key));

    // Input goes to the hands thread; frames come from the eyes thread.
    EXPECT_EQ(desktop_screen_input(screen, "main", id, R"(["up",0])").error(), "not_banner");
    // These three inputs are the "3 done" counted in the end log line below.
    EXPECT_TRUE(desktop_screen_input(screen, label, id, R"(["key","a",true])"));
    EXPECT_TRUE(desktop_screen_input(screen, label, id, R"(["down",1])"));
    EXPECT_TRUE(desktop_screen_input(screen, label, id, R"(["move",1,1])"));
    // An input naming another session answers "ended" rather than acting on the live one.
    EXPECT_EQ(desktop_screen_input(screen, label, "sc_other0000000000000", R"(["up",0])").error(), "ended");
    auto frame = desktop_screen_frame_ready(screen, label, id);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ((*frame)[0], 0xFF);
    EXPECT_EQ((*frame)[1], 0xD8);
    EXPECT_EQ(desktop_screen_frame_ready(screen, "main", id).error(), "not_banner");

    // The end: keys released first, then buttons; the hook, the event, the window goes.
    EXPECT_EQ(desktop_screen_end(desktop, screen, id, std::string("signed_out")), Json(true));
    // Inputs are injected in the order sent, the move appearing as a size query then a move to
    // 1919,1079; the ending then adds the key release before the button release.
    const std::vector<std::string> injected = {
        "key a down", "button 1 press", "size", "move 1919 1079", "key a up", "button 1 release",
    };
    // Injection runs on the hands thread, so the journal is polled until it matches.
    EXPECT_TRUE(qm::test::eventually([&] { return display->journal() == injected; }));
    EXPECT_FALSE(desktop.is_shortcut_registered(screen_stop_key));
    // The window stays for the close delay, then goes.
    EXPECT_TRUE(desktop.window(label));
    // Exactly one delayed task, the close delay, removes the window.
    EXPECT_EQ(desktop.run_delayed(), 1);
    EXPECT_FALSE(desktop.window(label));
    auto journal = desktop.journal();
    // A script is evaluated in the banner before it closes.
    EXPECT_NE(std::find(journal.begin(), journal.end(), "evaluate_script " + label), journal.end());
    EXPECT_EQ(desktop.events().back().payload, (Json{{"id", id}, {"why", "signed_out"}}));
    // Once the window is gone, its label no longer counts as the banner.
    EXPECT_EQ(desktop_screen_input(screen, label, id, R"(["up",0])").error(), "not_banner");
    auto lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "screen start: answered"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "screen ended: signed_out (3 done, 0 bad, 0 too fast)"),
              lines.end());
    // The link to the threads is dropped by the ending.
    EXPECT_FALSE(*screen.link.lock());
}

TEST_F(ScreenSessionTest, RefusedStartsLeaveNothing)
{
    const std::string id = "sc_refused00000000001";
    // Not allowed: no session, no thread, no window.
    allow(false);
    auto reply = start_async(claims(id));
    // A refusal is an answer with a code, not a command error, and the empty journal shows no
    // window was opened.
    EXPECT_EQ(finish(reply), (Json{{"code", "screen_not_allowed"}}));
    EXPECT_FALSE(*screen.session.lock());
    EXPECT_TRUE(desktop.journal().empty());
    // The same payload again is a replay, even after the refusal.
    allow(true);
    // Fresh claims for the same id are refused with the detail "signature", as is an over-long
    // signature below.
    auto [payload, sig] = signer.sign(claims(id));
    EXPECT_EQ(desktop_screen_start(desktop, screen, payload, sig, Json::array(), std::nullopt),
              (Json{{"code", "screen_failed"}, {"detail", "signature"}}));
    EXPECT_EQ(desktop_screen_start(desktop, screen, payload, std::string(513, 'A'), Json::array(), std::nullopt),
              (Json{{"code", "screen_failed"}, {"detail", "signature"}}));
    // A short id is refused after it was recorded.
    auto [short_payload, short_sig] = signer.sign(claims("sc_" + std::string(15, 'a')));
    // The short id fails without detail the first time, then as "signature" the second time, so
    // the id is recorded before its length is checked.
    EXPECT_EQ(desktop_screen_start(desktop, screen, short_payload, short_sig, Json::array(), std::nullopt),
              (Json{{"code", "screen_failed"}}));
    EXPECT_EQ(desktop_screen_start(desktop, screen, short_payload, short_sig, Json::array(), std::nullopt),
              (Json{{"code", "screen_failed"}, {"detail", "signature"}}));
    // Bad ICE servers.
    auto [ice_payload, ice_sig] = signer.sign(claims("sc_ice0000000000000001"));
    // A null ICE list fails the start, since check_ice_servers accepts only arrays.
    EXPECT_EQ(desktop_screen_start(desktop, screen, ice_payload, ice_sig, Json(nullptr), std::nullopt),
              (Json{{"code", "screen_failed"}}));
    // Wayland.
    screen.facilities.supported = [] { return false; };
    auto [w_payload, w_sig] = signer.sign(claims("sc_wayland00000000001"));
    EXPECT_EQ(desktop_screen_start(desktop, screen, w_payload, w_sig, Json::array(), std::nullopt),
              (Json{{"code", "screen_failed"}}));
    EXPECT_FALSE((*desktop_screen_state(screen, std::nullopt))["supported"].get<bool>());
    EXPECT_FALSE(*screen.session.lock());
    EXPECT_TRUE(desktop.journal().empty());
}

TEST_F(ScreenSessionTest, BusyAndUnusableAnswers)
{
    allow(true);
    const std::string first = "sc_first0000000000001";
    start_live(first);
    auto [payload, sig] = signer.sign(claims("sc_second000000000001"));
    // A second start while a session is live answers screen_busy and leaves the first session
    // running.
    EXPECT_EQ(desktop_screen_start(desktop, screen, payload, sig, Json::array(), std::nullopt),
              (Json{{"code", "screen_busy"}}));
    ASSERT_EQ(desktop_screen_end(desktop, screen, first, std::nullopt), Json(true));
    // The event count is saved so the failed start below can be shown to add none.
    const std::size_t events = desktop.events().size();

    // A banner answer that is not a session description fails the start at once.
    const std::string id = "sc_unusable00000000001";
    auto reply = start_async(claims(id));
    ASSERT_TRUE(pump_until([&] { return !banner().empty() && desktop.window(banner()); }));
    // An answer naming another id is refused as "ended" and the start keeps waiting.
    EXPECT_EQ(desktop_screen_answer(screen, banner(), "sc_other0000000000000", answer_sdp).error(), "ended");
    // The answer command itself succeeds; the start then fails because "x=0" does not pass the
    // description check.
    EXPECT_TRUE(desktop_screen_answer(screen, banner(), id, std::string("x=0")));
    EXPECT_EQ(finish(reply), (Json{{"code", "screen_failed"}}));
    EXPECT_FALSE(*screen.session.lock());
    EXPECT_EQ(desktop.events().size(), events);  // no event for a session that never went live
}

TEST_F(ScreenSessionTest, NoAnswerInTimeEndsAsFailed)
{
    allow(true);
    // A short wait with no answer lets the start time out quickly.
    screen.facilities.answer_wait = std::chrono::milliseconds(100);
    auto reply = start_async(claims("sc_silent000000000001"));
    EXPECT_EQ(finish(reply), (Json{{"code", "screen_failed"}}));
    // The timed-out start clears the banner label through posted work, so the test pumps until it
    // is empty.
    EXPECT_TRUE(pump_until([&] { return banner().empty(); }));
    auto lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "screen ended: failed (0 done, 0 bad, 0 too fast)"), lines.end());
    EXPECT_TRUE(desktop.events().empty());
}

TEST_F(ScreenSessionTest, StopKeyWhileTheStartWaits)
{
    allow(true);
    // The ending drops the answer's sender, which ends the start's wait at once.
    screen.facilities.answer_wait = std::chrono::minutes(1);
    auto reply = start_async(claims("sc_stopkey00000000001"));
    // Both the stop key's handler and the banner label must be in place before the key is pressed.
    ASSERT_TRUE(pump_until(
        [&] { return desktop.own_shortcut_handlers.contains(std::string(screen_stop_key)) && !banner().empty(); }));
    auto handler = desktop.own_shortcut_handlers[std::string(screen_stop_key)];
    // A release of the key does nothing; only a press ends the session.
    handler(std::string(screen_stop_key), ShortcutState::released);
    EXPECT_TRUE(*screen.session.lock());
    handler(std::string(screen_stop_key), ShortcutState::pressed);
    // The press drops the answer's sender, so the start answers screen_failed at once instead of
    // waiting out its minute.
    EXPECT_EQ(finish(reply), (Json{{"code", "screen_failed"}}));
    auto lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "screen stop key"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "screen ended: stop_key (0 done, 0 bad, 0 too fast)"), lines.end());
}

TEST_F(ScreenSessionTest, SessionEndedWhileTheStartSetsUp)
{
    allow(true);
    // The session ends while the start is still starting its threads: the start takes back its
    // own link, registers no stop key and opens no banner.
    const std::string id = "sc_race00000000000001";
    auto base_injector = screen.facilities.injector;
    // The wrapped factory ends the session while the start is still building its threads, just
    // before the real injector is made.
    screen.facilities.injector = [this, base_injector, id]() {
        end_screen_session(desktop, screen, id, ScreenEnd::viewer);
        return base_injector();
    };
    auto reply = start_async(claims(id));
    EXPECT_EQ(finish(reply), (Json{{"code", "screen_failed"}}));
    // Runs any clean-up the failed start posted before its pieces are checked.
    desktop.run_posted();
    EXPECT_FALSE(*screen.link.lock());
    EXPECT_FALSE(*screen.answer_slot.lock());
    EXPECT_FALSE(desktop.is_shortcut_registered(screen_stop_key));
    EXPECT_TRUE(banner().empty());

    // An old session's clean-up leaves a newer session's pieces alone.
    screen.facilities.injector = base_injector;
    const std::string newer = "sc_newer0000000000001";
    const std::string label = start_live(newer);
    // Releasing the pieces of an id that is not current leaves the newer session's link, banner
    // and stop key untouched.
    release_session_pieces(desktop, screen, "sc_older0000000000001", ScreenEnd::viewer);
    desktop.run_posted();
    EXPECT_TRUE(*screen.link.lock());
    EXPECT_EQ(banner(), label);
    EXPECT_TRUE(desktop.is_shortcut_registered(screen_stop_key));
}

TEST_F(ScreenSessionTest, BannerCloseRequests)
{
    allow(true);
    const std::string id = "sc_close0000000000001";
    const std::string label = start_live(id);
    // A close request ends the session as "computer"; the window stays until the ending closes it.
    EXPECT_EQ(desktop.window_event(label, WindowEvent::close_requested), CloseAction::prevent);
    EXPECT_FALSE(*screen.session.lock());
    EXPECT_EQ(desktop.events().back().payload["why"], "computer");
    EXPECT_TRUE(desktop.window(label));
    EXPECT_EQ(desktop.run_delayed(), 1);
    EXPECT_FALSE(desktop.window(label));

    // A stale banner whose session is gone goes at once when asked to close.
    const std::string second = "sc_close0000000000002";
    const std::string second_label = start_live(second);
    // Clearing the label and session makes the still-open window a banner with no session behind
    // it.
    screen.banner_label.lock()->reset();
    screen.session.lock()->reset();
    EXPECT_EQ(desktop.window_event(second_label, WindowEvent::close_requested), CloseAction::prevent);
    // Its close is still prevented, but posted work removes the window, so the test pumps until it
    // is gone.
    EXPECT_TRUE(pump_until([&] { return !desktop.window(second_label); }));
}

}  // namespace
}  // namespace qm::screen
