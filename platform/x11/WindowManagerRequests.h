#pragma once
// Requests to the window manager about other clients' windows, through the
// display named by $DISPLAY. Without a window manager (no _NET_CLIENT_LIST on
// the root) they do nothing.

#include <string>

namespace veltrane::x11 {

// Asks the window manager to iconify (ICCCM WM_CHANGE_STATE) every managed
// window whose WM_CLASS class is not `keepClass`. The count asked.
int iconifyOtherClients(const std::string& keepClass);
// Asks the window manager to activate (EWMH _NET_ACTIVE_WINDOW) every
// managed window that is iconified. The count asked.
int showAllClients();

// Removes the title of `window`'s client leader (the unmapped window that
// groups an application's windows), so that a search by title finds only
// the window itself. False when there is no leader apart from the window.
bool clearClientLeaderTitle(unsigned long window);

}  // namespace veltrane::x11
