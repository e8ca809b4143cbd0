// The baseline of the bridge benchmark (scripts/bench-bridge.sh): a bare program with one
// QWebEngineView whose page has a QWebChannel with one object, whose slot returns a string. Its
// window, profile and environment are those of the program, so that a comparison measures what
// the program adds.
//
// Usage: bare_channel <URL>
// The page finds the object as window.bare (echo(text) answers "linux"; quit() ends the program)
// once the channel is up.
#include <QApplication>
#include <QFile>
#include <QObject>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <cstdio>

namespace {

class BareObject : public QObject {
    Q_OBJECT
public slots:
    QString echo(const QString&) { return QStringLiteral("linux"); }
    void quit() { QCoreApplication::quit(); }
};

QString channel_script()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll())
        + QStringLiteral("\nnew QWebChannel(qt.webChannelTransport, function (channel) {"
                         " window.bare = channel.objects.bare; });\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_channel <url>\n");
        return 2;
    }
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    // A persistent profile under the data folder, as the program's windows have.
    QWebEngineProfile profile(QStringLiteral("bare"));
    QString storage = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/bare-channel/webview");
    profile.setPersistentStoragePath(storage);
    profile.setCachePath(storage + QStringLiteral("/cache"));
    profile.setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);

    QWebEngineView view;
    auto* page = new QWebEnginePage(&profile, &view);
    BareObject bare;
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("bare"), &bare);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    QWebEngineScript script;
    script.setName(QStringLiteral("bare-channel"));
    script.setSourceCode(channel_script());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    view.setPage(page);
    view.resize(1280, 820);
    page->load(QUrl(QString::fromLocal8Bit(argv[1])));
    view.show();
    int code = app.exec();
    // The page goes before its profile.
    view.setPage(nullptr);
    delete page;
    return code;
}

#include "bare_channel.moc"
