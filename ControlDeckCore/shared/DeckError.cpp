/*
 * Gives each error case a client-facing message, a short code string and an HTTP status. The
 * constructor builds the message once from the case and payload. Three cases embed the payload in
 * a sentence, conflict and invalidState use it as the whole message, and the rest use fixed text
 * and ignore it. The switches name every enumerator, so their trailing returns are reached only
 * for a value outside the enum, and they fall back to the invalidState behaviour.
 */
#include "ControlDeckCore/shared/DeckError.h"

namespace veltrane::deck {

namespace {
std::string messageFor(DeckError::Case c, const std::string& payload) {
    using C = DeckError::Case;
    switch (c) {
        case C::invalidActionType: return "Action type \u201C" + payload + "\u201D is not allowed.";
        case C::permissionDenied:
            return "macOS denied \u201C" + payload + "\u201D. Grant it in System Settings on the Mac.";
        case C::featureDisabled: return payload + " is turned off in Veltrane Control Deck settings.";
        // conflict falls through, so both cases return the payload unchanged.
        case C::conflict:
        case C::invalidState: return payload;
        case C::malformedPayload: return "The request body is not a valid command.";
        case C::unauthorized: return "This device is not paired.";
        case C::revoked: return "This device\u2019s access was revoked.";
        case C::notFound: return "Not found.";
        case C::tooLarge: return "That file is larger than the 256 MB limit.";
        case C::notImplemented: return "Send the request body with a Content-Length.";
        case C::unavailable: return "The computer holds all the connections it can. Try again in a moment.";
    }
    // Reached only for an out-of-range case value; the payload then stands as the message.
    return payload;
}
}  // namespace

// message_ is built from the members, not the parameter, because the parameter has been moved
// from. This relies on case_ and payload_ being declared before message_.
DeckError::DeckError(Case c, std::string payload)
    : case_(c), payload_(std::move(payload)), message_(messageFor(case_, payload_)) {}

std::string DeckError::code() const {
    switch (case_) {
        case Case::invalidActionType: return "invalid_action";
        case Case::permissionDenied: return "permission_denied";
        case Case::featureDisabled: return "feature_disabled";
        case Case::conflict: return "conflict";
        case Case::invalidState: return "invalid_state";
        case Case::malformedPayload: return "malformed_payload";
        // The code string differs from the case name here.
        case Case::unauthorized: return "unpaired";
        case Case::revoked: return "revoked";
        case Case::notFound: return "not_found";
        case Case::tooLarge: return "payload_too_large";
        case Case::notImplemented: return "not_implemented";
        case Case::unavailable: return "unavailable";
    }
    // An unknown case reports like invalidState.
    return "invalid_state";
}

int DeckError::status() const {
    switch (case_) {
        case Case::invalidActionType: return 400;
        // permissionDenied, featureDisabled and conflict all share 409, so clients must use code()
        // to tell them apart.
        case Case::permissionDenied: return 409;
        case Case::featureDisabled: return 409;
        case Case::conflict: return 409;
        case Case::invalidState: return 422;
        case Case::malformedPayload: return 400;
        case Case::unauthorized: return 401;
        case Case::revoked: return 403;
        case Case::notFound: return 404;
        case Case::tooLarge: return 413;
        case Case::notImplemented: return 501;
        case Case::unavailable: return 503;
    }
    // This matches the invalidState fallback in code().
    return 422;
}

}  // namespace veltrane::deck
