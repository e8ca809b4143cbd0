/*
 * Tests the screen input path from raw message to actions. It first covers the pure helpers:
 * decode_wire for object and array messages, key_from_name, keep_text_chars and wheel_steps. It
 * then drives read_input_message against a session and checks its counters, byte limit, value
 * checks, rate window and held keys and buttons. LiveSession holds the session slot and a
 * millisecond clock that each test sets by hand before reading.
 */
#include "screen/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "screen/wire.h"

namespace qm::screen {
namespace {

// Both the object form keyed by "t" and the positional array form decode. Refused are missing,
// extra or repeated fields and a wrong-case or non-string type. Integer fields given as 1.0 or 1e0
// are refused, as are trailing content, two messages in one and any top-level value that is not an
// object or array.
TEST(ScreenWire, DecodesAndRefusesMessages)
{
    struct Case {
        std::string message;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {R"({"t":"move","x":0,"y":1})", true},
        {R"({"y":1,"x":0,"t":"move"})", true},
        {" {\"t\":\"move\",\"x\":0.5,\"y\":5e-1} \n", true},
        {R"({"t":"move","x":0.5})", false},
        {R"({"t":"move","x":0.5,"y":0.5,"z":1})", false},
        {R"({"t":"move","x":0.5,"x":0.6,"y":0.5})", false},
        {R"({"t":"move","t":"move","x":0.5,"y":0.5})", false},
        {R"({"t":"Move","x":0.5,"y":0.5})", false},
        {R"({"x":0.5,"y":0.5})", false},
        {R"({"t":1,"x":0.5,"y":0.5})", false},
        {R"({"t":"down","b":255})", true},
        {R"({"t":"down","b":256})", false},
        {R"({"t":"down","b":-1})", false},
        {R"({"t":"down","b":1.0})", false},
        {R"({"t":"down","b":1e0})", false},
        {R"({"t":"down","b":"1"})", false},
        {R"({"t":"down","b":null})", false},
        {R"({"t":"key","key":"a","down":"true"})", false},
        {R"(["key","a",true])", true},
        {R"(["key",true,"a"])", false},
        {R"(["scroll",0,-120])", true},
        {R"(["scroll",0])", false},
        {R"(["scroll",0,-120,1])", false},
        {R"([])", false},
        {R"(["click",0.5,0.25,0,2])", true},
        {R"({"t":"text","text":""})", true},
        {R"({"t":"up","b":0}{"t":"up","b":0})", false},
        {R"({"t":"up","b":0} x)", false},
        {R"("move")", false},
        {R"(null)", false},
        {R"(12)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(decode_wire(c.message).has_value(), c.decodes);
    }
    // Fields may come in any order and still land in the named members.
    auto click = decode_wire(R"({"n":2,"b":0,"t":"click","y":0.25,"x":0.5})");
    ASSERT_TRUE(click);
    const auto& value = std::get<wire::Click>(*click);
    EXPECT_EQ(value.x, 0.5);
    EXPECT_EQ(value.y, 0.25);
    EXPECT_EQ(value.b, 0);
    EXPECT_EQ(value.n, 2);
}

// Only exact, case-sensitive names map: F1 to F12 without padding, and single printable
// characters. Newline, DEL and the C1 control U+0085 map to nothing.
TEST(ScreenInput, KeyNames)
{
    using K = InputKey::Kind;
    struct Case {
        std::string name;
        std::optional<InputKey> key;
    };
    const std::vector<Case> cases = {
        {" ", InputKey::of(K::space)},
        {"a", InputKey::of_char(U'a')},
        {"A", InputKey::of_char(U'A')},
        {"ñ", InputKey::of_char(U'ñ')},
        {"\n", std::nullopt},
        {"\x7f", std::nullopt},
        {"\xc2\x85", std::nullopt},  // U+0085
        {"Enter", InputKey::of(K::enter)},
        {"ArrowLeft", InputKey::of(K::arrow_left)},
        {"PageDown", InputKey::of(K::page_down)},
        {"Meta", InputKey::of(K::meta)},
        {"CapsLock", InputKey::of(K::caps_lock)},
        {"F1", InputKey::of_f(1)},
        {"F12", InputKey::of_f(12)},
        {"F13", std::nullopt},
        {"F0", std::nullopt},
        {"F01", std::nullopt},
        {"F+1", std::nullopt},
        {"f1", std::nullopt},
        {"Space", std::nullopt},
        {"Esc", std::nullopt},
        {"enter", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_from_name(c.name), c.key);
    }
    // Character keys compare by code point, so case matters.
    EXPECT_FALSE(InputKey::of_char(U'a') == InputKey::of_char(U'A'));
}

TEST(ScreenInput, TextAndWheelSteps)
{
    // Tab and newline survive, while carriage return and other control bytes are dropped. The
    // limit counts characters, so "éé" with a limit of 1 keeps one two-byte character.
    EXPECT_EQ(keep_text_chars("a\tb\nc\rd\x01", 200), "a\tb\ncd");
    EXPECT_EQ(keep_text_chars(std::string(250, 'x'), 200), std::string(200, 'x'));
    EXPECT_EQ(keep_text_chars("\r\r\rab", 1), "a");  // dropped characters do not count
    EXPECT_EQ(keep_text_chars("éé", 1), "é");

    // Deltas under 8 in size give zero steps and the sign is kept. 75 gives 2 and 125 gives 3, 974
    // gives 19 while 975 reaches the cap of 20, and anything larger stays at 20.
    const std::vector<std::pair<double, std::int32_t>> steps = {
        {0, 0},   {7.9, 0},   {-7.99, 0}, {8, 1},    {60, 1},   {75, 2},
        {125, 3}, {-130, -3}, {974, 19},  {975, 20}, {1e9, 20}, {-1e9, -20},
    };
    for (auto [delta, expected] : steps) {
        SCOPED_TRACE(delta);
        EXPECT_EQ(wheel_steps(delta), expected);
    }
}

// A live session under the reader, with its own clock.
struct LiveSession {
    // Optional so tests can also pass an empty slot; the clock starts at 1000 ms.
    std::optional<ScreenSession> slot;
    std::uint64_t now = 1000;
    LiveSession()
    {
        ScreenSession session;
        session.id = "sc_aaaaaaaaaaaaaaaa";
        session.live = true;
        slot = session;
    }
    // Passes the session's own id, so the id check always passes here.
    InputOutcome read(std::string_view message) { return read_input_message(slot, slot->id, message, now); }
};

// A wrong id, a session that is not live and no session at all each end the stream without
// touching bad, done or too_fast.
TEST(ScreenInput, SessionChecksCountNothing)
{
    LiveSession s;
    EXPECT_EQ(read_input_message(s.slot, "sc_bbbbbbbbbbbbbbbb", R"(["up",0])", 1).kind, InputOutcome::Kind::ended);
    s.slot->live = false;
    EXPECT_EQ(s.read(R"(["up",0])").kind, InputOutcome::Kind::ended);
    std::optional<ScreenSession> none;
    EXPECT_EQ(read_input_message(none, "sc_aaaaaaaaaaaaaaaa", R"(["up",0])", 1).kind, InputOutcome::Kind::ended);
    EXPECT_EQ(s.slot->bad + s.slot->done + s.slot->too_fast, 0u);
}

TEST(ScreenInput, SizeLimitCountsBytes)
{
    // A text message padded to an exact byte count with trailing spaces.
    auto sized = [](std::size_t bytes, std::string_view text_char) {
        std::string message = R"({"t":"text","text":")";
        while (message.size() + text_char.size() + 2 <= bytes)
            message += text_char;
        message += "\"}";
        message.append(bytes - message.size(), ' ');
        return message;
    };
    LiveSession s;
    // 8192 bytes is accepted and 8193 is refused, so the limit sits at exactly 8192 bytes.
    EXPECT_EQ(s.read(sized(8192, "a")).kind, InputOutcome::Kind::actions);
    EXPECT_EQ(s.read(sized(8193, "a")).kind, InputOutcome::Kind::bad);
    // 8192 characters that are not all ASCII are more than 8192 bytes.
    std::string wide = R"({"t":"text","text":")" + std::string("é") + "\"}";
    wide.append(8192 - count_chars(wide), ' ');
    ASSERT_EQ(count_chars(wide), 8192u);
    EXPECT_EQ(s.read(wide).kind, InputOutcome::Kind::bad);
    // One accepted message and two oversized ones.
    EXPECT_EQ(s.slot->done, 1u);
    EXPECT_EQ(s.slot->bad, 2u);
}

TEST(ScreenInput, ChecksAndLists)
{
    struct Case {
        std::string message;
        InputOutcome::Kind kind;
        std::vector<InputAction> actions;
    };
    using Kind = InputOutcome::Kind;
    // Coordinates must lie in 0 to 1, and button indexes above 2 are refused. A click expands into
    // a move followed by n clicks, with n only 1 or 2. A scroll of 7.99 is accepted as zero steps,
    // while 3e400 overflows a double and is refused. Text left empty once a carriage return is
    // dropped is refused.
    const std::vector<Case> cases = {
        {R"(["move",1,0])", Kind::actions, {MoveAction{1, 0}}},
        {R"(["move",1.0000001,0])", Kind::bad, {}},
        {R"(["move",-0.0001,0])", Kind::bad, {}},
        {R"(["click",0.5,0.5,0,2])",
         Kind::actions,
         {MoveAction{0.5, 0.5}, ButtonAction{0, ButtonKind::click}, ButtonAction{0, ButtonKind::click}}},
        {R"(["click",0.5,0.5,0,0])", Kind::bad, {}},
        {R"(["click",0.5,0.5,0,3])", Kind::bad, {}},
        {R"(["click",0.5,0.5,3,1])", Kind::bad, {}},
        {R"(["down",3])", Kind::bad, {}},
        {R"(["scroll",7.99,0])", Kind::actions, {ScrollAction{0, 0}}},
        {R"(["scroll",3e400,0])", Kind::bad, {}},
        {R"(["key","F13",true])", Kind::bad, {}},
        {R"(["key","F12",true])", Kind::actions, {KeyAction{InputKey::of_f(12), true}}},
        {R"(["text","\r"])", Kind::bad, {}},
        {R"(["text","a\tb\nc"])", Kind::actions, {TextAction{"a\tb\nc"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh session per case, so rate and held state never carry over.
        LiveSession s;
        InputOutcome outcome = s.read(c.message);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.actions, c.actions);
    }
}

// Sixty messages at 1000 to 1059 ms fill the window, so the one at 1500 is too fast. At 1999 the
// oldest, sent at 1000, is still 999 ms old, and at 2000 it leaves the 1000 ms window. That makes
// done 61 (60 plus the last) and too_fast 2.
TEST(ScreenInput, RateWindowWithItsClock)
{
    LiveSession s;
    for (int i = 0; i < 60; ++i) {
        s.now = 1000 + static_cast<std::uint64_t>(i);
        ASSERT_EQ(s.read(R"(["move",0,0])").kind, InputOutcome::Kind::actions) << i;
    }
    s.now = 1500;
    EXPECT_EQ(s.read(R"(["move",0,0])").kind, InputOutcome::Kind::too_fast);
    EXPECT_EQ(s.slot->last_input_ms, 1500u);  // a too-fast message still counts as input
    s.now = 1999;  // the oldest is 999 ms old
    EXPECT_EQ(s.read(R"(["move",0,0])").kind, InputOutcome::Kind::too_fast);
    s.now = 2000;  // now it is 1000 ms old and leaves the window
    EXPECT_EQ(s.read(R"(["move",0,0])").kind, InputOutcome::Kind::actions);
    EXPECT_EQ(s.slot->too_fast, 2u);
    EXPECT_EQ(s.slot->done, 61u);
    // The kept timestamps never grow past the 60 the window allows.
    EXPECT_LE(s.slot->input_times.size(), 60u);
}

// At most 16 keys are held, and pressing a held key again is accepted without a second entry. A
// 17th distinct key is refused and the list stays the same. Releasing a key never pressed is
// accepted, and releasing a removes it while keeping the order, so b comes first.
TEST(ScreenInput, HeldKeysAndButtons)
{
    LiveSession s;
    const std::string keys = "abcdefghijklmnop";
    for (char c : keys) {
        std::string message = R"(["key",")" + std::string(1, c) + R"(",true])";
        ASSERT_EQ(s.read(message).kind, InputOutcome::Kind::actions);
    }
    EXPECT_EQ(s.read(R"(["key","a",true])").kind, InputOutcome::Kind::actions);  // held once
    EXPECT_EQ(s.slot->held_keys.size(), 16u);
    EXPECT_EQ(s.read(R"(["key","q",true])").kind, InputOutcome::Kind::bad);
    EXPECT_EQ(s.slot->held_keys.size(), 16u);
    EXPECT_EQ(s.read(R"(["key","z",false])").kind, InputOutcome::Kind::actions);  // never pressed
    EXPECT_EQ(s.read(R"(["key","a",false])").kind, InputOutcome::Kind::actions);
    EXPECT_EQ(s.slot->held_keys.front(), InputKey::of_char(U'b'));

    // A second press of a held button adds no entry, and a click of button 0 never joins the held
    // list.
    EXPECT_EQ(s.read(R"(["down",2])").kind, InputOutcome::Kind::actions);
    EXPECT_EQ(s.read(R"(["down",2])").kind, InputOutcome::Kind::actions);
    EXPECT_EQ(s.read(R"(["click",0,0,0,1])").kind, InputOutcome::Kind::actions);
    EXPECT_EQ(s.slot->held_buttons, std::vector<std::uint8_t>{2});
    EXPECT_EQ(s.read(R"(["up",2])").kind, InputOutcome::Kind::actions);
    EXPECT_TRUE(s.slot->held_buttons.empty());
}

}  // namespace
}  // namespace qm::screen
