/*
 * Registers itself with Qt for each scheme, collects the URLs in the order they arrive and
 * unregisters the same schemes on destruction. Qt finds the slot by name, so "open" must match the
 * method.
 */
#include "support/UrlOpenRecorder.h"

#include <QDesktopServices>

namespace qel::test {

UrlOpenRecorder::UrlOpenRecorder(QStringList schemes)
    : m_schemes(std::move(schemes)) {
    for (const QString& scheme : m_schemes) {
        QDesktopServices::setUrlHandler(scheme, this, "open");
    }
}

UrlOpenRecorder::~UrlOpenRecorder() {
    for (const QString& scheme : m_schemes) {
        QDesktopServices::unsetUrlHandler(scheme);
    }
}

void UrlOpenRecorder::open(const QUrl& url) {
    m_opened.push_back(url);
}

} // namespace qel::test
