/*
 * Builds the host adapter set from the Mac adapters. The volume adapter receives the logger, and
 * the media adapter is created with its observers started. The media and network adapters come
 * from their own create factories; the other eleven are default-constructed.
 */
#include "ControlDeckCore/adapters/AdapterSet.h"

#include "ControlDeckCore/adapters/MacAppLauncher.h"
#include "ControlDeckCore/adapters/MacBrightnessAdapter.h"
#include "ControlDeckCore/adapters/MacClipboard.h"
#include "ControlDeckCore/adapters/MacFileManager.h"
#include "ControlDeckCore/adapters/MacLinks.h"
#include "ControlDeckCore/adapters/MacLock.h"
#include "ControlDeckCore/adapters/MacMediaAdapter.h"
#include "ControlDeckCore/adapters/MacNetworkSampler.h"
#include "ControlDeckCore/adapters/MacNotifier.h"
#include "ControlDeckCore/adapters/MacScreenshot.h"
#include "ControlDeckCore/adapters/MacShortcuts.h"
#include "ControlDeckCore/adapters/MacSystemSampler.h"
#include "ControlDeckCore/adapters/MacVolumeAdapter.h"

namespace veltrane::deck {

AdapterSet AdapterSet::mac(DeckLogger logger) {
    // Entries fill the slots in the struct's field order. The logger is moved into the volume
    // adapter, the only entry here that takes it.
    return {
        MacVolumeAdapter::create(std::move(logger)),
        MacMediaAdapter::create(/*startObservers=*/true),
        std::make_shared<MacAppLauncher>(),
        std::make_shared<MacSystemSampler>(),
        MacNetworkSampler::create(),
        std::make_shared<MacScreenshot>(),
        std::make_shared<MacLock>(),
        std::make_shared<MacClipboard>(),
        std::make_shared<MacShortcuts>(),
        std::make_shared<MacLinks>(),
        std::make_shared<MacNotifier>(),
        std::make_shared<MacBrightnessAdapter>(),
        std::make_shared<MacFileManager>(),
    };
}

}  // namespace veltrane::deck
