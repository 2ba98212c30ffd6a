#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <vector>

namespace qel::test {

// Takes the place of the desktop's handler for the given URL schemes while it lives, through
// Qt's own hook, so that what the launcher opens is recorded instead of opened.
class UrlOpenRecorder : public QObject {
    Q_OBJECT

public:
    explicit UrlOpenRecorder(QStringList schemes);
    ~UrlOpenRecorder() override;

    const std::vector<QUrl>& opened() const { return m_opened; }

public Q_SLOTS:
    void open(const QUrl& url);

private:
    QStringList m_schemes;
    std::vector<QUrl> m_opened;
};

} // namespace qel::test
