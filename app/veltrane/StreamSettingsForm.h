#pragma once
// The stream settings a start reads: the display, frames per second,
// resolution, image quality and port. Built with the window and replaced by
// each build; main thread only.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLineEdit;

namespace veltrane::app {

// The form as a start reads it.
struct StreamChoices {
    int displayIndex = -1;  // -1: no display selected
    std::string portText;
    std::optional<std::string> framesPerSecondTitle;  // none: nothing selected
    std::optional<std::string> qualityTitle;
};

class StreamSettingsForm : public QWidget {
public:
    struct Controls {
        QComboBox* displayPopup = nullptr;
        QComboBox* fpsPopup = nullptr;
        QComboBox* heightPopup = nullptr;
        QComboBox* qualityPopup = nullptr;
        QLineEdit* portField = nullptr;
    };

    // `automaticShortEdge`: the short edge of the resolution pop-up's one
    // entry, "Automatic", until a resolutions line replaces it;
    // `resolutionChosen`: the user picked a resolution.
    StreamSettingsForm(int automaticShortEdge, std::function<void()> resolutionChosen);

    // The controls, for the window's views.
    const Controls& controls() const { return controls_; }
    StreamChoices choices() const;
    std::string portText() const;
    // The selected resolution's short edge; none while nothing is selected.
    std::optional<std::int64_t> chosenShortEdge() const;
    // A tablet's resolutions as (title, short edge), `selected` chosen.
    void setHeightChoices(const std::vector<std::pair<QString, std::int64_t>>& entries, int selected);
    // The listed displays as the pop-up's entries; disabled when there are none.
    void showDisplays(const std::vector<QString>& titles, int selected);
    // No displays while the virtual screen is off or starting: one disabled
    // placeholder entry.
    void showDisplayPlaceholder();

private:
    Controls controls_;
};

}  // namespace veltrane::app
