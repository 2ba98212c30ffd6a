/*
 * Exercises the token store against the running Secret Service and, in a second process, against a
 * bus address that leads nowhere. The fixture hands out keys with the process id in them and
 * removes them after each test, while itemsFor asks libsecret directly, so the store is not
 * checked by its own answers. The program is also its own child: started with a special flag, main
 * skips GoogleTest and prints the store's answers, which the parent test compares line by line.
 */
#include "platform/LinuxTokenStore.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QProcess>
#include <QStringList>
#include <cstring>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

using qel::platform::LinuxTokenStore;
using qel::platform::TokenStore;
using qel::test::LogCapture;

namespace {

constexpr const char* kWithoutServiceFlag = "--without-secret-service";
// Mixes ASCII, Cyrillic and a character of four UTF-8 bytes, so a loss in text conversion would
// show. It is also the text that must not turn up in the child's output.
constexpr const char* kSecretValue = "s3cr3t-Пароль-🔑";

struct StoredItem {
    std::string label;
    std::string secret;
    std::string objectPath;
};

// Takes ownership of a GLib string: the text is copied before it is freed, and null becomes an
// empty string.
std::string takeString(gchar* text) {
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// What the Secret Service itself holds for the key, read around the store under test.
std::vector<StoredItem> itemsFor(const std::string& key) {
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL the search stops at one match and a duplicate item would go
    // unseen. The cast is needed because combining enum values with | gives an int in C++.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                      SECRET_SEARCH_LOAD_SECRETS);
    // After the error pointer come attribute names and values in pairs, and the last nullptr ends
    // that list.
    GList* found = secret_password_search_sync(&LinuxTokenStore::kSchema, flags, nullptr, &error,
                                               "key", key.c_str(), nullptr);
    if (error) {
        ADD_FAILURE() << "search failed: " << error->message;
        g_error_free(error);
        return {};
    }
    std::vector<StoredItem> items;
    for (GList* node = found; node; node = node->next) {
        auto* retrievable = static_cast<SecretRetrievable*>(node->data);
        StoredItem item;
        item.label = takeString(secret_retrievable_get_label(retrievable));
        // A secret that cannot be retrieved leaves the field empty, so a comparison with the
        // expected text fails.
        if (SecretValue* value =
                secret_retrievable_retrieve_secret_sync(retrievable, nullptr, nullptr)) {
            item.secret = secret_value_get_text(value);
            secret_value_unref(value);
        }
        item.objectPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(retrievable));
        items.push_back(item);
    }
    // Frees the list nodes and drops the reference held on each item; the strings in items are
    // copies by then.
    g_list_free_full(found, g_object_unref);
    return items;
}

// Finds the object path behind the default alias, or an empty string when the service or the
// collection is missing. Callers must rule out the empty result: with a slash added it would be a
// prefix of every object path.
std::string defaultCollectionPath() {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (!service) {
        return {};
    }
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    g_object_unref(service);
    if (!collection) {
        return {};
    }
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);
    return path;
}

class LinuxTokenStoreTest : public ::testing::Test {
protected:
    // Keys of this process only: other test programs use the same keyring in parallel.
    std::string uniqueKey(const std::string& name) {
        // Process 4321 and the name "twice" give "didoraruruz-test-4321-twice". The key is
        // recorded before the test can store anything, so it is cleaned up even if an ASSERT ends
        // the test early.
        m_keys.push_back("didoraruruz-test-" + std::to_string(getpid()) + "-" + name);
        return m_keys.back();
    }

    // Some tests have already removed their key by now. The result of remove is not checked here.
    void TearDown() override {
        for (const auto& key : m_keys) {
            m_store.remove(key);
        }
    }

    LinuxTokenStore m_store;

private:
    std::vector<std::string> m_keys;
};

} // namespace

TEST_F(LinuxTokenStoreTest, KeyNeverStoredAnswersEmptyAndRemovesCleanly) {
    const std::string key = uniqueKey("never-stored");
    LogCapture log;
    EXPECT_FALSE(m_store.retrieve(key).has_value());
    EXPECT_TRUE(m_store.remove(key));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(LinuxTokenStoreTest, RoundTripKeepsNonAsciiTextAndLogsNothing) {
    const std::string key = uniqueKey("round-trip-ключ");
    const std::string value = std::string(R"({"access_token":")") + kSecretValue + R"("})";
    LogCapture log;

    ASSERT_TRUE(m_store.store(key, value));
    // This compares an optional with a string, so a retrieve that finds nothing counts as unequal
    // and fails the test.
    EXPECT_EQ(m_store.retrieve(key), value);
    EXPECT_TRUE(m_store.remove(key));
    EXPECT_FALSE(m_store.retrieve(key).has_value());

    EXPECT_TRUE(log.lines().empty());
    // Asks the service itself, in case an item is still there that retrieve merely fails to find.
    EXPECT_TRUE(itemsFor(key).empty());
}

TEST_F(LinuxTokenStoreTest, StoringTwiceLeavesOneLabelledItemInTheDefaultCollection) {
    const std::string key = uniqueKey("twice");
    ASSERT_TRUE(m_store.store(key, "first"));
    ASSERT_TRUE(m_store.store(key, "second"));

    const auto items = itemsFor(key);
    // Has to be an ASSERT, because the lines below read items[0].
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, "second");
    EXPECT_EQ(items[0].label, "DidOraruruz: " + key);
    const std::string collection = defaultCollectionPath();
    ASSERT_FALSE(collection.empty());
    // The added slash keeps a collection from matching another whose name only begins the same,
    // such as /login and /login2.
    EXPECT_EQ(items[0].objectPath.rfind(collection + "/", 0), 0u) << items[0].objectPath;
    EXPECT_EQ(m_store.retrieve(key), "second");
}

TEST(TokenStoreFactory, CreatesTheLibsecretStore) {
    LogCapture log;
    const auto store = TokenStore::create();
    EXPECT_NE(dynamic_cast<LinuxTokenStore*>(store.get()), nullptr);
    EXPECT_TRUE(log.has(spdlog::level::info,
                        "Using libsecret (GNOME Keyring / KWallet) for token storage"));
}

namespace {

// Child side: the session bus address names a socket that does not exist. Prints the answers,
// the bus error every libsecret call meets and the log lines, one per line.
int runWithoutSecretService() {
    GError* busError = nullptr;
    // A reachable bus would make the rest of the run meaningless, so the child gives up with code
    // 1, which the parent checks before it reads the lines.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busError)) {
        g_object_unref(bus);
        std::cout << "bus=reachable\n";
        return 1;
    }
    // This line comes first because the parent takes the first line as the bus error and builds
    // the expected log lines from it.
    std::cout << "bus=" << busError->message << "\n";
    g_error_free(busError);

    LogCapture log;
    LinuxTokenStore store;
    const std::string key = "didoraruruz-test-without-service";
    // A bool is streamed as 0 or 1, so a refused store prints "store=0".
    std::cout << "store=" << store.store(key, kSecretValue) << "\n";
    std::cout << "retrieve=" << store.retrieve(key).value_or("<empty>") << "\n";
    std::cout << "remove=" << store.remove(key) << "\n";
    for (const auto& line : log.lines()) {
        std::cout << "log=" << spdlog::level::to_string_view(line.level).data() << " "
                  << line.message << "\n";
    }
    // Wrong answers do not change the exit code; judging the printed lines is the parent's part.
    return 0;
}

} // namespace

TEST(LinuxTokenStoreWithoutService, AnswersFailureAndLogsLibsecretsMessage) {
    const qel::test::TempDir dir;
    // Starts from a copy of the current environment, so that the child differs only in its bus
    // address.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SESSION_BUS_ADDRESS",
                       QString::fromStdString("unix:path=" + (dir.path() / "no-bus").string()));
    QProcess child;
    child.setProcessEnvironment(environment);
    // Runs this same executable again; the flag makes main take the child's path.
    child.start(QCoreApplication::applicationFilePath(), {kWithoutServiceFlag});
    ASSERT_TRUE(child.waitForFinished(20000));
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    ASSERT_EQ(child.exitCode(), 0) << output.toStdString();

    QStringList lines = output.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    // Drops the four characters of "bus=" and keeps the message. Taking the line out leaves just
    // the answers and log lines for the comparison below.
    const QString busMessage = lines.takeFirst().mid(4);
    ASSERT_FALSE(busMessage.isEmpty());
    const QStringList expected{
        "store=0",
        "retrieve=<empty>",
        "remove=0",
        "log=error libsecret store failed: " + busMessage,
        "log=error libsecret retrieve failed: " + busMessage,
        "log=error libsecret remove failed: " + busMessage,
    };
    // Comparing whole lists also catches extra log lines and a changed order.
    EXPECT_EQ(lines, expected) << output.toStdString();
    EXPECT_FALSE(output.contains(QString::fromUtf8(kSecretValue)));
}

int main(int argc, char** argv) {
    // Checked before QApplication is built, so the child does its work without a Qt application or
    // GoogleTest.
    if (argc == 2 && std::strcmp(argv[1], kWithoutServiceFlag) == 0) {
        return runWithoutSecretService();
    }
    // Has to happen before QApplication is constructed, as that is when the platform plugin is
    // chosen. A value set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
