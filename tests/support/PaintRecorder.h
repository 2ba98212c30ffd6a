#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <mutex>
#include <vector>

class QWidget;

namespace qel::test {

// Keeps what a widget showed each time it was painted, as described by `shown` at that paint.
// The record can be read from another thread, e.g. by a test server's handler while the GUI
// thread waits in a request.
class PaintRecorder : public QObject {
public:
    PaintRecorder(QWidget* widget, std::function<QString()> shown);

    bool painted(const QString& shown) const;
    std::vector<QString> paints() const;
    void clear();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<QString()> m_shown;
    mutable std::mutex m_mutex;
    std::vector<QString> m_paints;
};

} // namespace qel::test
