// The webhook address, which may carry a token, is kept out of the settings
// file: in a real keyring (gnome-keyring's Secret Service, started here on
// the private session bus the test runs on) and read back by another
// program (secret-tool); without a keyring, for this run only. An address
// an older version wrote into the settings file is moved out of it.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "session/alarm_preferences.h"
#include "session/secret_store.h"

namespace halvorn::session {
namespace {

int argc_ = 1;
char arg0_[] = "secret_store_test";
char* argv_[] = {arg0_, nullptr};

const QString kApplication = QStringLiteral("Halvorn Secret Store Test");

// What another program finds in the keyring for the webhook; empty if none.
QString looked_up_by_secret_tool() {
    QProcess lookup;
    lookup.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("application"), kApplication,
                                                 QStringLiteral("setting"), kWebhookSecretName});
    if (!lookup.waitForFinished(20'000)) return QStringLiteral("<secret-tool did not answer>");
    return QString::fromUtf8(lookup.readAllStandardOutput());
}

bool secret_service_on_bus() {
    QProcess ask;
    ask.start(QStringLiteral("dbus-send"),
              {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
               QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
               QStringLiteral("string:org.freedesktop.secrets")});
    return ask.waitForFinished(10'000) && ask.readAllStandardOutput().contains("boolean true");
}

QByteArray settings_file_text() {
    QFile file(QSettings().fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class SecretStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) new QCoreApplication(argc_, argv_);
        QCoreApplication::setApplicationName(kApplication);
        home_ = std::make_unique<QTemporaryDir>();
        QFile::setPermissions(home_->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_CONFIG_HOME", QDir(home_->path()).filePath(QStringLiteral("config")).toUtf8());
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;

        // A keyring of the test's own, unlocked with a password on stdin, its
        // files in the test's folder: nothing of the user's keyring is touched.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), QDir(home_->path()).filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_->path());
        keyring_ = std::make_unique<QProcess>();
        keyring_->setProcessEnvironment(environment);
        keyring_->start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!keyring_->waitForStarted(10'000)) return;
        keyring_->write("test-keyring-password");
        keyring_->closeWriteChannel();
        // Ready once it owns the Secret Service's name on the bus; asking the
        // service itself before that would have the bus start another one.
        started_ = QTest::qWaitFor([] { return secret_service_on_bus(); }, 20'000);
    }
    static void TearDownTestSuite() {
        if (keyring_) {
            keyring_->terminate();
            if (!keyring_->waitForFinished(5'000)) keyring_->kill();
            keyring_.reset();
        }
        home_.reset();
    }
    void SetUp() override { QSettings().clear(); }

    static inline std::unique_ptr<QTemporaryDir> home_;
    static inline std::unique_ptr<QProcess> keyring_;
    static inline bool started_ = false;
};

TEST_F(SecretStore, TheAddressGoesToTheKeyringNotTheSettingsFile) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under dbus-run-session (ctest does)";
    ASSERT_TRUE(started_) << "gnome-keyring-daemon did not start";
    ASSERT_EQ(keyring_problem(), QString());

    const QString url = QStringLiteral("https://hooks.example.org/services/T000/B000/s3cr3t-token");
    AlarmPreferences preferences;
    preferences.rules.channels[0].above = 30.0;
    preferences.webhook_url = url;
    EXPECT_EQ(save_alarm_preferences(preferences), SecretPlace::keyring);
    EXPECT_EQ(load_alarm_preferences(), preferences);
    const QByteArray file = settings_file_text();
    EXPECT_TRUE(file.contains("rules")) << file.toStdString();
    EXPECT_FALSE(file.contains("s3cr3t")) << file.toStdString();
    EXPECT_EQ(looked_up_by_secret_tool(), url);

    // An emptied field forgets the address in the keyring too.
    preferences.webhook_url.clear();
    EXPECT_EQ(save_alarm_preferences(preferences), SecretPlace::keyring);
    EXPECT_EQ(looked_up_by_secret_tool(), QString());
    EXPECT_EQ(load_alarm_preferences().webhook_url, QString());
}

TEST_F(SecretStore, AnAddressLeftInTheSettingsFileMovesToTheKeyring) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under dbus-run-session (ctest does)";
    ASSERT_TRUE(started_) << "gnome-keyring-daemon did not start";
    const QString url = QStringLiteral("https://push.example.org/hook?token=older-version-token");
    {
        QSettings settings;
        settings.setValue(QStringLiteral("alarms/webhook"), url);
    }
    EXPECT_EQ(load_alarm_preferences().webhook_url, url);
    EXPECT_FALSE(settings_file_text().contains("older-version-token")) << settings_file_text().toStdString();
    EXPECT_EQ(looked_up_by_secret_tool(), url);
}

TEST_F(SecretStore, WithoutAKeyringTheAddressIsKeptForThisRunOnly) {
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", QDir(home_->path()).filePath(QStringLiteral("config")).toUtf8());  // no bus socket there

    EXPECT_EQ(keyring_problem(), QStringLiteral("no desktop session bus"));
    AlarmPreferences preferences;
    preferences.webhook_url = QStringLiteral("https://hooks.example.org/this-run-only-token");
    EXPECT_EQ(save_alarm_preferences(preferences), SecretPlace::this_run_only);
    EXPECT_EQ(load_alarm_preferences().webhook_url, preferences.webhook_url);
    EXPECT_FALSE(settings_file_text().contains("this-run-only-token"));
    EXPECT_NE(secret_place_text(SecretPlace::this_run_only).indexOf(QStringLiteral("no desktop session bus")), -1);

    if (!bus.isNull()) qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    if (runtime.isNull()) {
        qunsetenv("XDG_RUNTIME_DIR");
    } else {
        qputenv("XDG_RUNTIME_DIR", runtime);
    }
}

}  // namespace
}  // namespace halvorn::session
