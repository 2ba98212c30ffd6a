#pragma once

namespace qel::app {

// Qt's own texts (standard buttons, the context menus of fields and labels) in Russian, like
// the rest of the interface, from the Russian translation of Qt's base module.
class QtTranslation {
public:
    QtTranslation() = delete;

    // Installs it into the application; false, with one log line, when it is not installed on
    // the machine, and Qt's texts stay English.
    static bool install();
};

} // namespace qel::app
