/*
 * Serves the program's own pages to the web engine. register_local_page_scheme declares the scheme
 * before the application starts. LocalSchemeHandler then answers each GET for the local host: it
 * asks LocalPages for the file, types it by its extension, and for HTML puts the page's policy in
 * as a meta element.
 */
#include "desktop/qt/qt_local_scheme.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <utility>

#include "desktop/desktop.h"
#include "desktop/qt/qt_text.h"

namespace qm::desktop {

void register_local_page_scheme()
{
    QWebEngineUrlScheme scheme(QByteArray(local_page_scheme.data(), static_cast<qsizetype>(local_page_scheme.size())));
    // Host syntax makes URLs of the scheme carry a host, which requestStarted checks against
    // local_page_host.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure so that pages get secure-context features (WebRTC); CORS-enabled so module scripts
    // load from the same local origin.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

const char* local_mime_type(std::string_view key)
{
    // Matches the key's exact, case-sensitive suffix, so "/logo.PNG" is served as
    // application/octet-stream.
    auto ends = [&](std::string_view suffix) { return key.ends_with(suffix); };
    if (ends(".html"))
        return "text/html";
    if (ends(".js"))
        return "text/javascript";
    if (ends(".css"))
        return "text/css";
    if (ends(".png"))
        return "image/png";
    if (ends(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

namespace {

// Finds "<head" followed by '>' or white space, case-insensitively.
std::size_t find_head_end(std::string_view html)
{
    // The bound keeps html[i + 5] in range; OR-ing with 0x20 lower-cases letters, so "<HEAD>"
    // matches while "<header>" fails at the character after "head". The result is the offset just
    // past the tag's '>', or npos.
    for (std::size_t i = 0; i + 5 < html.size(); ++i) {
        if (html[i] != '<')
            continue;
        bool head = true;
        for (std::size_t k = 0; k < 4; ++k)
            head = head && (html[i + 1 + k] | 0x20) == "head"[k];
        char after = html[i + 5];
        if (!head || !(after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r'))
            continue;
        auto close = html.find('>', i + 5);
        return close == std::string_view::npos ? std::string_view::npos : close + 1;
    }
    return std::string_view::npos;
}

}  // namespace

std::string insert_policy_meta(std::string_view html, std::string_view policy)
{
    if (policy.empty())
        return std::string(html);
    std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_markup(policy) + "\">";
    auto at = find_head_end(html);
    std::string out(html);
    // With no head, the meta element goes before everything else in the document.
    out.insert(at == std::string_view::npos ? 0 : at, meta);
    return out;
}

LocalSchemeHandler::LocalSchemeHandler(LocalPages pages, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent),
      m_pages(std::move(pages))
{}

void LocalSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    if (url.host() != QString::fromUtf8(local_page_host.data(), static_cast<qsizetype>(local_page_host.size()))) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The path is decoded before the lookup and gets a leading slash when it lacks one, so an
    // empty path asks for "/".
    std::string key = url.path(QUrl::FullyDecoded).toStdString();
    if (key.empty() || key.front() != '/')
        key.insert(key.begin(), '/');
    std::optional<std::string> body = m_pages.find_asset ? m_pages.find_asset(key) : std::nullopt;
    if (!body) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    const char* mime = local_mime_type(key);
    if (std::string_view(mime) == "text/html" && m_pages.policy_for)
        body = insert_policy_meta(*body, m_pages.policy_for(key));
    // The buffer is parented to the job, so it lives as long as the job that reads the reply.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(body->data(), static_cast<qsizetype>(body->size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(mime, buffer);
}

}  // namespace qm::desktop
