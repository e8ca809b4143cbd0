#pragma once
// The tray icon and its menu: a QSystemTrayIcon with a QMenu of items known by id.
//
// Main thread only. The object owns the icon and the menu. The icon's place on screen is kept
// from the icon's events so that a window can be placed beside it.
#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace qm::desktop {

class QtTray : public QObject {
    Q_OBJECT
public:
    explicit QtTray(QObject* parent = nullptr);
    ~QtTray() override;

    // Whether the desktop shows tray icons at all (an X11 tray under XEmbed, or a
    // StatusNotifier host).
    static bool available();

    // Builds the menu and shows the icon. The menu opens on a right click only; a left click is
    // reported to the icon handler. Fails when an icon exists already or the picture is not a PNG.
    DesktopResult<void> create(TrayOptions options);
    bool created() const;
    const std::string& id() const { return m_id; }

    // Replaces the picture: PNG only, or raw RGBA of the given size.
    DesktopResult<void> set_icon(const Image& icon);
    DesktopResult<void> set_tooltip(std::string_view tooltip);
    // Relabels a menu item; fails when no item has the id.
    DesktopResult<void> set_menu_label(std::string_view item_id, std::string_view label);

    // The icon's place as its last event reported it; nullopt before the first one.
    std::optional<PhysicalRect> icon_rect() const;

private:
    std::optional<PhysicalRect> current_rect() const;

    std::string m_id;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon* m_icon = nullptr;
    std::vector<std::pair<std::string, QAction*>> m_items;
    std::optional<PhysicalRect> m_rect;
    TrayOptions m_options;
};

}  // namespace qm::desktop
