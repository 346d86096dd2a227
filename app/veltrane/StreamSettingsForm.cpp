/*
 * Builds the stream settings form: a display pop-up above a row of four labelled columns for
 * frames per second, resolution, image quality and port, and reads them back for a start. Frame
 * rate and quality are handed on as their selected titles, the display as its index and the
 * resolution as its item data, the short edge. Only the display and resolution pop-ups are
 * refilled after the build, through showDisplays, showDisplayPlaceholder and setHeightChoices.
 */
#include "app/veltrane/StreamSettingsForm.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QVariant>

#include "app/veltrane/LQ.h"
#include "app/veltrane/ViewBuilders.h"

namespace veltrane::app {

namespace {

// Index -1 means no selection, which happens with an empty pop-up; the answer is then none instead
// of an empty title.
std::optional<std::string> selectedTitle(const QComboBox* popup) {
    if (popup->currentIndex() < 0) return std::nullopt;
    return popup->currentText().toStdString();
}

}  // namespace

StreamSettingsForm::StreamSettingsForm(int automaticShortEdge, std::function<void()> resolutionChosen) {
    auto* layout = boxLayout<QVBoxLayout>(this, 14);
    auto* displayColumn = boxLayout<QVBoxLayout>(nullptr, 4);
    displayColumn->addWidget(formLabel(LQ("Display")));
    // Built empty with nothing selected, so choices reports displayIndex -1 until showDisplays or
    // the placeholder fills it.
    controls_.displayPopup = popup({}, -1, LQ("Display"));
    displayColumn->addWidget(controls_.displayPopup);
    layout->addLayout(displayColumn);

    // Index 3 makes "60" the default.
    controls_.fpsPopup = popup({"12", "20", "30", "60"}, 3, LQ("Frames per second"));
    // Each item's data is its short edge; the tablet's resolutions line
    // (the saved one for now) replaces "Automatic".
    controls_.heightPopup = popup({LQ("Automatic")}, 0, LQ("Resolution"));
    // popup() adds titles only, so the short edge is stored as the item's data here;
    // chosenShortEdge reads it while "Automatic" is the only entry.
    controls_.heightPopup->setItemData(0, automaticShortEdge);
    // QComboBox emits activated only for the user's own pick, so refilling through
    // setHeightChoices does not call resolutionChosen.
    connect(controls_.heightPopup, &QComboBox::activated, this, std::move(resolutionChosen));
    controls_.qualityPopup =
        popup({LQ("2 — Retina"), LQ("3 — Sharp"), LQ("5 — Balanced"), LQ("8 — Low bandwidth")}, 0, LQ("Image quality"));
    // The port is free text with 5901 as its default; nothing here checks that it is a number.
    controls_.portField = new QLineEdit(QStringLiteral("5901"));
    controls_.portField->setAlignment(Qt::AlignCenter);
    controls_.portField->setFixedWidth(76);
    controls_.portField->setAccessibleName(LQ("Port"));

    auto* columns = boxLayout<QHBoxLayout>(nullptr, 14);
    const std::pair<QString, QWidget*> fields[] = {{LQ("Frames per second"), controls_.fpsPopup},
                                                   {LQ("Resolution"), controls_.heightPopup},
                                                   {LQ("Image quality"), controls_.qualityPopup},
                                                   {LQ("Port"), controls_.portField}};
    for (const auto& [title, control] : fields) {
        auto* column = boxLayout<QVBoxLayout>(nullptr, 4);
        auto* label = formLabel(title);
        label->setAlignment(Qt::AlignHCenter);
        // The stretch above pushes each label and control to the bottom of its column, so controls
        // of different heights line up along the bottom.
        column->addStretch();
        column->addWidget(label);
        column->addWidget(control, 0, Qt::AlignHCenter);
        // Stretch factor 1 gives each of the four columns an equal share of the width.
        columns->addLayout(column, 1);
    }
    layout->addLayout(columns);
}

StreamChoices StreamSettingsForm::choices() const {
    // displayIndex is an index into the titles last given to showDisplays, or -1 when nothing is
    // selected.
    return {.displayIndex = controls_.displayPopup->currentIndex(),
            .portText = portText(),
            .framesPerSecondTitle = selectedTitle(controls_.fpsPopup),
            .qualityTitle = selectedTitle(controls_.qualityPopup)};
}

std::string StreamSettingsForm::portText() const { return controls_.portField->text().toStdString(); }

std::optional<std::int64_t> StreamSettingsForm::chosenShortEdge() const {
    if (controls_.heightPopup->currentIndex() < 0) return std::nullopt;
    return controls_.heightPopup->currentData().toLongLong();
}

void StreamSettingsForm::setHeightChoices(const std::vector<std::pair<QString, std::int64_t>>& entries, int selected) {
    QComboBox* popup = controls_.heightPopup;
    popup->clear();
    // Storing the data as qlonglong lets chosenShortEdge read the 64-bit short edge back
    // unchanged.
    for (const auto& [title, shortEdge] : entries) popup->addItem(title, QVariant::fromValue<qlonglong>(shortEdge));
    popup->setCurrentIndex(selected);
}

void StreamSettingsForm::showDisplays(const std::vector<QString>& titles, int selected) {
    QComboBox* popup = controls_.displayPopup;
    popup->clear();
    for (const QString& title : titles) popup->addItem(title);
    // With no titles the pop-up is disabled and stays empty, so displayIndex reads -1.
    popup->setEnabled(!titles.empty());
    popup->setCurrentIndex(selected);
}

void StreamSettingsForm::showDisplayPlaceholder() {
    QComboBox* popup = controls_.displayPopup;
    popup->clear();
    // QComboBox makes the first item added to an empty box current, so choices reports index 0 for
    // this placeholder, not -1.
    popup->addItem(LQ("Virtual screen"));
    popup->setEnabled(false);
}

}  // namespace veltrane::app
