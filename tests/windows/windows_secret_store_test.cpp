// The webhook address, which may carry a token, goes to the Windows
// Credential Manager on Windows: checked here under wine, whose advapi32
// keeps credentials as Windows does. What the program keeps is read back
// with CredReadW, as another program would; what another program put there
// is read by the program; forgetting removes it.

#include <windows.h>
#include <wincred.h>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/alarm_preferences.h"
#include "session/secret_store.h"

namespace halvorn::session {
namespace {

int argc_ = 1;
char arg0_[] = "windows_secret_store_test";
char* argv_[] = {arg0_, nullptr};

class WindowsSecretStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) new QCoreApplication(argc_, argv_);
        // A name of the test's own (and of this run): no credential of the
        // program's is touched, and none an earlier run left is read.
        QCoreApplication::setApplicationName(
            QStringLiteral("Halvorn Secret Store Test %1").arg(GetCurrentProcessId()));
    }

    static std::wstring target(const QString& name) {
        return (QCoreApplication::applicationName() + QLatin1Char('/') + name).toStdWString();
    }

    // The credential kept under `name`, as another program reads it; none
    // when the Credential Manager has nothing there.
    static std::optional<QString> credential(const QString& name) {
        PCREDENTIALW found = nullptr;
        if (!CredReadW(target(name).c_str(), CRED_TYPE_GENERIC, 0, &found)) return std::nullopt;
        const QString value = QString::fromUtf8(reinterpret_cast<const char*>(found->CredentialBlob),
                                                static_cast<qsizetype>(found->CredentialBlobSize));
        CredFree(found);
        return value;
    }
};

TEST_F(WindowsSecretStore, KeepsReadsAndForgetsThroughTheCredentialManager) {
    EXPECT_EQ(keyring_problem(), QString());

    // Kept: in the Credential Manager, the letters outside ASCII intact.
    const QString address = QStringLiteral("https://hooks.example/T0K\u20acN?lab=Ωμέγα");
    ASSERT_EQ(keep_secret(kWebhookSecretName, address), SecretPlace::keyring);
    EXPECT_EQ(credential(kWebhookSecretName), address);
    EXPECT_EQ(kept_secret(kWebhookSecretName), address);

    // Replaced: the new value, not the old one.
    const QString replacement = QStringLiteral("https://hooks.example/other-token");
    ASSERT_EQ(keep_secret(kWebhookSecretName, replacement), SecretPlace::keyring);
    EXPECT_EQ(credential(kWebhookSecretName), replacement);

    // Forgotten: gone from the Credential Manager, and nothing for this run.
    ASSERT_EQ(keep_secret(kWebhookSecretName, QString()), SecretPlace::keyring);
    EXPECT_EQ(credential(kWebhookSecretName), std::nullopt);
    EXPECT_EQ(kept_secret(kWebhookSecretName), QString());
    // Forgetting what is not there is no failure.
    EXPECT_EQ(keep_secret(QStringLiteral("never-kept"), QString()), SecretPlace::keyring);
}

TEST_F(WindowsSecretStore, ReadsWhatAnEarlierRunKept) {
    // Written as an earlier run of the program would have, then read by
    // this run, which has not seen the value yet.
    const QString name = QStringLiteral("alarms/from-an-earlier-run");
    const std::wstring where = target(name);
    QByteArray blob = QStringLiteral("https://hooks.example/earlier-\u00e9").toUtf8();
    CREDENTIALW written{};
    written.Type = CRED_TYPE_GENERIC;
    written.TargetName = const_cast<wchar_t*>(where.c_str());
    written.CredentialBlobSize = static_cast<DWORD>(blob.size());
    written.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    written.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&written, 0)) << "CredWriteW failed: " << GetLastError();

    EXPECT_EQ(kept_secret(name), QStringLiteral("https://hooks.example/earlier-\u00e9"));
    EXPECT_EQ(kept_secret(QStringLiteral("alarms/nothing-here")), QString());

    ASSERT_EQ(keep_secret(name, QString()), SecretPlace::keyring);
    EXPECT_EQ(credential(name), std::nullopt);
}

}  // namespace
}  // namespace halvorn::session
