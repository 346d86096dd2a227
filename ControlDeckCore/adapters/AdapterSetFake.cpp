/*
 * Builds the in-memory adapter set. Each call makes thirteen new Fake adapters, one for each slot,
 * so two sets from separate calls share no state and touch nothing of the host.
 */
#include "ControlDeckCore/adapters/AdapterSet.h"

#include "ControlDeckCore/adapters/FakeAppLauncher.h"
#include "ControlDeckCore/adapters/FakeBrightnessAdapter.h"
#include "ControlDeckCore/adapters/FakeClipboard.h"
#include "ControlDeckCore/adapters/FakeFileManager.h"
#include "ControlDeckCore/adapters/FakeLinks.h"
#include "ControlDeckCore/adapters/FakeLock.h"
#include "ControlDeckCore/adapters/FakeMediaAdapter.h"
#include "ControlDeckCore/adapters/FakeNetworkSampler.h"
#include "ControlDeckCore/adapters/FakeNotifier.h"
#include "ControlDeckCore/adapters/FakeScreenshot.h"
#include "ControlDeckCore/adapters/FakeShortcuts.h"
#include "ControlDeckCore/adapters/FakeSystemSampler.h"
#include "ControlDeckCore/adapters/FakeVolumeAdapter.h"

namespace veltrane::deck {

AdapterSet AdapterSet::fake() {
    // The braces fill the struct's slots in declaration order, so this list must follow the field
    // order of AdapterSet, from volume through files.
    return {
        std::make_shared<FakeVolumeAdapter>(),
        std::make_shared<FakeMediaAdapter>(),
        std::make_shared<FakeAppLauncher>(),
        std::make_shared<FakeSystemSampler>(),
        std::make_shared<FakeNetworkSampler>(),
        std::make_shared<FakeScreenshot>(),
        std::make_shared<FakeLock>(),
        std::make_shared<FakeClipboard>(),
        std::make_shared<FakeShortcuts>(),
        std::make_shared<FakeLinks>(),
        std::make_shared<FakeNotifier>(),
        std::make_shared<FakeBrightnessAdapter>(),
        std::make_shared<FakeFileManager>(),
    };
}

}  // namespace veltrane::deck
