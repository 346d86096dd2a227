// workspace-shots: pictures of the annotation workspace's sidebar and its
// tutorial for the documentation.
//
//   workspace-shots RESOURCES LANGUAGE OUTPUT-PREFIX
//
// LANGUAGE is "en" or "zh-Hans"; writes OUTPUT-PREFIX-sidebar.png and
// OUTPUT-PREFIX-tutorial.png. Needs a display (Xvfb will do).

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFrame>
#include <QPixmap>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <memory>
#include <string>

#include "annotation/AnnotationWorkspace.h"
#include "l10n/Localizer.h"
#include "l10n/VeltraneLanguage.h"

using namespace veltrane;

namespace {

// Runs the loop until `widget` is on the screen; false after 30 s without.
bool waitUntilExposed(QWidget* widget) {
    const QDeadlineTimer deadline(30000);
    while (!(widget->windowHandle() && widget->windowHandle()->isExposed())) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    // Painted once more after exposure.
    QCoreApplication::processEvents();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: workspace-shots RESOURCES LANGUAGE OUTPUT-PREFIX\n");
        return 2;
    }
    QApplication application(argc, argv);
    const std::string language = argv[2];
    l10n::Localizer::install(std::make_unique<l10n::Localizer>(
        l10n::Localizer::Sources{[language] { return l10n::selectedLanguage(language); }, {}, argv[1]}));
    for (const auto& problem : l10n::Localizer::shared().loadErrors()) std::fprintf(stderr, "%s\n", problem.c_str());

    annotation::AnnotationWorkspace workspace;
    workspace.show(nullptr);
    if (!waitUntilExposed(workspace.window())) {
        std::fprintf(stderr, "workspace-shots: the window did not show\n");
        return 1;
    }
    const std::string prefix = argv[3];
    auto* sidebar = workspace.window()->findChild<QFrame*>(QStringLiteral("AnnotationSidebar"));
    // The tutorial as its button shows it, beside that button.
    for (auto* button : workspace.window()->findChildren<QAbstractButton*>())
        if (button->accessibleName() == QString::fromStdString(l10n::L("Sidebar tutorial"))) button->click();
    auto* tutorial = workspace.window()->findChild<QFrame*>(QStringLiteral("SidebarTutorial"));
    if (!sidebar || !tutorial || !waitUntilExposed(tutorial)) {
        std::fprintf(stderr, "workspace-shots: no sidebar or tutorial\n");
        return 1;
    }
    // The sidebar over a strip of the whiteboard behind it.
    const QRect around = sidebar->geometry().adjusted(-14, -14, 14, 14);
    const bool saved = sidebar->parentWidget()->grab(around).save(QString::fromStdString(prefix + "-sidebar.png")) &&
                       tutorial->grab().save(QString::fromStdString(prefix + "-tutorial.png"));
    if (!saved) std::fprintf(stderr, "workspace-shots: could not write %s-*.png\n", prefix.c_str());
    return saved ? 0 : 1;
}
