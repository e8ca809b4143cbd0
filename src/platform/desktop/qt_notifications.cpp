/*
 * Posts a desktop notification through a blocking Notify call to the freedesktop notification
 * service on the session bus. Only the body's markup characters are escaped; the summary is sent
 * as given. A missing bus or an error reply becomes the failure text.
 */
#include "platform/desktop/qt_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

namespace qm::desktop {

namespace {

// The Notify call waits at most five seconds for the server's reply.
constexpr int k_call_timeout_ms = 5000;

QString from_utf8(std::string_view text)
{
    // The explicit length lets a view without a terminating null be converted.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Replaces each of & < > " ' with its entity so that servers reading markup show the body as plain
// text. For example, a<b & c becomes a&lt;b &amp; c.
std::string escape_notification_markup(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += ch;
        }
    }
    return out;
}

DesktopResult<void> post_notification(std::string_view app_name, std::string_view title, std::string_view body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::unexpected("no session bus: " + bus.lastError().message().toStdString());
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // A replaces_id of 0 asks for a new notification instead of replacing an existing one.
    call << from_utf8(app_name)                          // app_name
         << static_cast<uint>(0)                         // replaces_id
         << QString()                                    // app_icon
         << from_utf8(title)                             // summary
         << from_utf8(escape_notification_markup(body))  // body
         << QStringList()                                // actions
         << QVariantMap()                                // hints
         << static_cast<int>(-1);                        // expire_timeout: the server's default
    const QDBusMessage answer = bus.call(call, QDBus::Block, k_call_timeout_ms);
    if (answer.type() == QDBusMessage::ErrorMessage)
        return std::unexpected(answer.errorMessage().toStdString());
    return {};
}

}  // namespace qm::desktop
