#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class QSpinBox;

namespace qel::ui {

// Memory limits, the data folder and a repair request. Stores, opens and repairs nothing
// itself; the values live only in the spin boxes.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    explicit SettingsDialog(QWidget* parent = nullptr);

    // Set the range before the values: a spin box clamps a value to its current range. The
    // minimum box reaches no higher than the maximum box's value.
    void setRamLimits(int minMb, int maxMb);
    void setCurrentRam(int minMb, int maxMb);
    int minRamMb() const;
    int maxRamMb() const;
    void setDataPath(const QString& path);

Q_SIGNALS:
    void openDataDirRequested();
    void repairRequested();

private:
    void setupUi();

    QSpinBox* m_minRamSpin = nullptr;
    QSpinBox* m_maxRamSpin = nullptr;
    QLabel* m_dataPathLabel = nullptr;
    QPushButton* m_openDataDirButton = nullptr;
    QPushButton* m_repairButton = nullptr;
};

} // namespace qel::ui
