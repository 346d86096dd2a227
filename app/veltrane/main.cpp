// veltrane: the desktop application. One copy runs per user; a second start
// brings the first window forward and exits 0. SIGTERM and SIGINT take the
// same quit path as the menu, and the process exits 0.

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>

#include "ControlDeckCore/runtime/ControlDeck.h"
#include "l10n/Localizer.h"
#include "app/veltrane/AppDelegate.h"
#include "app/veltrane/AppSettings.h"
#include "app/veltrane/MainQueueWaker.h"
#include "app/veltrane/SingleInstance.h"
#include "app/veltrane/WindowNames.h"
#include "platform/system/ProcessSetup.h"

using namespace veltrane;

int main(int argc, char** argv) {
    sys::ignoreSigpipe();
    sys::keepFreedHeapMemory();
    // The Control Deck this program hosts wants room for its whole connection cap.
    sys::raiseDescriptorLimit(deck::ControlDeck::descriptorsWanted());
    // Blocked before Qt starts its threads, so they inherit the mask and the
    // signals arrive only through the descriptor below, on the main loop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalDescriptor = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalDescriptor < 0) {
        std::perror("signalfd");
        return 1;
    }

    QApplication application(argc, argv);
    // The class part of every window's WM_CLASS (the audio helper skips
    // windows of this owner), until the first window is made; the name shown
    // is the product's.
    QApplication::setApplicationName(QLatin1String(app::AppDelegate::kBundleIdentifier));
    QApplication::setApplicationDisplayName(QStringLiteral("Veltrane"));
    QApplication::setApplicationVersion(QStringLiteral(VELTRANE_VERSION));
    // Windows' titles on X11 exactly as the windows set them.
    app::WindowNames windowNames;
    application.installEventFilter(&windowNames);
    // Closing the window hides it; the application runs until it is quit.
    QApplication::setQuitOnLastWindowClosed(false);

    app::SingleInstance instance{QLatin1String(app::AppDelegate::kBundleIdentifier)};
    QString error;
    switch (instance.acquireOrActivate(error)) {
        case app::SingleInstance::Outcome::activatedOther: return 0;
        case app::SingleInstance::Outcome::failed: std::fprintf(stderr, "veltrane: %s\n", qPrintable(error)); return 1;
        case app::SingleInstance::Outcome::first: break;
    }

    l10n::Localizer::install(app::makeAppLocalizer());
    for (const auto& problem : l10n::Localizer::shared().loadErrors())
        std::fprintf(stderr, "veltrane: %s\n", problem.c_str());
    app::installMainQueueWaker(&application);

    app::AppDelegate delegate;
    QObject::connect(&instance, &app::SingleInstance::activationRequested, &application,
                     [&delegate] { delegate.applicationShouldHandleReopen(); });
    QSocketNotifier signalNotifier(signalDescriptor, QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &application, [&delegate, signalDescriptor] {
        signalfd_siginfo info{};
        while (::read(signalDescriptor, &info, sizeof info) == sizeof info) {
        }
        delegate.terminate();
    });

    delegate.applicationDidFinishLaunching();
    // Screen readers name the application by its name. The X11 platform read
    // WM_CLASS from it with the first window, once for the process, so every
    // window keeps the bundle identifier as its class.
    QApplication::setApplicationName(QStringLiteral("Veltrane"));
    std::fprintf(stdout, "ready\n");
    std::fflush(stdout);
    const int status = QApplication::exec();
    ::close(signalDescriptor);
    return status;
}
