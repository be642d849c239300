// "Keep this address across starts": the live page's access token comes
// back at the next start, kept in a real keyring (gnome-keyring's Secret
// Service on the private session bus this test runs on) and never in the
// settings file; New Token is still one click and the new token is the one
// kept; unticked, the keyring forgets it and each start makes a new one.
// Without a keyring the dialog says the address cannot be kept, and so does
// a start that was asked to keep it. Each start is a process of its own
// (remote_token_child), so nothing is carried over in memory.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

int argc_ = 1;
char arg0_[] = "remote_token_test";
char* argv_[] = {arg0_, nullptr};

const QString kApplication = QStringLiteral("Halvorn Data Logger");  // as the child names itself

bool secret_service_on_bus() {
    QProcess ask;
    ask.start(QStringLiteral("dbus-send"),
              {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=org.freedesktop.DBus"),
               QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
               QStringLiteral("string:org.freedesktop.secrets")});
    return ask.waitForFinished(10'000) && ask.readAllStandardOutput().contains("boolean true");
}

// What one start of the window said: its token, its boxes, what it read.
struct Start {
    QString token;
    QStringList boxes;
    QString keep_enabled;
    QString note;
    QString error;
};

class RemoteToken : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) new QCoreApplication(argc_, argv_);
        home_ = std::make_unique<QTemporaryDir>();
        QFile::setPermissions(home_->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        environment_.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_->path());
        environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
        // A keyring of the test's own, unlocked with a password on stdin, its
        // files in the test's folder: nothing of the user's keyring is touched.
        keyring_ = std::make_unique<QProcess>();
        keyring_->setProcessEnvironment(environment_);
        keyring_->start(QStringLiteral("gnome-keyring-daemon"),
                        {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        if (!keyring_->waitForStarted(10'000)) return;
        keyring_->write("test-keyring-password");
        keyring_->closeWriteChannel();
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

    static QString path(const QString& name) { return QDir(home_->path()).filePath(name); }

    // One start of the window doing `step` (see remote_token_child.cpp);
    // `keyring` false: a start without a session bus, so without a keyring.
    static Start start(const QString& step, bool keyring = true) {
        QProcessEnvironment environment = environment_;
        if (!keyring) {
            environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("config")));  // no bus there
        }
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(HALVORN_REMOTE_TOKEN_CHILD), {step});
        Start seen;
        if (!child.waitForFinished(60'000) || child.exitCode() != 0) {
            seen.error = QStringLiteral("the start did not end well");
            return seen;
        }
        for (const QString& line : QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            const QString value = line.section(QLatin1Char('='), 1);
            if (line.startsWith(QLatin1String("token="))) seen.token = value;
            if (line.startsWith(QLatin1String("box="))) seen.boxes << value;
            if (line.startsWith(QLatin1String("keep_enabled="))) seen.keep_enabled = value;
            if (line.startsWith(QLatin1String("note="))) seen.note = value;
            if (line.startsWith(QLatin1String("error="))) seen.error = value;
        }
        return seen;
    }

    // What another program finds in the keyring for the page's token.
    static QString in_keyring() {
        QProcess lookup;
        lookup.setProcessEnvironment(environment_);
        lookup.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("application"),
                                                     kApplication, QStringLiteral("setting"),
                                                     QStringLiteral("remote/page_token")});
        if (!lookup.waitForFinished(20'000)) return QStringLiteral("<secret-tool did not answer>");
        return QString::fromUtf8(lookup.readAllStandardOutput());
    }

    static QByteArray settings_text() {
        QFile file(path(QStringLiteral("config/Halvorn/Halvorn Data Logger.conf")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static inline std::unique_ptr<QTemporaryDir> home_;
    static inline QProcessEnvironment environment_;
    static inline std::unique_ptr<QProcess> keyring_;
    static inline bool started_ = false;
};

const QRegularExpression kToken(QStringLiteral("^[0-9a-f]{32}$"));

TEST_F(RemoteToken, KeptAcrossStartsInTheKeyringWithNewTokenStillOneClick) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under dbus-run-session (ctest does)";
    ASSERT_TRUE(started_) << "gnome-keyring-daemon did not start";

    // Unticked (the default): each start makes a new token.
    const Start first = start(QStringLiteral("start"));
    ASSERT_TRUE(first.error.isEmpty()) << first.error.toStdString();
    ASSERT_TRUE(kToken.match(first.token).hasMatch()) << first.token.toStdString();
    const Start look = start(QStringLiteral("look"));
    EXPECT_NE(look.token, first.token);
    EXPECT_EQ(look.keep_enabled, QStringLiteral("yes"));

    // Ticked: the token of that start is the one of the next two.
    const Start ticked = start(QStringLiteral("tick"));
    EXPECT_TRUE(ticked.boxes.isEmpty()) << ticked.boxes.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(in_keyring(), ticked.token);
    EXPECT_TRUE(settings_text().contains("keep_token=true")) << settings_text().toStdString();
    EXPECT_FALSE(settings_text().contains(ticked.token.toLatin1())) << "the token never goes to the settings file";
    for (int i = 0; i < 2; ++i) {
        const Start again = start(QStringLiteral("start"));
        EXPECT_EQ(again.token, ticked.token) << "start " << i + 1 << " after ticking";
        EXPECT_TRUE(again.boxes.isEmpty()) << again.boxes.join(QLatin1Char('|')).toStdString();
    }

    // New Token: one click, and the new one is kept.
    const Start renewed = start(QStringLiteral("renew"));
    ASSERT_TRUE(kToken.match(renewed.token).hasMatch()) << renewed.token.toStdString();
    EXPECT_NE(renewed.token, ticked.token);
    EXPECT_EQ(in_keyring(), renewed.token);
    EXPECT_EQ(start(QStringLiteral("start")).token, renewed.token);

    // Without a keyring the dialog says so, and a start asked to keep the
    // token says it could not.
    const Start bare = start(QStringLiteral("look"), false);
    EXPECT_EQ(bare.keep_enabled, QStringLiteral("no"));
    EXPECT_TRUE(bare.note.contains(QStringLiteral("cannot be kept"))) << bare.note.toStdString();
    EXPECT_NE(bare.token, renewed.token);
    ASSERT_FALSE(bare.boxes.isEmpty());
    EXPECT_TRUE(bare.boxes.join(QLatin1Char('|')).contains(QStringLiteral("cannot be kept across starts")))
        << bare.boxes.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(in_keyring(), renewed.token) << "a start without a keyring leaves the kept one alone";
    EXPECT_EQ(start(QStringLiteral("start")).token, renewed.token) << "and with the keyring back, it is back";

    // Unticked: the keyring forgets it, the next start has a new one.
    start(QStringLiteral("untick"));
    EXPECT_EQ(in_keyring(), QString());
    const Start after = start(QStringLiteral("start"));
    ASSERT_TRUE(kToken.match(after.token).hasMatch());
    EXPECT_NE(after.token, renewed.token);
}

}  // namespace
