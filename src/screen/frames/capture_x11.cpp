// Screen capture on X11, on the eyes thread's own display connection: XRandR lists the monitors,
// XShm copies a monitor's area through shared memory (XGetImage when the server offers no shared
// memory or attaching fails), and the visual's masks say where red, green and blue sit. The usual
// 32-bit visuals are handed on as they are; others are converted into a kept buffer.
//
// For the usual visuals the copy is overlapped with the reader's work: through the connection's
// XCB side, the area is asked for as horizontal strips into the same segment, and the replies are
// taken in order as the reader needs the rows. A full-width strip of 32 bits a pixel lands exactly
// where its rows sit in the whole image.
#include "screen/frames/capture.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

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

// How many strips a capture is asked for in: enough that the first arrives soon after the request
// and the reader rarely waits for the rest, few enough that each request's cost stays small.
constexpr std::uint32_t strip_count = 16;

// The strips of one capture and how many of their replies have been taken. A strip is in the
// segment once its reply is taken; an error reply fails the strips from there.
//
// The server sends the replies to the requests it read together only when it has handled them
// all, so strips asked for at once would all arrive at the end. Each strip is therefore asked for
// when the one before it arrives, and the server copies it while the reader works on that one; a
// wait for rows further down asks for all the strips up to them at once.
class Strips final : public RowsReady {
public:
    ~Strips() { abandon(); }

    // Asks for the area's first strip of full width into the segment; each strip lands at its
    // rows' offset.
    void start(xcb_connection_t* connection, xcb_drawable_t root, const CaptureMonitor& area, xcb_shm_seg_t segment,
               std::uint32_t stride)
    {
        abandon();
        m_connection = connection;
        m_root = root;
        m_area = area;
        m_segment = segment;
        m_stride = stride;
        m_strip_rows = (area.height + strip_count - 1) / strip_count;
        m_strips = (area.height + m_strip_rows - 1) / m_strip_rows;
        m_failed = false;
        m_taken = 0;
        m_sequences.clear();
        send_through(0);
    }

    bool wait(std::uint32_t end) override
    {
        if (present() >= end || m_failed || m_strips == 0)
            return present() >= end;
        const std::uint32_t last = std::min((end - 1) / m_strip_rows, m_strips - 1);
        send_through(last);
        while (!m_failed && m_taken <= last)
            take_next();
        if (!m_failed)
            send_through(last + 1);
        return present() >= end;
    }

    // Tells XCB to drop the replies not taken (and their errors) as they come, without waiting.
    // The server handles requests in order, so a later request's reply still means these strips
    // are done with the segment.
    void abandon()
    {
        for (; m_taken < m_sequences.size(); ++m_taken)
            xcb_discard_reply(m_connection, m_sequences[m_taken]);
        m_sequences.clear();
        m_taken = 0;
        m_strips = 0;  // a wait from here on finds no rows coming
    }

private:
    std::uint32_t present() const
    {
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{m_taken} * m_strip_rows, m_area.height));
    }

    // Sends the requests of the strips up to `last` not yet asked for.
    void send_through(std::uint32_t last)
    {
        if (m_sequences.size() > last || m_sequences.size() >= m_strips)
            return;
        while (m_sequences.size() <= last && m_sequences.size() < m_strips) {
            const std::uint32_t top = static_cast<std::uint32_t>(m_sequences.size()) * m_strip_rows;
            const std::uint32_t rows = std::min(m_strip_rows, m_area.height - top);
            const auto cookie = xcb_shm_get_image(
                m_connection, m_root, static_cast<std::int16_t>(m_area.x), static_cast<std::int16_t>(m_area.y + top),
                static_cast<std::uint16_t>(m_area.width), static_cast<std::uint16_t>(rows), ~0u,
                XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, top * m_stride);
            m_sequences.push_back(cookie.sequence);
        }
        xcb_flush(m_connection);
    }

    // The next strip's reply; none (with no error) when the connection is gone. After a failure
    // the rest are dropped and no more asked for.
    void take_next()
    {
        xcb_generic_error_t* error = nullptr;
        xcb_shm_get_image_reply_t* reply =
            xcb_shm_get_image_reply(m_connection, xcb_shm_get_image_cookie_t{m_sequences[m_taken]}, &error);
        const bool good = reply && !error;
        std::free(reply);
        std::free(error);
        if (good) {
            ++m_taken;
            return;
        }
        m_failed = true;
        // This reply is taken; present() stays at the strips before it.
        const std::size_t good_strips = m_taken;
        ++m_taken;
        abandon();
        m_taken = good_strips;
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_drawable_t m_root = 0;
    CaptureMonitor m_area;
    xcb_shm_seg_t m_segment = 0;
    std::uint32_t m_stride = 0;
    std::uint32_t m_strip_rows = 1;
    std::uint32_t m_strips = 0;
    std::vector<unsigned int> m_sequences;  // of the strips asked for, from the top
    std::size_t m_taken = 0;  // replies taken (after a failure: the good ones)
    bool m_failed = false;
};

class X11Capturer final : public Capturer {
public:
    explicit X11Capturer(platform::DisplayHandle display) : m_display(std::move(display))
    {
        m_shm_usable = XShmQueryExtension(m_display.get());
        if (m_shm_usable) {
            xcb_connection_t* connection = XGetXCBConnection(m_display.get());
            const xcb_query_extension_reply_t* shm =
                connection ? xcb_get_extension_data(connection, &xcb_shm_id) : nullptr;
            if (shm && shm->present)
                m_xcb = connection;
        }
    }

    ~X11Capturer() override
    {
        m_strips.abandon();
        drop_shared_image();
    }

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
        auto arriving = capture_arriving(monitor);
        if (!arriving)
            return std::unexpected(std::move(arriving.error()));
        if (arriving->rows->wait(monitor.height))
            return arriving->pixels;
        // A later strip failed (the screen changed under it): the plain read reports, as it does
        // when the whole shared copy fails.
        return capture_plain(monitor);
    }

    std::expected<ArrivingPixels, std::string> capture_arriving(const CaptureMonitor& monitor) override
    {
        if (monitor.width == 0 || monitor.height == 0)
            return std::unexpected(std::string("empty monitor"));
        // The last capture's strips are no longer read.
        m_strips.abandon();
        if (start_strips(monitor)) {
            // The first strip's failure is one of the whole area, which the whole read below
            // meets again and reports as before.
            if (m_strips.wait(1))
                return ArrivingPixels{view_of_image(m_image.get()), &m_strips};
            m_strips.abandon();
        }
        auto pixels = capture_whole(monitor);
        if (!pixels)
            return std::unexpected(std::move(pixels.error()));
        return ArrivingPixels{*pixels, &all_rows_ready()};
    }

private:
    Display* display() const { return m_display.get(); }

    std::expected<PixelView, std::string> capture_whole(const CaptureMonitor& monitor)
    {
        if (m_shm_usable && capture_shared(monitor))
            return view_of_image(m_image.get());
        return capture_plain(monitor);
    }

    // Whether the area's strips are on their way: only through XCB, for an area the requests can
    // name, into a shared image the encoder reads as it is, one row exactly after the other.
    bool start_strips(const CaptureMonitor& monitor)
    {
        constexpr auto coordinate_max = std::numeric_limits<std::int16_t>::max();
        if (!m_xcb || !m_shm_usable || monitor.x < 0 || monitor.y < 0 || monitor.x > coordinate_max
            || monitor.y + static_cast<std::int64_t>(monitor.height) > coordinate_max
            || monitor.width > std::numeric_limits<std::uint16_t>::max())
            return false;
        if (!ensure_shared_image(monitor.width, monitor.height))
            return false;
        const XImage* image = m_image.get();
        const auto layout = layout_of_x_pixels(image->bits_per_pixel, image->byte_order == LSBFirst, image->red_mask,
                                               image->green_mask, image->blue_mask);
        if (!layout || static_cast<std::uint64_t>(image->bytes_per_line) != std::uint64_t{monitor.width} * 4
            || std::uint64_t{monitor.width} * 4 * monitor.height > std::numeric_limits<std::uint32_t>::max())
            return false;
        m_strips.start(m_xcb, static_cast<xcb_drawable_t>(DefaultRootWindow(display())), monitor,
                       static_cast<xcb_shm_seg_t>(m_shm.shmseg), static_cast<std::uint32_t>(image->bytes_per_line));
        return true;
    }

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
    xcb_connection_t* m_xcb = nullptr;  // the display's XCB side, when the server's XCB shared memory is there
    Strips m_strips;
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
