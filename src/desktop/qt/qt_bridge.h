#pragma once
// The page bridge of one window: the native object behind window.quillomere, published on the
// page's own QWebChannel to the top frame's main world. The bridge script sets itself up only in
// a document whose own origin is one the window's grants name; such a document introduces itself
// with a random token and that origin when its script starts (hello), and the bridge takes it as
// the top frame's document when the origin is also the one of the engine's URL of the top frame
// at that moment (see FrameGrant). Every call is checked (invoke key, the current document's
// token, window label, and both that noted URL and the top frame's current URL against the
// grants; none after a failed main-frame load) before the dispatcher sees it. Each URL is parsed
// once, when it changes, not per call.
//
// A call (invoke, listen or unlisten) travels as one text each way, so the channel carries one
// small message per direction: the page packs the call (see unpack_call) and the bridge answers
// with the encoded answer (see encode_answer) as the method's return value.
//
// Every call is answered exactly once. A call whose answer is known before the method returns
// (a refusal, a command that runs at once on the main thread) is answered by the return value;
// any other call gets an empty return value and its answer later through the settled signal,
// correlated by the page's random id. Event subscriptions belong to the current document.
//
// The same script hands link clicks that should leave the page (a "_blank" target, or Ctrl or
// Shift held) to the system opener through open_link, under the same key and document checks;
// only http, https, mailto and tel links are ever opened, which a page could reach anyway by
// navigating to them.
//
// Main thread only. The bridge belongs to its page (a child QObject); replies that arrive after
// the page is gone are dropped through a QPointer.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/frame_grant.h"
#include "desktop/grants.h"

class QWebEnginePage;

namespace qm::desktop {

// What the bridge needs of the desktop that owns it.
struct BridgeHost {
    std::string invoke_key;
    const GrantTable* grants = nullptr;
    std::function<bool(Call&)> dispatch;  // the command dispatcher, or empty before one is set
    // Runs work on the main thread (any thread; dropped once the program is ending).
    std::function<void(std::function<void()>)> post;
    // Opens a URL with the system's handler (main thread).
    std::function<void(const std::string& url)> open_url;
};

// The link a page asked to open outside, in the form handed to the system opener; nothing
// unless it is an absolute URL whose scheme is http, https, mailto or tel.
std::optional<std::string> outside_link(std::string_view url);

// One call as the page packs it, fields parted by single spaces: the invoke key, the document
// token, the call id, the method ("invoke", "listen" or "unlisten"), the argument kind ("json" or
// "bytes"), the length of the command or event name in UTF-16 units, then the name and right
// after it the arguments as they are (JSON text, or Base64 of the bytes). Nothing in it needs
// escaping inside the channel's JSON message (the arguments aside), so the channel's reader
// stays on its fast path; the arguments are read on their own, with the same limits as any
// JSON from a page.
struct PackedCall {
    QStringView key;  // the views point into the packed text
    QStringView document;
    QStringView id;
    QStringView method;
    QStringView args_kind;
    std::string name;
    QStringView args;
};
// The parts of a packed call; nothing when the text does not have that shape.
std::optional<PackedCall> unpack_call(QStringView packed);

// The name under which the bridge object is published on the channel.
inline constexpr const char* bridge_object_name = "quillomere_bridge";

class PageBridge : public QObject {
    Q_OBJECT
public:
    PageBridge(const BridgeHost& host, QWebEnginePage* page, std::string window_label);

    // Sends the event to the page when it listens to it and still holds the listen grant.
    void deliver_event(const std::string& name, const std::string& payload_json);

public slots:
    // A document's bridge script has started (or the document came back from the page cache),
    // in a document of the origin given (self.origin as the script read it at the start).
    void hello(const QString& key, const QString& document, const QString& origin);
    // One packed call (see unpack_call). Answers the call's encoded answer (see encode_answer),
    // or "" when it follows through settled. A text that is not a packed call cannot show the
    // key and is refused as such.
    QString call(const QString& packed);
    // A link click the page script hands to the system opener.
    void open_link(const QString& key, const QString& document, const QString& url);

signals:
    // The answer of a call that call left open, encoded as encode_answer says.
    void settled(const QString& id, const QString& answer);
    void event_fired(const QString& name, const QString& payload);

private:
    struct AnswerSlot;
    // The checks every call passes first: the refusal, or nothing when the call may go on.
    std::optional<ReplyOutcome> check_call(QStringView key, QStringView document, const std::string& command);
    GrantTable::Verdict verdict(const std::string& command);
    // The answer when it is known before this returns; nothing when it follows through settled.
    std::optional<ReplyOutcome> invoke(const PackedCall& packed);
    ReplyOutcome listen(const PackedCall& packed);
    ReplyOutcome unlisten(const PackedCall& packed);
    // Reads the arguments and hands the call to the dispatcher; the call is gone (answered, or
    // kept by a task) when this returns.
    void run_call(Call call, QStringView args_kind, QStringView args);
    Reply make_reply(std::string id, std::shared_ptr<AnswerSlot> slot);
    // The top frame's URL as the engine reports it now, parsed when it differs from the last one.
    const PageAddress& page_address();
    bool same_origin_as_document() const;

    const BridgeHost& m_host;
    QPointer<QWebEnginePage> m_page;
    std::string m_label;
    FrameGrant m_frame;
    QString m_document;  // the token of the top frame's current document
    QUrl m_document_url;  // the top frame's URL when that document said hello
    QUrl m_page_url;  // the top frame's URL when it was last parsed
    PageAddress m_page_address;
    bool m_page_is_document_url = true;  // the two URLs above are the same
    std::set<std::string> m_listening;
};

// The text a call's answer travels in: one letter for its kind, then its payload: 'j' and JSON
// text, 'b' and Base64 of the bytes, or 'e' and the JSON text of the rejection.
QString encode_answer(const ReplyOutcome& outcome);

// The page side of the bridge, embedded from bridge.js when the program is built: it runs at
// document creation in the top frame's main world, before the page's own scripts, and keeps the
// transport, the key and the channel in its closure. It does nothing at all in a document whose
// own origin is not one of the window's, and checks that first. Holds one mark for the window's
// origins (@ORIGINS@), one for the key (@KEY@) and one for the channel client (@QWEBCHANNEL@),
// in that order.
std::string_view bridge_script_template();

// The page script of a window: the template with the origins of the window's pages (as
// GrantTable::window_origins gives them), the key, and Qt's channel client. The origins and the
// key go in through the JSON encoder.
std::string bridge_script_text(std::string_view invoke_key, const std::vector<std::string>& origins);

}  // namespace qm::desktop
