#pragma once
// The scheme handler that serves the program's own pages from the embedded asset table under
// qm-local://localhost/. HTML documents get their security policy as a meta element.
//
// Main thread only (the web engine calls requestStarted there).
#include <QWebEngineUrlSchemeHandler>

#include <string_view>

#include "desktop/qt/qt_local_pages.h"

namespace qm::desktop {

class LocalSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    LocalSchemeHandler(LocalPages pages, QObject* parent);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    LocalPages m_pages;
};

// The MIME type the local scheme serves a file under, from its extension.
const char* local_mime_type(std::string_view key);

}  // namespace qm::desktop
