// libsecret pulls in GLib, whose headers use names Qt defines as macros
// (signals, slots): it must come before any Qt header.
#if defined(HALVORN_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

#include "session/secret_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#if defined(Q_OS_WIN)
#include <windows.h>
#include <wincred.h>

#include <string>
#endif

namespace halvorn::session {
namespace {

// What was set in this run, so that a value is used at once even where no
// keyring takes it, and a keyring is not asked again for what we know.
struct RunSecrets {
    // Held for every read and write of values, and only for that long: no keyring call is made
    // under it.
    QMutex mutex;
    // By setting name. A name that is present with an empty string means there is no secret; a
    // name that is absent means not yet known, and only then does kept_secret turn to the keyring.
    QHash<QString, QString> values;
};

// Built on the first call and shared by the whole process; the language makes that first
// construction safe between threads.
RunSecrets& run_secrets() {
    static RunSecrets secrets;
    return secrets;
}

void remember_for_run(const QString& name, const QString& value) {
    RunSecrets& secrets = run_secrets();
    const QMutexLocker lock(&secrets.mutex);
    secrets.values.insert(name, value);  // an empty value remembers "none"
}

#if defined(HALVORN_HAVE_LIBSECRET)

const SecretSchema* schema() {
    // Static because callers get a pointer to it. The entry with the null name ends the attribute
    // list.
    static const SecretSchema kSchema = {
        "org.halvorn.DataLogger.Setting",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &kSchema;
}

// Takes ownership of the error: the text is copied out before the free, and the caller's pointer
// must not be read afterwards. Null gives an empty string, so an empty result can stand for "no
// error".
QString take_error(GError* error) {
    const QString text = error ? QString::fromUtf8(error->message) : QString();
    if (error) g_error_free(error);
    return text;
}

bool store_in_keyring(const QString& name, const QString& value) {
    const QByteArray application = QCoreApplication::applicationName().toUtf8();
    const QByteArray setting = name.toUtf8();
    GError* error = nullptr;
    if (value.isEmpty()) {
        // The clear call returns false also when nothing matched, so success is judged by the
        // error alone: removing a secret that was never stored counts as done. The attribute pairs
        // must end with a null pointer.
        secret_password_clear_sync(schema(), nullptr, &error, "application", application.constData(), "setting",
                                   setting.constData(), nullptr);
        return take_error(error).isEmpty();
    }
    // The label is only what a keyring manager shows; lookup and removal go by the two attributes,
    // which must therefore be the same in all three calls.
    const QByteArray label = (QCoreApplication::applicationName() + QStringLiteral(": ") + name).toUtf8();
    const QByteArray secret = value.toUtf8();
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), secret.constData(), nullptr,
                                   &error, "application", application.constData(), "setting", setting.constData(), nullptr);
    // Called only to free the error; the text is not used.
    take_error(error);
    return stored;
}

QString read_keyring(const QString& name) {
    const QByteArray application = QCoreApplication::applicationName().toUtf8();
    const QByteArray setting = name.toUtf8();
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "application", application.constData(),
                                               "setting", setting.constData(), nullptr);
    take_error(error);
    if (!found) return {};
    const QString value = QString::fromUtf8(found);
    // Memory from libsecret goes back through its own free function, after the copy into value.
    secret_password_free(found);
    return value;
}

#elif defined(Q_OS_WIN)

// The key of the entry, the same for write, read and delete: application "App" and name "url" give
// "App/url".
std::wstring target_of(const QString& name) {
    return (QCoreApplication::applicationName() + QLatin1Char('/') + name).toStdWString();
}

bool store_in_keyring(const QString& name, const QString& value) {
    const std::wstring target = target_of(name);
    if (value.isEmpty()) return CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND;
    // A named, non-const copy, because the structure takes a writable pointer and the bytes must
    // live until CredWriteW returns. The size counts UTF-8 bytes without a terminator: "é" is 2.
    QByteArray blob = value.toUtf8();
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(target.c_str());
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&credential, 0);
}

QString read_keyring(const QString& name) {
    const std::wstring target = target_of(name);
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) return {};
    // The blob carries no terminator, so its length has to be passed along.
    const QString value = QString::fromUtf8(reinterpret_cast<const char*>(credential->CredentialBlob),
                                            static_cast<qsizetype>(credential->CredentialBlobSize));
    CredFree(credential);
    return value;
}

#else

bool store_in_keyring(const QString&, const QString&) { return false; }
QString read_keyring(const QString&) { return {}; }

#endif

}  // namespace

// Empty means the keyring can be used; otherwise a short reason that secret_place_text puts in
// brackets. It is worked out afresh on each call, so a keyring unlocked during the run is noticed.
QString keyring_problem() {
#if defined(HALVORN_HAVE_LIBSECRET)
    // Without a session bus GLib would try to launch one through X11, which
    // can hang a program started over ssh or by a service.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        // The bus may be reachable without the variable, through its usual socket: with
        // /run/user/1000 the file looked for is /run/user/1000/bus.
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (runtime.isEmpty() || !QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("bus"))))
            return QStringLiteral("no desktop session bus");
    }
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        const QString why = take_error(error);
        return why.isEmpty() ? QStringLiteral("no keyring service") : QStringLiteral("no keyring service (%1)").arg(why);
    }
    // Only a default keyring that is already open is used: asking for its
    // password, or to create one, would put a prompt in front of a run.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    take_error(error);
    g_object_unref(service);
    if (!collection) return QStringLiteral("no default keyring");
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    return locked ? QStringLiteral("the keyring is locked") : QString();
#elif defined(Q_OS_WIN)
    return {};
#else
    return QStringLiteral("no keyring on this system");
#endif
}

// The run's copy is set first, so kept_secret returns the new value whatever the keyring does. An
// empty value removes the stored entry.
SecretPlace keep_secret(const QString& name, const QString& value) {
    remember_for_run(name, value);
    if (!keyring_problem().isEmpty()) return SecretPlace::this_run_only;
    return store_in_keyring(name, value) ? SecretPlace::keyring : SecretPlace::this_run_only;
}

QString kept_secret(const QString& name) {
    {
        // The block ends the lock before the keyring is asked: remember_for_run below takes the
        // same non-recursive mutex and would deadlock.
        RunSecrets& secrets = run_secrets();
        const QMutexLocker lock(&secrets.mutex);
        const auto known = secrets.values.constFind(name);
        if (known != secrets.values.constEnd()) return *known;
    }
    // Nothing is remembered here, so a later call tries again once the keyring is usable.
    if (!keyring_problem().isEmpty()) return {};
    const QString value = read_keyring(name);
    // An empty answer is remembered too, so a missing entry is not looked up on every call.
    remember_for_run(name, value);
    return value;
}

QString secret_place_text(SecretPlace place) {
    switch (place) {
    case SecretPlace::keyring:
#if defined(Q_OS_WIN)
        return QStringLiteral("Kept in the Windows Credential Manager.");
#else
        return QStringLiteral("Kept in your desktop keyring.");
#endif
    case SecretPlace::this_run_only: {
        // No reason here means the keyring looks usable, so it was the store itself that failed.
        const QString why = keyring_problem();
        if (why.isEmpty()) {
            return QStringLiteral("The keyring did not take it: kept until the program ends. The URL will be "
                                  "forgotten at the next start and must be entered again.");
        }
        return QStringLiteral("No keyring available (%1): kept until the program ends. The URL will be forgotten "
                              "at the next start and must be entered again.")
            .arg(why);
    }
    }
    return {};
}

}  // namespace halvorn::session
