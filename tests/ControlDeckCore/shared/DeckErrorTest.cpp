/*
 * Checks the wire form of each DeckError factory (its code string, status, message, what() text
 * and errorCode), then equality and the error domain name.
 */
#include <gtest/gtest.h>

#include "ControlDeckCore/shared/DeckError.h"

using veltrane::deck::DeckError;

TEST(DeckError, WireFormOfEveryCase) {
    struct Row {
        DeckError error;
        const char* code;
        int status;
        const char* message;
    };
    // The empty and whitespace payloads show that messages take the given text exactly as passed,
    // with no trimming and no placeholder; for example, conflict("") yields an empty message.
    const Row rows[] = {
        {DeckError::invalidActionType("shell"), "invalid_action", 400, "Action type \u201Cshell\u201D is not allowed."},
        {DeckError::invalidActionType(""), "invalid_action", 400, "Action type \u201C\u201D is not allowed."},
        {DeckError::permissionDenied("Accessibility"), "permission_denied", 409,
         "macOS denied \u201C" "Accessibility\u201D. Grant it in System Settings on the Mac."},
        {DeckError::featureDisabled("Media"), "feature_disabled", 409,
         "Media is turned off in Veltrane Control Deck settings."},
        {DeckError::conflict("Already paired."), "conflict", 409, "Already paired."},
        {DeckError::conflict(""), "conflict", 409, ""},
        {DeckError::invalidState(" raw\u201Ctext "), "invalid_state", 422, " raw\u201Ctext "},
        {DeckError::malformedPayload(), "malformed_payload", 400, "The request body is not a valid command."},
        {DeckError::unauthorized(), "unpaired", 401, "This device is not paired."},
        {DeckError::revoked(), "revoked", 403, "This device\u2019s access was revoked."},
        {DeckError::notFound(), "not_found", 404, "Not found."},
        {DeckError::tooLarge(), "payload_too_large", 413, "That file is larger than the 256 MB limit."},
        {DeckError::notImplemented(), "not_implemented", 501, "Send the request body with a Content-Length."},
        {DeckError::unavailable(), "unavailable", 503,
         "The computer holds all the connections it can. Try again in a moment."},
    };
    for (const auto& row : rows) {
        // Several rows share one code, so the trace tags each failure with the row's code to
        // narrow down the row.
        SCOPED_TRACE(row.code);
        EXPECT_EQ(row.error.code(), row.code);
        EXPECT_EQ(row.error.status(), row.status);
        EXPECT_EQ(row.error.message(), row.message);
        EXPECT_STREQ(row.error.what(), row.message);
        // Every row requires errorCode to equal the status, so the numeric code and the HTTP
        // status are tested as one value.
        EXPECT_EQ(row.error.errorCode(), row.status);
    }
}

// Two errors are equal only when both the case and its text payload match; the same text under a
// different case is unequal.
TEST(DeckError, EqualityIsCaseAndPayload) {
    EXPECT_EQ(DeckError::conflict("a"), DeckError::conflict("a"));
    EXPECT_FALSE(DeckError::conflict("a") == DeckError::conflict("b"));
    EXPECT_FALSE(DeckError::conflict("a") == DeckError::invalidState("a"));
    EXPECT_STREQ(DeckError::errorDomain, "ControlDeckCore.DeckError");
}
