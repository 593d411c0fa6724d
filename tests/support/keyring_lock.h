// Locking and unlocking the login keyring of the test's own D-Bus session (dbus-session.sh), for
// tests of what a locked keyring does to its readers.
#pragma once

namespace lunaro::testing {

// Locks the login collection; locking needs no prompt. Fails the test when the service refuses.
void lock_login_keyring();
// Unlocks it again with the session's password, as a log-in does.
void unlock_login_keyring();

}  // namespace lunaro::testing
