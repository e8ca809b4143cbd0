// Screen sharing end to end: the real program under the test display, the user's consent given in
// the real dialog, and Debian's Chromium playing the phone: it offers, gets the banner page's
// answer through a signed start, sees the screen, moves the pointer and holds a key and a button,
// and sees the session end by the stop key with everything let go.
//
// WebRTC traffic must never reach this machine's own network: before main the test moves itself
// into a network namespace of its own, with loopback and one veth pair with a private address and
// a default route (without a route Chromium gathers no candidate). The program, the phone and the
// page server all run in there; the display is reached through its socket file.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "tests/e2e/support/rig.h"

// Last: Xlib's macros (Bool, Status, None) would break Qt headers that follow it.
#include <X11/Xlib.h>

using namespace qm::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* namespace_setup =
    "ip link set lo up && ip link add qa0 type veth peer name qa1 && ip addr add 10.213.0.1/24 dev qa0 && "
    "ip link set qa0 up && ip link set qa1 up && ip route add default dev qa0";

// Runs before main: re-executes this test program inside a new network namespace.
const bool in_own_namespace = [] {
    if (std::getenv("QM_SCREEN_NETNS"))
        return true;
    if (geteuid() != 0)
        return false;  // the test reports that it needs root
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script = std::string(namespace_setup) + " && exec \"$0\" \"$@\"";
    std::vector<const char*> argv = {"unshare", "-n", "sh", "-c", script.c_str(), self.c_str()};
    for (std::size_t i = 1; i < args.size(); ++i)
        argv.push_back(args[i].c_str());
    argv.push_back(nullptr);
    setenv("QM_SCREEN_NETNS", "1", 1);
    execvp("unshare", const_cast<char* const*>(argv.data()));
    return false;
}();

// The phone's side: an offer with the two data channels and a receiving video transceiver,
// gathered in full before it is handed over; notes and frames are kept for the test to read.
const QString phone_offer = QStringLiteral(R"JS(
(async () => {
  const pc = new RTCPeerConnection({iceServers: []});
  window.pc = pc;
  window.notes = [];
  window.input = pc.createDataChannel('input');
  const screen = pc.createDataChannel('screen');
  screen.onmessage = e => window.notes.push(JSON.parse(e.data));
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.ontrack = e => {
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.srcObject = new MediaStream([e.track]);
    document.body.appendChild(video);
    video.play();
    window.video = video;
  };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(done => {
    if (pc.iceGatheringState === 'complete') return done();
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
  });
  return pc.localDescription.sdp;
})()
)JS");

// The colour of the phone's picture at a fraction of its width and height, as "r,g,b".
QString phone_pixel(double fx, double fy)
{
    return QStringLiteral(R"JS(
(() => {
  const v = window.video;
  if (!v || !v.videoWidth) return '';
  const c = document.createElement('canvas');
  c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const d = g.getImageData(Math.floor(c.width * %1), Math.floor(c.height * %2), 1, 1).data;
  return d[0] + ',' + d[1] + ',' + d[2];
})()
)JS")
        .arg(fx)
        .arg(fy);
}

std::string url_safe(const unsigned char* bytes, std::size_t size)
{
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.pop_back();
    return out;
}

// Signs the start's claims with the test server's key (tests/keys/server-test.pem).
std::pair<QString, QString> sign_start(const QJsonObject& claims)
{
    EXPECT_GE(sodium_init(), 0);
    const std::string pem = qm::test::read_file(qm::test::source_dir() / "keys/server-test.pem");
    std::string body;
    for (std::size_t at = pem.find('\n') + 1; at < pem.size() && pem[at] != '-'; ++at) {
        if (pem[at] != '\n')
            body += pem[at];
    }
    unsigned char der[64];
    std::size_t length = 0;
    sodium_base642bin(der, sizeof der, body.data(), body.size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, der + length - 32);
    const QByteArray text = QJsonDocument(claims).toJson(QJsonDocument::Compact);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    return {QString::fromStdString(url_safe(reinterpret_cast<const unsigned char*>(text.data()), text.size())),
            QString::fromStdString(url_safe(sig, sizeof sig))};
}

QString js(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

std::set<QString> quillomere_windows()
{
    const QString found = tool_output("xdotool", {"search", "--onlyvisible", "--name", "^Quillomere$"});
    std::set<QString> ids;
    for (const QString& line : found.split('\n', Qt::SkipEmptyParts))
        ids.insert(line.trimmed());
    return ids;
}

std::pair<int, int> mouse_location()
{
    const QString shell = tool_output("xdotool", {"getmouselocation", "--shell"});
    int x = -1, y = -1;
    for (const QString& line : shell.split('\n')) {
        if (line.startsWith("X="))
            x = line.mid(2).toInt();
        if (line.startsWith("Y="))
            y = line.mid(2).toInt();
    }
    return {x, y};
}

QJsonObject start_claims(const QString& id, const QString& sdp)
{
    const qint64 exp =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()
        + 60000;
    return QJsonObject{{"id", id}, {"exp", exp}, {"sdp", sdp}, {"viewer", "Test phone"}};
}

TEST(ScreenSharing, PhoneWatchesDrivesAndIsStopped)
{
    ASSERT_TRUE(in_own_namespace) << "the network namespace needs root";
    ensure_qt_app();
    AppServer app(app_port);
    ASSERT_TRUE(app.ok());
    ProgramEnv env;
    qm::test::write_file(env.home() / ".local/share/com.quillomere.desktop/prefs.json",
                         R"({"shortcut":false,"started":true,"screen":false})");
    QProcessEnvironment environment = env.environment();
    environment.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-features=WebRtcHideLocalIpsWithMdns");
    Child program;
    ASSERT_TRUE(program.start(QString::fromStdString(qm::test::program_path().string()), {}, environment));
    DevToolsPort port(env.devtools_port());
    auto page = port.attach([](const QString& url) {
        return url.startsWith(app_origin + "/") && !url.startsWith(app_origin + "/menubar");
    });
    ASSERT_TRUE(page);

    // The consent, answered in the real dialog.
    const std::set<QString> before = quillomere_windows();
    ASSERT_TRUE(page->eval("window.__allowed = window.quillomere.invoke('desktop_screen_allow', {lang: 'en'})"
                           ".then(v => ({ok: v}), e => ({err: e})); true"));
    QString dialog;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const QString& id : quillomere_windows()) {
                if (!before.count(id))
                    dialog = id;
            }
            return !dialog.isEmpty();
        },
        20s))
        << "no consent dialog appeared";
    ASSERT_TRUE(run_tool("xdotool", {"windowactivate", "--sync", dialog}));
    ASSERT_TRUE(run_tool("xdotool", {"key", "--clearmodifiers", "Return"}));
    auto allowed = page->eval("window.__allowed", 30s);
    ASSERT_TRUE(allowed);
    ASSERT_EQ(allowed->toObject()["ok"], QJsonValue(true));

    // The phone.
    qm::test::TempDir phone_dir;
    const int phone_port = free_port();
    Child phone;
    ASSERT_TRUE(
        phone.start("chromium",
                    {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     QStringLiteral("--user-data-dir=%1").arg(QString::fromStdString(phone_dir.path().string())),
                     QStringLiteral("--remote-debugging-port=%1").arg(phone_port),
                     "--disable-features=WebRtcHideLocalIpsWithMdns", "about:blank"},
                    QProcessEnvironment::systemEnvironment()));
    DevToolsPort phone_tools(phone_port);
    auto handset = phone_tools.attach([](const QString& url) { return url == "about:blank"; });
    ASSERT_TRUE(handset);
    auto offer = handset->eval(phone_offer);
    ASSERT_TRUE(offer) << offer.error().toStdString();
    ASSERT_TRUE(offer->toString().contains("a=candidate")) << "the phone gathered no candidate";

    // The signed start, answered by the banner page.
    const QString id = QStringLiteral("sc_e2e0000000000000001");
    auto [payload, sig] = sign_start(start_claims(id, offer->toString()));
    const auto asked = std::chrono::steady_clock::now();
    QJsonObject reply =
        page->invoke("desktop_screen_start",
                     QStringLiteral("{payload: %1, sig: %2, iceServers: [], lang: 'en'}").arg(js(payload), js(sig)))
            .toObject()["ok"]
            .toObject();
    ASSERT_EQ(reply["id"].toString(), id) << QJsonDocument(reply).toJson().toStdString();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    ASSERT_TRUE(handset->eval(QStringLiteral("pc.setRemoteDescription({type: 'answer', sdp: %1}).then(() => true)")
                                  .arg(js(reply["sdp"].toString()))));

    // Frames arrive with their size note.
    auto note = [&](const QString& kind) {
        auto notes = handset->eval(QStringLiteral("JSON.stringify(window.notes.filter(n => n.t === '%1'))").arg(kind));
        return notes ? notes->toString() : QString();
    };
    ASSERT_TRUE(wait_until([&] { return note("size") == R"([{"t":"size","w":1600,"h":900}])"; }, 30s))
        << note("size").toStdString();

    // A change on the screen reaches the phone.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x00ff00ff;  // magenta
    Window patch = XCreateWindow(display, DefaultRootWindow(display), 0, 980, 1920, 100, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    const auto painted = std::chrono::steady_clock::now();
    XMapRaised(display, patch);
    XSync(display, False);
    auto magenta = [](const QString& rgb) {
        const QStringList parts = rgb.split(',');
        return parts.size() == 3 && parts[0].toInt() > 200 && parts[1].toInt() < 60 && parts[2].toInt() > 200;
    };
    QString seen;
    ASSERT_TRUE(wait_until(
        [&] {
            auto pixel = handset->eval(phone_pixel(0.5, 0.95));
            seen = pixel ? pixel->toString() : QString();
            return magenta(seen);
        },
        30s))
        << seen.toStdString();
    std::cout
        << "[ screen ] root-window change to the phone's picture: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - painted).count()
        << " ms\n";
    XDestroyWindow(display, patch);
    XSync(display, False);

    // The pointer goes where the phone points; a key and a button are held.
    ASSERT_TRUE(handset->eval(R"(input.send('["move",0.25,0.5]'); input.send('["key","a",true]');)"
                              R"(input.send('["down",0]'); true)"));
    ASSERT_TRUE(wait_until([&] { return mouse_location() == std::make_pair(480, 540); }, 10s))
        << mouse_location().first << "," << mouse_location().second;
    auto button_held = [&] {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return (mask & Button1Mask) != 0;
    };
    const KeyCode a = XKeysymToKeycode(display, XStringToKeysym("a"));
    auto key_held = [&] {
        char keys[32] = {};
        XQueryKeymap(display, keys);
        return ((keys[a / 8] >> (a % 8)) & 1) != 0;
    };
    ASSERT_TRUE(wait_until([&] { return button_held() && key_held(); }, 10s));

    // The stop key ends the session; everything held is let go and the phone hears why.
    ASSERT_TRUE(run_tool("xdotool", {"key", "ctrl+alt+shift+s"}));
    EXPECT_TRUE(wait_until([&] { return note("end") == R"([{"t":"end","why":"stop_key"}])"; }, 20s))
        << note("end").toStdString();
    EXPECT_TRUE(wait_until([&] { return !button_held() && !key_held(); }, 10s));
    EXPECT_TRUE(wait_until(
        [&] {
            const auto lines = env.debug_lines();
            return std::find(lines.begin(), lines.end(), "screen ended: stop_key (3 done, 0 bad, 0 too fast)")
                != lines.end();
        },
        10s));
    XCloseDisplay(display);

    // An offer the banner cannot answer fails fast.
    const QString bad_id = QStringLiteral("sc_e2e0000000000000002");
    auto [bad_payload, bad_sig] = sign_start(start_claims(bad_id, "v=0\r\nnot an offer\r\n"));
    const auto bad_asked = std::chrono::steady_clock::now();
    QJsonValue bad =
        page->invoke("desktop_screen_start",
                     QStringLiteral("{payload: %1, sig: %2, iceServers: []}").arg(js(bad_payload), js(bad_sig)));
    EXPECT_EQ(bad, QJsonValue(QJsonObject{{"ok", QJsonObject{{"code", "screen_failed"}}}}));
    EXPECT_LT(std::chrono::steady_clock::now() - bad_asked, 10s);
}

}  // namespace
