// Screen capture on X11, on the eyes thread's own display connection: XRandR lists the monitors,
// XShm copies a monitor's area through shared memory (XGetImage when the server offers no shared
// memory or attaching fails), and the visual's masks say where red, green and blue sit. The usual
// 32-bit visuals are handed on as they are; others are converted into a kept buffer.
#include "screen/frames/capture.h"

#include <bit>
#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include "platform/x11.h"

namespace qm::screen {

namespace {

// Where one colour channel sits in a pixel value, as 8 bits.
struct Channel {
    int shift = 0;  // right shift that brings the mask's low bit to bit 0
    int bits = 8;
    unsigned long mask = 0;

    explicit Channel(unsigned long m) : mask(m)
    {
        if (m == 0)
            return;
        shift = std::countr_zero(m);
        bits = std::popcount(m);
    }

    std::uint8_t take(unsigned long pixel) const
    {
        if (mask == 0)
            return 0;
        const unsigned long v = (pixel & mask) >> shift;
        if (bits == 8)
            return static_cast<std::uint8_t>(v);
        if (bits > 8)
            return static_cast<std::uint8_t>(v >> (bits - 8));
        // Widen: repeat the bits so that the largest value becomes 255.
        const unsigned long max = (1ul << bits) - 1;
        return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
    }
};

struct ImageDestroyer {
    void operator()(XImage* image) const
    {
        if (image)
            XDestroyImage(image);
    }
};
using ImageHandle = std::unique_ptr<XImage, ImageDestroyer>;

class X11Capturer final : public Capturer {
public:
    explicit X11Capturer(platform::DisplayHandle display) : m_display(std::move(display))
    {
        m_shm_usable = XShmQueryExtension(m_display.get());
    }

    ~X11Capturer() override { drop_shared_image(); }

    std::expected<std::vector<CaptureMonitor>, std::string> list_monitors() override
    {
        std::vector<CaptureMonitor> monitors;
        for (const platform::X11Monitor& m : platform::list_x11_monitors(m_display.get())) {
            monitors.push_back(
                {m.x, m.y, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height), m.primary});
        }
        platform::take_x11_error();
        return monitors;
    }

    std::expected<PixelView, std::string> capture(const CaptureMonitor& monitor) override
    {
        if (monitor.width == 0 || monitor.height == 0)
            return std::unexpected(std::string("empty monitor"));
        if (m_shm_usable && capture_shared(monitor))
            return view_of_image(m_image.get());
        return capture_plain(monitor);
    }

private:
    Display* display() const { return m_display.get(); }

    // The image's pixels where the encoder reads them as they are, else converted.
    PixelView view_of_image(XImage* image)
    {
        const auto layout = layout_of_x_pixels(image->bits_per_pixel, image->byte_order == LSBFirst, image->red_mask,
                                               image->green_mask, image->blue_mask);
        if (!layout)
            return convert(image);
        return {reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::uint32_t>(image->width),
                static_cast<std::uint32_t>(image->height), static_cast<std::size_t>(image->bytes_per_line), *layout};
    }

    // Any other visual (16 bits a pixel, 10 bits a channel, ...) pixel by pixel into the kept
    // buffer, blue, green, red and an unused byte.
    PixelView convert(XImage* image)
    {
        const std::size_t stride = static_cast<std::size_t>(image->width) * 4;
        const std::size_t bytes = stride * static_cast<std::size_t>(image->height);
        if (bytes > m_converted_capacity) {
            m_converted = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
            m_converted_capacity = bytes;
        }
        const Channel red(image->red_mask);
        const Channel green(image->green_mask);
        const Channel blue(image->blue_mask);
        std::uint8_t* to = m_converted.get();
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                to[0] = blue.take(pixel);
                to[1] = green.take(pixel);
                to[2] = red.take(pixel);
                to[3] = 0;
                to += 4;
            }
        }
        return {m_converted.get(), static_cast<std::uint32_t>(image->width), static_cast<std::uint32_t>(image->height),
                stride, PixelLayout::bgrx};
    }

    std::expected<PixelView, std::string> capture_plain(const CaptureMonitor& monitor)
    {
        m_plain.reset();
        platform::take_x11_error();
        m_plain.reset(XGetImage(display(), DefaultRootWindow(display()), monitor.x, monitor.y, monitor.width,
                                monitor.height, AllPlanes, ZPixmap));
        std::string error = platform::take_x11_error();
        if (!m_plain)
            return std::unexpected(error.empty() ? std::string("no image") : error);
        return view_of_image(m_plain.get());
    }

    // The shared image of the monitor's size, made (and attached) on first use and when the size
    // changes. False when shared memory cannot be used; then XGetImage serves from here on.
    bool ensure_shared_image(std::uint32_t width, std::uint32_t height)
    {
        if (m_image && static_cast<std::uint32_t>(m_image->width) == width
            && static_cast<std::uint32_t>(m_image->height) == height)
            return true;
        drop_shared_image();
        const int screen = DefaultScreen(display());
        XImage* image = XShmCreateImage(display(), DefaultVisual(display(), screen), DefaultDepth(display(), screen),
                                        ZPixmap, nullptr, &m_shm, width, height);
        if (!image)
            return false;
        m_image.reset(image);
        m_shm.shmid =
            shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (m_shm.shmid < 0) {
            m_image.reset();
            return false;
        }
        m_shm.shmaddr = image->data = static_cast<char*>(shmat(m_shm.shmid, nullptr, 0));
        if (m_shm.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(m_shm.shmid, IPC_RMID, nullptr);
            image->data = nullptr;
            m_image.reset();
            return false;
        }
        m_shm.readOnly = False;
        platform::take_x11_error();
        const bool attached =
            XShmAttach(display(), &m_shm) && (XSync(display(), False), platform::take_x11_error().empty());
        // Marked for removal now: the segment goes when both sides have detached.
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
        if (!attached) {
            shmdt(m_shm.shmaddr);
            image->data = nullptr;
            m_image.reset();
            m_shm_usable = false;  // a server that cannot share (another host) never will
            return false;
        }
        m_attached = true;
        return true;
    }

    void drop_shared_image()
    {
        if (!m_image)
            return;
        if (m_attached) {
            XShmDetach(display(), &m_shm);
            XSync(display(), False);
            platform::take_x11_error();
        }
        shmdt(m_shm.shmaddr);
        m_image->data = nullptr;
        m_image.reset();
        m_attached = false;
    }

    // Whether the shared image now holds the monitor's area.
    bool capture_shared(const CaptureMonitor& monitor)
    {
        if (!ensure_shared_image(monitor.width, monitor.height))
            return false;
        platform::take_x11_error();
        const bool got =
            XShmGetImage(display(), DefaultRootWindow(display()), m_image.get(), monitor.x, monitor.y, AllPlanes);
        if (!got || !platform::take_x11_error().empty()) {
            // A rectangle outside the screen (a monitor just unplugged): the caller's plain read
            // reports the failure.
            return false;
        }
        return true;
    }

    platform::DisplayHandle m_display;
    bool m_shm_usable = false;
    bool m_attached = false;
    XShmSegmentInfo m_shm{};
    ImageHandle m_image;
    ImageHandle m_plain;  // the last XGetImage, while its pixels are on loan
    std::unique_ptr<std::uint8_t[]> m_converted;
    std::size_t m_converted_capacity = 0;
};

}  // namespace

std::expected<std::unique_ptr<Capturer>, std::string> make_x11_capturer()
{
    platform::DisplayHandle display = platform::open_x11_display();
    if (!display)
        return std::unexpected(std::string("no display"));
    return std::make_unique<X11Capturer>(std::move(display));
}

}  // namespace qm::screen
