/*
 * Sends one blocking Notify call to the desktop notification server on the session bus and turns
 * any bus error into the result's error text.
 */
#include "desktop/qt/qt_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include "desktop/qt/qt_text.h"

namespace qm::desktop {

namespace {

constexpr int call_timeout_ms = 5000;

}  // namespace

DesktopResult<void> post_notification(std::string_view app_name, std::string_view title, std::string_view body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::unexpected("no session bus: " + bus.lastError().message().toStdString());
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // Arguments follow the order of the Notify method's parameters; only the body goes through
    // escape_markup.
    call << to_qstring(app_name)  // app_name
         << static_cast<uint>(0)  // replaces_id
         << QString()  // app_icon
         << to_qstring(title)  // summary
         << to_qstring(escape_markup(body))  // body
         << QStringList()  // actions
         << QVariantMap()  // hints
         << static_cast<int>(-1);  // expire_timeout: the server's default
    // Waits up to five seconds for the answer; a timeout also comes back as an error message.
    const QDBusMessage answer = bus.call(call, QDBus::Block, call_timeout_ms);
    if (answer.type() == QDBusMessage::ErrorMessage)
        return std::unexpected(answer.errorMessage().toStdString());
    return {};
}

}  // namespace qm::desktop
