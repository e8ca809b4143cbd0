#pragma once
// Scripted capture and injection facilities for the screen-sharing tests: monitors and pictures
// chosen by the test, every injection written into a shared journal.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "screen/frames/capture.h"
#include "screen/hands/inject.h"

namespace qm::screen::test {

struct FakeDisplay {
    // Guards monitors, capture_fails, captures, injected and fail_on, and each fake call holds it
    // for its whole body.
    std::mutex mutex;
    // One 64 by 48 monitor at the origin unless a test replaces the list.
    std::vector<CaptureMonitor> monitors{{0, 0, 64, 48, true}};
    bool capture_fails = false;
    std::vector<std::string> captures;  // "x,y" of each captured monitor
    std::vector<std::string> injected;  // "move 10 20", "button 0 press", "key a down", ...
    // Empty means nothing fails; note tests for emptiness first because every string starts with
    // the empty string.
    std::string fail_on;  // an injection whose text starts so fails
    std::atomic<int> lists_seen{0};

    // Returns a copy taken under the lock, so a test can inspect it while other threads keep
    // injecting.
    std::vector<std::string> journal()
    {
        std::lock_guard lock(mutex);
        return injected;
    }
    std::vector<std::string> captured()
    {
        std::lock_guard lock(mutex);
        return captures;
    }
};

class FakeCapturer final : public Capturer {
public:
    explicit FakeCapturer(std::shared_ptr<FakeDisplay> display) : m_display(std::move(display)) {}
    std::expected<std::vector<CaptureMonitor>, std::string> list_monitors() override
    {
        std::lock_guard lock(m_display->mutex);
        return m_display->monitors;
    }
    // The returned view is built from m_picture, which the next capture on this capturer
    // reassigns.
    std::expected<PixelView, std::string> capture(const CaptureMonitor& monitor) override
    {
        std::lock_guard lock(m_display->mutex);
        // The origin is recorded before the failure check, so failed attempts also show up in
        // captures.
        m_display->captures.push_back(std::to_string(monitor.x) + "," + std::to_string(monitor.y));
        if (m_display->capture_fails)
            return std::unexpected(std::string("gone"));
        m_picture = RgbaPicture{monitor.width, monitor.height, {}};
        // Every byte, alpha included, is 0x80; a 64 by 48 monitor gets 64 * 48 * 4 = 12288 bytes.
        m_picture.pixels.assign(static_cast<std::size_t>(monitor.width) * monitor.height * 4, 0x80);
        return view_of(m_picture);
    }

private:
    std::shared_ptr<FakeDisplay> m_display;
    RgbaPicture m_picture;
};

class FakeInjector final : public Injector {
public:
    explicit FakeInjector(std::shared_ptr<FakeDisplay> display) : m_display(std::move(display)) {}
    std::expected<DisplaySize, std::string> main_display_size() override
    {
        // Journaled as "size", so fail_on "size" makes this fail, otherwise it always reports 1920
        // by 1080.
        return note("size", DisplaySize{1920, 1080});
    }
    std::expected<void, std::string> move_pointer(std::int32_t x, std::int32_t y) override
    {
        return note("move " + std::to_string(x) + " " + std::to_string(y));
    }
    std::expected<void, std::string> mouse_button(std::uint8_t button, ButtonKind kind) override
    {
        static constexpr const char* kinds[] = {"press", "release", "click"};
        // Indexed by the numeric value of kind, so the enum values 0, 1 and 2 print as press,
        // release and click.
        return note("button " + std::to_string(button) + " " + kinds[static_cast<int>(kind)]);
    }
    std::expected<void, std::string> scroll(std::int32_t steps, ScrollAxis axis) override
    {
        return note(std::string(axis == ScrollAxis::vertical ? "vscroll " : "hscroll ") + std::to_string(steps));
    }
    std::expected<void, std::string> key(const InputKey& key, bool down) override
    {
        // A character key prints as one char, its code point cast to char, as in "key a down"; any
        // other kind prints as "k" plus its enum number.
        std::string name = key.kind == InputKey::Kind::character ? std::string(1, static_cast<char>(key.character))
                                                                 : "k" + std::to_string(static_cast<int>(key.kind));
        return note("key " + name + (down ? " down" : " up"));
    }
    std::expected<void, std::string> type_text(std::string_view text) override
    {
        return note("text " + std::string(text));
    }

private:
    // T defaults to int to mean "no value", giving expected<void>; otherwise the given value comes
    // back. A failing entry is still journaled with " (failed)" added, so with fail_on "move" a
    // move gives "move 10 20 (failed)" and the error "scripted".
    template <class T = int>
    std::expected<std::conditional_t<std::is_same_v<T, int>, void, T>, std::string> note(std::string entry,
                                                                                         T value = {})
    {
        std::lock_guard lock(m_display->mutex);
        const bool fails = !m_display->fail_on.empty() && entry.starts_with(m_display->fail_on);
        m_display->injected.push_back(entry + (fails ? " (failed)" : ""));
        if (fails)
            return std::unexpected(std::string("scripted"));
        if constexpr (std::is_same_v<T, int>)
            return {};
        else
            return value;
    }
    std::shared_ptr<FakeDisplay> m_display;
};

// The lambdas copy the shared pointer, so the display outlives the facilities and every fake built
// from them; supported always says yes.
inline void use_fakes(ScreenFacilities& facilities, const std::shared_ptr<FakeDisplay>& display)
{
    facilities.capturer = [display]() -> std::expected<std::unique_ptr<Capturer>, std::string> {
        return std::make_unique<FakeCapturer>(display);
    };
    facilities.injector = [display]() -> std::expected<std::unique_ptr<Injector>, std::string> {
        return std::make_unique<FakeInjector>(display);
    };
    facilities.supported = [] { return true; };
}

}  // namespace qm::screen::test
