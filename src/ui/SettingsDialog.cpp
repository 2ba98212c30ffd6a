/*
 * Builds the dialog's three groups and its button box once, in the constructor, and turns clicks
 * into signals or a dialog result. A caller gives the limits first, then the current values and
 * the path, and reads the two memory figures back once the dialog was accepted. The two spin boxes
 * are the only state, and they are linked: the value of the maximum box is the upper bound of the
 * minimum box, so the maximum is set first throughout.
 */
#include "ui/SettingsDialog.h"

#include "ui/DisplayText.h"
#include "ui/Theme.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace qel::ui {

namespace {

// A new QSpinBox covers 0 to 99, so the box holds no real memory size until setRamLimits widens
// it. The step of 256 applies to the arrows and the wheel only; a typed number need not be a
// multiple of it.
QSpinBox* makeRamSpin(QWidget* parent) {
    auto* spin = new QSpinBox(parent);
    spin->setSuffix(QStringLiteral(" МБ"));
    spin->setSingleStep(256);
    return spin;
}

} // namespace

SettingsDialog::SettingsDialog(QWidget* parent)
    : QDialog(parent) {
    setupUi();
}

void SettingsDialog::setupUi() {
    setWindowTitle(QStringLiteral("Настройки"));
    setFixedWidth(420);
    auto* layout = new QVBoxLayout(this);

    auto* memoryGroup = new QGroupBox(QStringLiteral("Память (RAM)"), this);
    auto* memoryLayout = new QFormLayout(memoryGroup);
    m_minRamSpin = makeRamSpin(memoryGroup);
    m_maxRamSpin = makeRamSpin(memoryGroup);
    memoryLayout->addRow(QStringLiteral("Минимум RAM:"), m_minRamSpin);
    memoryLayout->addRow(QStringLiteral("Максимум RAM:"), m_maxRamSpin);
    layout->addWidget(memoryGroup);

    auto* dataGroup = new QGroupBox(QStringLiteral("Данные"), this);
    auto* dataLayout = new QVBoxLayout(dataGroup);
    m_dataPathLabel = new QLabel(dataGroup);
    m_dataPathLabel->setWordWrap(true);
    // A folder name may contain characters that look like markup; as plain text they are shown as
    // they are.
    m_dataPathLabel->setTextFormat(Qt::PlainText);
    m_dataPathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_dataPathLabel->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px;").arg(Theme::kMutedText));
    dataLayout->addWidget(m_dataPathLabel);
    m_openDataDirButton = new QPushButton(QStringLiteral("Открыть папку данных"), dataGroup);
    m_openDataDirButton->setCursor(Qt::PointingHandCursor);
    dataLayout->addWidget(m_openDataDirButton);
    layout->addWidget(dataGroup);

    auto* maintenanceGroup = new QGroupBox(QStringLiteral("Обслуживание"), this);
    auto* maintenanceLayout = new QVBoxLayout(maintenanceGroup);
    m_repairButton = new QPushButton(QStringLiteral("Восстановить установку"), maintenanceGroup);
    m_repairButton->setToolTip(QStringLiteral("Проверить все файлы и переустановить повреждённые"));
    m_repairButton->setCursor(Qt::PointingHandCursor);
    maintenanceLayout->addWidget(m_repairButton);
    layout->addWidget(maintenanceGroup);

    // The buttons keep their accept and reject roles when their texts change, so accepted and
    // rejected below still fire.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton* okButton = buttons->button(QDialogButtonBox::Ok);
    QPushButton* cancelButton = buttons->button(QDialogButtonBox::Cancel);
    okButton->setText(QStringLiteral("Применить"));
    cancelButton->setText(QStringLiteral("Отмена"));
    okButton->setCursor(Qt::PointingHandCursor);
    cancelButton->setCursor(Qt::PointingHandCursor);
    layout->addWidget(buttons);

    // Neither button touches the spin boxes: after Cancel they still hold what was entered, until
    // setCurrentRam is called again.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_openDataDirButton, &QPushButton::clicked, this,
            &SettingsDialog::openDataDirRequested);
    connect(m_repairButton, &QPushButton::clicked, this, &SettingsDialog::repairRequested);
    // The minimum never stands above the maximum: lowering the maximum takes it along.
    connect(m_maxRamSpin, &QSpinBox::valueChanged, m_minRamSpin, &QSpinBox::setMaximum);
}

// On a new dialog, limits of 512 and 8192 lift the maximum box from 0 to 512, which leaves the
// minimum box a range of 512 to 512. setCurrentRam(2048, 4096) then raises that bound to 4096
// before it sets 2048.
void SettingsDialog::setRamLimits(int minMb, int maxMb) {
    m_maxRamSpin->setRange(minMb, maxMb);
    m_minRamSpin->setRange(minMb, m_maxRamSpin->value());
}

void SettingsDialog::setCurrentRam(int minMb, int maxMb) {
    // The maximum first: it bounds the minimum.
    m_maxRamSpin->setValue(maxMb);
    // A minimum above the maximum is clamped: 6000 with a maximum of 4096 becomes 4096.
    m_minRamSpin->setValue(minMb);
}

int SettingsDialog::minRamMb() const {
    return m_minRamSpin->value();
}

int SettingsDialog::maxRamMb() const {
    return m_maxRamSpin->value();
}

void SettingsDialog::setDataPath(const QString& path) {
    m_dataPathLabel->setText(QStringLiteral("Папка данных: ") + wrappableText(path));
}

} // namespace qel::ui
