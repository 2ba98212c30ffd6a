#include "app/QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <spdlog/spdlog.h>

namespace qel::app {

bool QtTranslation::install() {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // The interface is Russian whatever the machine's locale.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                          QStringLiteral("_"), folder)) {
        delete translator;
        spdlog::warn("Qt translation qtbase_ru not found in {}", folder.toStdString());
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

} // namespace qel::app
