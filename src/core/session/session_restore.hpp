#pragma once

#include "core/runtime/runtime.hpp"
#include "core/session/auth_error.hpp"
#include "core/session/auth_session.hpp"
#include "core/util/expected.hpp"

namespace kestro::session {

// Brings the launcher JWT loaded at start back to a working session: verified and exchanged for
// tokens, or renewed after a 401, or cleared when the backend no longer accepts it. Answers
// whether a session was restored; a network failure keeps the stored JWT for a later try.
Task<Expected<bool, AuthError>> restore_stored_session(Runtime& rt, const AuthSession& session);

}  // namespace kestro::session
