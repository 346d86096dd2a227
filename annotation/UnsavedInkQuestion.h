#pragma once
// Before ink not yet saved is discarded (quitting, closing the workspace,
// another document), the user is asked "Save", "Don't Save" or "Cancel", as
// desktop editors ask. Nothing of a toolkit: the question and the saving are
// given, so the decision is tested without a window.

#include <functional>

namespace veltrane::annotation {

enum class UnsavedInkAnswer { save, dontSave, cancel };

// True when what is shown may go: nothing was unsaved, the user chose
// "Don't Save", or chose "Save" and `save` succeeded. Asks only when
// `unsaved`; "Cancel" (or a failed save) keeps everything as it is.
inline bool resolveUnsavedInk(bool unsaved, const std::function<UnsavedInkAnswer()>& ask,
                              const std::function<bool()>& save) {
    if (!unsaved) return true;
    switch (ask()) {
        case UnsavedInkAnswer::save: return save();
        case UnsavedInkAnswer::dontSave: return true;
        case UnsavedInkAnswer::cancel: return false;
    }
    return false;
}

}  // namespace veltrane::annotation
