/*
 * Shows one tray icon with a menu through QSystemTrayIcon and turns its activations into the
 * shell's tray events. create() decodes the picture, builds one QAction per menu item, kept with
 * its id for relabelling, then makes and shows the icon; the icon setters fail while no icon
 * exists. Each click's icon geometry is converted to physical pixels and remembered for
 * icon_rect().
 */
#include "desktop/qt/qt_tray.h"

#include <QAction>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>

#include "desktop/qt/qt_screens.h"
#include "desktop/qt/qt_text.h"

namespace qm::desktop {

namespace {

DesktopResult<QIcon> decode_icon(const Image& image)
{
    if (image.format == Image::Format::rgba) {
        // Four bytes a pixel: a 16 by 16 picture must bring exactly 1024 bytes.
        const std::size_t expected = std::size_t(image.width) * image.height * 4;
        if (image.width == 0 || image.height == 0 || image.bytes.size() != expected)
            return std::unexpected(std::string("the RGBA picture does not match its size"));
        QImage rgba(image.bytes.data(), int(image.width), int(image.height), QImage::Format_RGBA8888);
        // The QImage only wraps the caller's bytes, so copy() gives the pixmap pixels of its own.
        return QIcon(QPixmap::fromImage(rgba.copy()));
    }
    if (image.bytes.empty())
        return std::unexpected(std::string("the picture is empty"));
    QImage decoded;
    // Every format other than rgba is read as PNG and nothing else.
    if (!decoded.loadFromData(image.bytes.data(), static_cast<int>(image.bytes.size()), "PNG"))
        return std::unexpected(std::string("the picture is not a PNG image"));
    return QIcon(QPixmap::fromImage(decoded));
}

// A menu label is shown as written: "&" would otherwise mark a keyboard accelerator.
QString menu_text(std::string_view label)
{
    // "Save & quit" becomes "Save && quit", which Qt shows with a single ampersand.
    return to_qstring(label).replace('&', QStringLiteral("&&"));
}

}  // namespace

QtTray::QtTray(QObject* parent) : QObject(parent), m_menu(std::make_unique<QMenu>()) {}

// m_menu is destroyed after this body, so the icon that uses it as context menu goes first.
QtTray::~QtTray()
{
    // The icon goes before the menu it points to.
    delete m_icon;
}

bool QtTray::available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

DesktopResult<void> QtTray::create(TrayOptions options)
{
    // One icon per object; a second create changes nothing.
    if (m_icon)
        return std::unexpected("the tray icon " + m_id + " exists already");
    // Decoded before anything is built, so a bad picture leaves the menu, options and icon
    // untouched.
    auto icon = decode_icon(options.icon);
    if (!icon)
        return std::unexpected(icon.error());

    // Kept because the menu actions and the activation handler read the handlers from m_options on
    // every event.
    m_options = std::move(options);
    m_id = m_options.id;
    for (const TrayMenuItem& item : m_options.menu) {
        if (item.separator) {
            m_menu->addSeparator();
            continue;
        }
        QAction* action = m_menu->addAction(menu_text(item.label));
        // The item's id is copied into the lambda, so a trigger reports it without any lookup.
        connect(action, &QAction::triggered, this, [this, id = item.id] {
            if (m_options.on_menu_event)
                m_options.on_menu_event(id);
        });
        m_items.emplace_back(item.id, action);
    }

    m_icon = new QSystemTrayIcon(*icon);
    m_icon->setToolTip(QString::fromStdString(m_options.tooltip));
    // Qt opens a context menu on the right button; a left click is only reported.
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        TrayEvent event;
        switch (reason) {
        case QSystemTrayIcon::Trigger: event.button = TrayEvent::Button::left; break;
        case QSystemTrayIcon::Context: event.button = TrayEvent::Button::right; break;
        case QSystemTrayIcon::MiddleClick: event.button = TrayEvent::Button::middle; break;
        case QSystemTrayIcon::DoubleClick: event.kind = TrayEvent::Kind::double_click; break;
        // Unknown activations produce no event.
        case QSystemTrayIcon::Unknown: return;
        }
        // Qt's X11 tray reports a click as its button goes down and reports no release; the
        // report stands for the whole click, so it is handed on as the release the shell acts on.
        event.state = TrayEvent::ButtonState::up;
        // Only clicks refresh the place; a double click leaves m_rect as the last click set it.
        if (event.kind == TrayEvent::Kind::click) {
            event.icon_rect = current_rect();
            // An empty geometry keeps the last known place instead of clearing it.
            if (event.icon_rect)
                m_rect = event.icon_rect;
        }
        if (m_options.on_icon_event)
            m_options.on_icon_event(event);
    });
    m_icon->show();
    return {};
}

bool QtTray::created() const
{
    return m_icon != nullptr;
}

DesktopResult<void> QtTray::set_icon(const Image& image)
{
    if (!m_icon)
        return std::unexpected(std::string("no tray icon"));
    auto icon = decode_icon(image);
    if (!icon)
        return std::unexpected(icon.error());
    m_icon->setIcon(*icon);
    return {};
}

DesktopResult<void> QtTray::set_tooltip(std::string_view tooltip)
{
    if (!m_icon)
        return std::unexpected(std::string("no tray icon"));
    m_icon->setToolTip(to_qstring(tooltip));
    return {};
}

DesktopResult<void> QtTray::set_menu_label(std::string_view item_id, std::string_view label)
{
    // Searches in menu order; with duplicate ids only the first item is relabelled.
    for (auto& [id, action] : m_items)
        if (id == item_id) {
            action->setText(menu_text(label));
            return {};
        }
    return std::unexpected("no menu item " + std::string(item_id));
}

std::optional<PhysicalRect> QtTray::icon_rect() const
{
    return m_rect;
}

std::optional<PhysicalRect> QtTray::current_rect() const
{
    if (!m_icon)
        return std::nullopt;
    const QRect r = m_icon->geometry();
    // An empty geometry, as a tray may report, gives nullopt.
    if (r.isEmpty())
        return std::nullopt;
    // Qt reports logical pixels; the positioner works in physical ones.
    return to_physical(r, QGuiApplication::screenAt(r.center()));
}

}  // namespace qm::desktop
