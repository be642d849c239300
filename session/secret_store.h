#pragma once
// Settings that may carry a secret (a webhook address with its token, say)
// are kept out of the plain settings file: in the desktop's keyring (the
// Secret Service on Linux, the Credential Manager on Windows) when there is
// one, otherwise in memory for this run only.

#include <QString>

namespace halvorn::session {

enum class SecretPlace {
    keyring,        // kept in the user's keyring, back at the next start
    this_run_only,  // no usable keyring: remembered until the program ends
};

// Keeps `value` under `name`; an empty value forgets it. Says where it went.
SecretPlace keep_secret(const QString& name, const QString& value);

// What was kept under `name`: this run's value first, then the keyring's;
// empty when none.
QString kept_secret(const QString& name);

// Why the keyring cannot be used right now ("" when it can), in words for
// the person reading the Alarms dialog.
QString keyring_problem();

// A short line for the window: where a secret set now would be kept.
QString secret_place_text(SecretPlace place);

}  // namespace halvorn::session
