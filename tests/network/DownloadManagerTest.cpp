/*
 * Exercises the download manager and its worker against an HTTP server inside the test process,
 * checking queue order, tokens, progress counts, error texts, cancelling and destruction. Manager
 * tests share one path: connect a BatchRecorder, enqueue tasks, call start, then let QTest's waits
 * process events, so that signals from the worker threads reach the recorder on the test's own
 * thread. Worker tests skip the manager and call run() directly, which has done its work and sent
 * its signals by the time it returns. The fixture holds the server, a temporary folder, the
 * captured log and a Gate that keeps chosen requests open until the test lets them go. It also
 * fails a test during which Qt logged a message about QThread.
 */
#include "network/DownloadManager.h"

#include "core/FileVerifier.h"
#include "network/DownloadWorker.h"
#include "support/LogCapture.h"
#include "support/ScriptedRoutes.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"
#include "support/TestArchive.h"
#include "support/TestHttpServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QtGlobal>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

using namespace qel;
using network::DownloadManager;
using network::DownloadProgress;
using network::DownloadTask;

namespace {

// Upper bound for a wait, in milliseconds. qWaitFor returns as soon as its condition holds, so a
// passing test does not spend this time; only a failing one does.
constexpr int kWaitMs = 10000;

// Length and letter both depend on the id, so a file that was cut short or swapped with another
// shows up in a comparison: id 1 gives 1001 bytes of 'b', id 2 gives 1002 bytes of 'c'.
std::string gatedBody(int id) {
    return std::string(1000 + id, static_cast<char>('a' + id));
}

// Holds each /gated/<id> request on the server until the test releases that id, and records
// the order of arrival and how many requests were inside the handler at once.
class Gate {
public:
    // The handler keeps its own shared pointer to the gate, so the gate lives as long as the
    // server may still call it. The body is set only after pass() returns, so a held request has
    // sent nothing of its file yet.
    void install(test::TestHttpServer& server, const std::shared_ptr<Gate>& self) {
        server.on("GET", R"(/gated/(\d+))",
                  [self](const httplib::Request& request, httplib::Response& response) {
                      const int id = std::stoi(request.matches[1]);
                      self->pass(id);
                      response.set_content(gatedBody(id), "application/octet-stream");
                  });
    }

    // The id stays in the set, so an id released before its request arrives is let straight
    // through. All waiters are woken because each waits for its own id: waking just one could pick
    // a request that has to go on waiting.
    void release(int id) {
        std::lock_guard lock(m_mutex);
        m_released.insert(id);
        m_changed.notify_all();
    }

    // Stays in force for requests that arrive later too, so nothing is held again after this call.
    void releaseAll() {
        std::lock_guard lock(m_mutex);
        m_all = true;
        m_changed.notify_all();
    }

    // Returns a copy taken under the lock, since server threads may append while the test polls.
    std::vector<int> arrivals() const {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }

    int maxActive() const {
        std::lock_guard lock(m_mutex);
        return m_maxActive;
    }

private:
    // Runs on the server thread that handles the request. The arrival is recorded before the wait,
    // so the test can see a request that is still held. The wait gives up the mutex, which lets
    // other requests enter and release() get through, and it ends after ten seconds even without a
    // release, so a failed test cannot hang the server.
    void pass(int id) {
        std::unique_lock lock(m_mutex);
        m_arrivals.push_back(id);
        // The request counts itself first and then raises the peak: with three inside and a peak
        // of 3, a fourth makes both 4. The peak never goes down again.
        m_maxActive = std::max(m_maxActive, ++m_active);
        m_changed.wait_for(lock, std::chrono::seconds(10),
                           [&] { return m_all || m_released.contains(id); });
        --m_active;
    }

    // Mutable, so that the const getters can lock it as well.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_arrivals;
    std::set<int> m_released;
    bool m_all = false;
    int m_active = 0;
    int m_maxActive = 0;
};

// Every progress record and completion of a manager, in the order they came.
class BatchRecorder {
public:
    // The connections are tied to m_context, which belongs to the thread that builds the recorder.
    // Signals are therefore handled on that thread and the vectors need no lock. Build the
    // recorder before start(), or the first records of the batch are missed.
    explicit BatchRecorder(DownloadManager& manager) {
        QObject::connect(
            &manager, &DownloadManager::progressUpdated, &m_context,
            [this](const DownloadProgress& progress) { progressRecords.push_back(progress); });
        QObject::connect(&manager, &DownloadManager::allCompleted, &m_context,
                         [this](bool allSucceeded) {
                             completions.push_back(allSucceeded);
                             // Marks where the batch ended: the record at this index minus one is
                             // the last that came before the completion. A later completion
                             // overwrites the mark, so read it before the next batch ends.
                             progressCountAtCompletion = progressRecords.size();
                         });
    }

    // The count covers all completions since the recorder was built, not those of the current
    // batch. A surplus completion also satisfies the wait, which is why tests compare the whole
    // vector afterwards.
    bool waitForCompletions(std::size_t count) {
        return QTest::qWaitFor([&] { return completions.size() >= count; }, kWaitMs);
    }

    std::vector<DownloadProgress> progressRecords;
    std::vector<bool> completions;
    std::size_t progressCountAtCompletion = 0;

private:
    // Declared last and so destroyed first: the connections are cut before the vectors that their
    // lambdas write to go away.
    QObject m_context;
};

// Qt takes a plain function as message handler, which cannot carry a pointer to the fixture, so
// its state lives at file level and SetUp clears it for each test.
std::vector<std::string> s_threadWarnings;
QtMessageHandler s_previousHandler = nullptr;

// Keeps a copy of messages that mention QThread and hands every message on to the previous
// handler, so the normal output is unchanged.
void recordThreadWarnings(QtMsgType type, const QMessageLogContext& context,
                          const QString& message) {
    if (message.contains(QStringLiteral("QThread"))) {
        s_threadWarnings.push_back(message.toStdString());
    }
    s_previousHandler(type, context, message);
}

// Managers and workers are locals of the test bodies and are gone before TearDown runs, so
// messages logged while they are destroyed are still caught by the check there.
class DownloadManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_threadWarnings.clear();
        // qInstallMessageHandler returns the handler it replaces; recordThreadWarnings forwards to
        // it and TearDown puts it back.
        s_previousHandler = qInstallMessageHandler(recordThreadWarnings);
    }

    void TearDown() override {
        // Comes first, so that a test which left early through a failed ASSERT does not leave
        // requests held while the server is shut down.
        gate->releaseAll();
        qInstallMessageHandler(s_previousHandler);
        // The streamed text is evaluated only when the expectation fails, so front() is not called
        // on an empty vector.
        EXPECT_TRUE(s_threadWarnings.empty()) << s_threadWarnings.front();
    }

    // A size of 0 means that no size is listed, and an empty digest means that the content is not
    // checked. The token is left empty, for the manager to fill in or for the test to set.
    DownloadTask task(const std::string& path, const std::string& file, int64_t size = 0,
                      const std::string& sha256 = {}) {
        return {server.url(path), (dir.path() / file).string(), sha256, size, {}};
    }

    // Ids start at 1 and the listed sizes are exact: three tasks list 1001 + 1002 + 1003 = 3006
    // bytes.
    std::vector<DownloadTask> gatedTasks(int count) {
        std::vector<DownloadTask> tasks;
        for (int id = 1; id <= count; ++id) {
            tasks.push_back(task("/gated/" + std::to_string(id), "gated" + std::to_string(id),
                                 static_cast<int64_t>(gatedBody(id).size())));
        }
        return tasks;
    }

    // Sends the first kStallHead bytes of a larger body, then holds the connection open.
    void serveStalledFile(const std::string& path) {
        server.on("GET", path, [this](const httplib::Request&, httplib::Response& response) {
            // Announces 100 times as much as it will send, so the client keeps waiting for the
            // rest instead of taking the answer as complete.
            response.set_content_provider(kStallHead * 100, "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
                                              // The provider is called again with the number of
                                              // bytes sent so far. The first call sends the head;
                                              // the next one, at offset 1000, holds the
                                              // connection, and its false then ends the response
                                              // short of the announced length.
                                              if (offset == 0) {
                                                  const std::string head(kStallHead, 'o');
                                                  return sink.write(head.data(), head.size());
                                              }
                                              server.stall(std::chrono::seconds(60));
                                              return false;
                                          });
        });
    }

    // A steady trickle at "/trickle", so that its workers keep reporting while the GUI thread
    // is busy.
    void serveTrickle() {
        server.on("GET", "/trickle", [this](const httplib::Request&, httplib::Response& response) {
            // Chunked, so no total length is announced, and the provider never marks the body as
            // done: the response goes on until the client leaves or a write or stall returns
            // false.
            response.set_chunked_content_provider(
                "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                    const std::string piece(1000, 't');
                    return sink.write(piece.data(), piece.size()) &&
                           server.stall(std::chrono::milliseconds(1));
                });
        });
    }

    // Times 100 this is the 100000 bytes that the cancel test looks for in the manager's starting
    // line.
    static constexpr std::size_t kStallHead = 1000;

    test::LogCapture log;
    test::TempDir dir;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Declared last, so it is destroyed first: its handlers use the fixture and the gate, which
    // must still exist while a request is being answered.
    test::TestHttpServer server;
};

TEST_F(DownloadManagerTest, RunsAtMostTheLimitAtOnceInQueueOrder) {
    gate->install(server, gate);
    DownloadManager manager;
    BatchRecorder recorder(manager);
    manager.setMaxConcurrent(4);
    manager.enqueue(gatedTasks(10));
    manager.start();

    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->arrivals().size() == 4; }, kWaitMs));
    QTest::qWait(300); // while all four are held, nothing else may start
    // The first four requests run side by side and may arrive in any order, so they are compared
    // as a set. From the fifth on the order is fixed, because one place opens at a time.
    const std::vector<int> first = gate->arrivals();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(std::set<int>(first.begin(), first.end()), (std::set<int>{1, 2, 3, 4}));

    // Each finished file makes room for exactly the next one in the queue.
    for (int next = 5; next <= 10; ++next) {
        // Frees the oldest held id: next = 5 releases 1 and next = 10 releases 6. Ids 7 to 10 are
        // then still held and go with releaseAll().
        gate->release(next - 4);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return gate->arrivals().size() == static_cast<std::size_t>(next); }, kWaitMs));
        EXPECT_EQ(gate->arrivals().back(), next);
    }
    gate->releaseAll();
    ASSERT_TRUE(recorder.waitForCompletions(1));
    EXPECT_EQ(recorder.completions, std::vector<bool>{true});
    // An exact match checks both sides: the limit was reached and was not exceeded.
    EXPECT_EQ(gate->maxActive(), 4);
    for (int id = 1; id <= 10; ++id) {
        EXPECT_EQ(test::readFile(dir.path() / ("gated" + std::to_string(id))), gatedBody(id));
    }
}

TEST_F(DownloadManagerTest, LimitOfZeroOrBelowRunsOneAtATime) {
    gate->install(server, gate);
    // The two cases use separate ids, 1 to 3 and 11 to 13, because the gate is shared and
    // remembers what it has released; reused ids would pass without being held.
    struct Case {
        int limit;
        int firstId;
    };
    for (const Case& c : {Case{0, 1}, Case{-3, 11}}) {
        SCOPED_TRACE(c.limit);
        DownloadManager manager;
        BatchRecorder recorder(manager);
        manager.setMaxConcurrent(c.limit);
        std::vector<DownloadTask> tasks;
        for (int id = c.firstId; id < c.firstId + 3; ++id) {
            tasks.push_back(task("/gated/" + std::to_string(id), "limit" + std::to_string(id)));
        }
        // The gate's arrivals add up over both cases, so the count before this batch is the base.
        // In the second case it is 3, and id 12 is expected to make it 3 + 1 + 1 = 5.
        const std::size_t arrivedBefore = gate->arrivals().size();
        manager.enqueue(std::move(tasks));
        manager.start();
        for (int id = c.firstId; id < c.firstId + 3; ++id) {
            const std::size_t expected =
                arrivedBefore + static_cast<std::size_t>(id - c.firstId) + 1;
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return gate->arrivals().size() == expected; }, kWaitMs));
            QTest::qWait(200); // the held file is the only one running
            EXPECT_EQ(gate->arrivals().size(), expected);
            EXPECT_EQ(gate->arrivals().back(), id);
            gate->release(id);
        }
        ASSERT_TRUE(recorder.waitForCompletions(1));
    }
    // Read after both cases, since the peak covers the gate's whole life.
    EXPECT_EQ(gate->maxActive(), 1);
}

TEST_F(DownloadManagerTest, FillsInTheManagersTokenOnlyWhereTheTaskHasNone) {
    server.reply("GET", "/token", 200, "x", "application/octet-stream");
    // The task's own token wins over the manager's, and the manager's fills an empty one. With
    // both empty the header must be missing altogether, not sent as a bare "Bearer".
    struct Case {
        std::string taskToken;
        std::string managerToken;
        std::string expectedAuthorization; // empty: no header at all
    };
    const std::vector<Case> cases = {
        {"own", "manager", "Bearer own"},
        {"", "manager", "Bearer manager"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taskToken + "/" + c.managerToken);
        // Makes lastRequest() answer for this case only; a request left from the case before could
        // otherwise hide that none was sent.
        server.clearRequests();
        DownloadManager manager;
        BatchRecorder recorder(manager);
        manager.setBearerToken(c.managerToken);
        DownloadTask withToken = task("/token", "token");
        withToken.bearerToken = c.taskToken;
        manager.enqueue({withToken});
        manager.start();
        ASSERT_TRUE(recorder.waitForCompletions(1));
        const auto request = server.lastRequest();
        ASSERT_TRUE(request.has_value());
        // Presence is checked apart from the value, because an absent header also reads as an
        // empty string.
        EXPECT_EQ(request->hasHeader("Authorization"), !c.expectedAuthorization.empty());
        EXPECT_EQ(request->header("Authorization"), c.expectedAuthorization);
    }
}

TEST_F(DownloadManagerTest, ATokenSourceIsAskedOnTheGuiThreadAsEachFileWithoutATokenStarts) {
    server.reply("GET", "/token", 200, "x", "application/octet-stream");
    DownloadManager manager;
    BatchRecorder recorder(manager);
    // One file at a time makes the requests reach the server in queue order, so the tokens can be
    // compared as a list.
    manager.setMaxConcurrent(1);
    std::vector<std::string> handedOut;
    // Numbers each token by how many were handed out before it. The first task gets fresh-1, the
    // second brings its own and must not use up a number, so the third gets fresh-2.
    manager.setTokenSource([&] {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        handedOut.push_back("fresh-" + std::to_string(handedOut.size() + 1));
        return handedOut.back();
    });
    DownloadTask own = task("/token", "own");
    own.bearerToken = "own";
    manager.enqueue({task("/token", "first"), own, task("/token", "second")});
    manager.start();
    ASSERT_TRUE(recorder.waitForCompletions(1));

    std::vector<std::string> sent;
    for (const auto& request : server.requests()) {
        sent.push_back(request.header("Authorization"));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"Bearer fresh-1", "Bearer own", "Bearer fresh-2"}));
    EXPECT_EQ(handedOut.size(), 2u);
}

TEST_F(DownloadManagerTest, WorkerReportsEachOutcomeWithItsText) {
    server.reply("GET", "/ok", 200, "fine", "application/octet-stream");
    server.reply("GET", "/missing", 404, "not here", "text/plain");
    test::replyChunked(server, "/chunks", {"fi", "ne"});
    const std::string packed = test::TestArchive::gzipped("fine");
    test::replyEncoded(server, "GET", "/packed", packed, "gzip");
    int closedPort = 0;
    {
        // The server is destroyed at the end of this block, which leaves a port number where
        // nothing listens any more.
        test::TestHttpServer gone;
        closedPort = gone.port();
    }
    struct Case {
        std::string name;
        std::string url;
        std::string sha256;
        bool success;
        std::string errorPrefix;
        std::optional<std::string> fileAfterwards; // nullopt: no file left
        // Last and with a default, so that rows without a listed size can leave it out.
        int64_t size = 0;
    };
    const std::string fineDigest = core::FileVerifier::sha256Data("fine");
    // The body "fine" has 4 bytes, so a listed size of 4 passes and 3 fails. In the chunked answer
    // "fi" still fits into 3 bytes and "ne" goes over. A 404 leaves its body in the file, while a
    // wrong digest or too large an answer leaves no file. Digests are compared with regard to
    // case, and a gzip-labelled body is stored and hashed packed.
    const std::vector<Case> cases = {
        {"verified", server.url("/ok"), fineDigest, true, "", "fine"},
        {"unchecked", server.url("/ok"), "", true, "", "fine"},
        {"not found", server.url("/missing"), "", false, "HTTP error 404: ", "not here"},
        {"mismatch", server.url("/ok"), core::FileVerifier::sha256Data("other"), false,
         "SHA-256 mismatch", std::nullopt},
        {"upper-case digest", server.url("/ok"),
         QString::fromStdString(fineDigest).toUpper().toStdString(), false, "SHA-256 mismatch",
         std::nullopt},
        {"unreachable", "http://127.0.0.1:" + std::to_string(closedPort) + "/x", "", false,
         "HTTP error 0: ", std::nullopt},
        {"exactly the listed size", server.url("/chunks"), fineDigest, true, "", "fine", 4},
        {"larger than listed", server.url("/ok"), fineDigest, false,
         "HTTP error 200: Answer larger than 3 bytes", std::nullopt, 3},
        {"larger than listed, in chunks", server.url("/chunks"), fineDigest, false,
         "HTTP error 200: Answer larger than 3 bytes", std::nullopt, 3},
        {"labelled gzip, kept as sent", server.url("/packed"),
         core::FileVerifier::sha256Data(packed), true, "", packed,
         static_cast<int64_t>(packed.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test does not create the "worker" folder, so the successful cases also need the
        // worker to make missing parent folders.
        const auto dest = dir.path() / "worker" / c.name;
        network::DownloadWorker worker({c.url, dest.string(), c.sha256, c.size, {}});
        QSignalSpy finished(&worker, &network::DownloadWorker::finished);
        // Runs on the test's thread without a manager, so the signal is already in the spy when
        // the call returns and no event loop is needed.
        worker.run();
        ASSERT_EQ(finished.size(), 1);
        EXPECT_EQ(finished[0][0].toBool(), c.success);
        const std::string error = finished[0][1].toString().toStdString();
        // Without an answer the text after the prefix comes from the transfer itself and can vary,
        // so it only has to be there. The other texts are compared in full.
        if (c.errorPrefix == "HTTP error 0: ") {
            EXPECT_TRUE(error.starts_with(c.errorPrefix) && error.size() > c.errorPrefix.size())
                << error;
        } else {
            EXPECT_EQ(error, c.errorPrefix);
        }
        EXPECT_EQ(std::filesystem::exists(dest), c.fileAfterwards.has_value());
        if (c.fileAfterwards) {
            EXPECT_EQ(test::readFile(dest), *c.fileAfterwards);
        }
    }
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "SHA-256 mismatch for " + (dir.path() / "worker" / "mismatch").string() +
                            ": expected=" + core::FileVerifier::sha256Data("other") +
                            ", actual=" + fineDigest));
}

TEST_F(DownloadManagerTest, AbortedWorkerTouchesNothingAndReportsNothing) {
    server.reply("GET", "/ok", 200, "fine", "application/octet-stream");
    const auto dest = dir.write("kept", "earlier content");
    network::DownloadWorker worker({server.url("/ok"), dest.string(), {}, 0, {}});
    QSignalSpy finished(&worker, &network::DownloadWorker::finished);
    QSignalSpy progress(&worker, &network::DownloadWorker::progress);
    // The abort comes before run(), so it must still be in effect when the run begins. The
    // existing file shows whether the worker opened or emptied its target before looking at the
    // abort.
    worker.abort();
    worker.run();
    EXPECT_EQ(finished.size(), 0);
    EXPECT_EQ(progress.size(), 0);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(test::readFile(dest), "earlier content");
}

TEST_F(DownloadManagerTest, WorkerPassesOnOnlyReportsThatDiffer) {
    constexpr std::size_t kPiece = 1000;
    constexpr std::size_t kPieces = 8;
    server.reply("GET", "/whole", 200, std::string(kPiece * kPieces, 'w'),
                 "application/octet-stream");
    // Pauses between the pieces, in which the transfer keeps calling back with the same counts.
    server.on("GET", "/paused", [this](const httplib::Request&, httplib::Response& response) {
        // Each call waits 30 ms and then sends one piece. The offset can be ignored because the
        // announced length of 8 * 1000 bytes ends the calls after eight pieces.
        response.set_content_provider(kPiece * kPieces, "application/octet-stream",
                                      [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          const std::string piece(kPiece, 'p');
                                          return server.stall(std::chrono::milliseconds(30)) &&
                                                 sink.write(piece.data(), piece.size());
                                      });
    });
    for (const std::string path : {"/whole", "/paused"}) {
        SCOPED_TRACE(path);
        const auto dest = dir.path() / ("reports" + path);
        network::DownloadWorker worker({server.url(path), dest.string(), {}, 0, {}});
        QSignalSpy progress(&worker, &network::DownloadWorker::progress);
        worker.run();
        ASSERT_FALSE(progress.isEmpty());
        // Compares neighbours: two reports in a row with the same pair of counts would be a repeat
        // that tells the receiver nothing new.
        for (qsizetype i = 1; i < progress.size(); ++i) {
            EXPECT_NE(progress[i], progress[i - 1]) << "report " << i;
        }
        // Leaving out repeats must not swallow the last change, so the final report has to carry
        // all 8000 bytes.
        EXPECT_EQ(progress.back()[0].toLongLong(), static_cast<qint64>(kPiece * kPieces));
    }
}

// Worker threads run on a small stack; a TLS handshake with its certificate check is the
// deepest thing a worker does.
TEST_F(DownloadManagerTest, AWorkerThreadHasStackEnoughForATlsHandshake) {
    test::TestHttpsServer secure;
    secure.reply("GET", "/file", 200, "x", "application/octet-stream");
    DownloadManager manager;
    BatchRecorder recorder(manager);
    manager.enqueue({{secure.url("/file"), (dir.path() / "tls").string(), {}, 1, {}}});
    manager.start();
    ASSERT_TRUE(recorder.waitForCompletions(1));
    // The server's certificate is not trusted here, so the download is expected to fail. The
    // certificate message in the log shows that the worker thread got as far as the check, which
    // is the part that needs the stack.
    EXPECT_EQ(recorder.completions, std::vector<bool>{false});
    EXPECT_TRUE(log.mentions("SSL certificate problem"));
}

TEST_F(DownloadManagerTest, FailedFilesDoNotStopTheBatchWhichEndsOnceWithFalse) {
    server.reply("GET", "/missing", 404, "not here", "text/plain");
    server.reply("GET", "/ok", 200, "fine", "application/octet-stream");
    server.reply("GET", "/tampered", 200, "tampered", "application/octet-stream");
    DownloadManager manager;
    BatchRecorder recorder(manager);
    manager.setMaxConcurrent(1);
    // "tampered" and "original" both have 8 bytes, so the listed size fits and only the digest can
    // reject the third file.
    manager.enqueue({task("/missing", "missing"), task("/ok", "ok"),
                     task("/tampered", "tampered", 8, core::FileVerifier::sha256Data("original"))});
    manager.start();
    ASSERT_TRUE(recorder.waitForCompletions(1));
    // Gives a second completion time to arrive, which the comparison of the whole vector would
    // then show.
    QTest::qWait(100);
    EXPECT_EQ(recorder.completions, std::vector<bool>{false});
    // Guards the index below, which would wrap around if no record had come before the completion.
    ASSERT_GT(recorder.progressCountAtCompletion, 0u);
    const DownloadProgress& last = recorder.progressRecords[recorder.progressCountAtCompletion - 1];
    EXPECT_EQ(last.completedFiles, 1);
    EXPECT_EQ(last.failedFiles, 2);
    EXPECT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(test::readFile(dir.path() / "missing"), "not here");
    EXPECT_EQ(test::readFile(dir.path() / "ok"), "fine");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "tampered"));
    EXPECT_TRUE(log.has(spdlog::level::info, "Download manager finished: 1/3 ok, 2 failed"));
}

// /dev/full answers every write with "no space left on device"; the task writes to it through a
// link, so that removing the failed file removes only the link.
TEST_F(DownloadManagerTest, ABatchTellsWhetherAFileFailedForLackOfSpace) {
    // 256 KiB is four times what the 64k disk holds, so the write runs out of space partway
    // through the file.
    server.reply("GET", "/big", 200, std::string(256 * 1024, 'x'), "application/octet-stream");
    server.reply("GET", "/missing", 404, "not here", "text/plain");
    test::SmallDisk disk(dir.path() / "disk", "64k");
    if (!disk.mounted()) {
        // Mounting needs rights that the environment may not give; without the mount "disk/full"
        // would not meet a full disk and the test would prove nothing.
        GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.failure();
    }
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> tasks; // url path, file
        bool outOfSpace;
    };
    const std::vector<Case> cases = {
        {"a full disk among other failures",
         {{"/missing", "missing"}, {"/big", "disk/full"}},
         true},
        {"failures of other kinds", {{"/missing", "missing"}}, false},
    };
    // Shared by both cases on purpose, with the full disk first: the second batch must report
    // false although the batch before it reported true.
    DownloadManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchRecorder recorder(manager);
        std::vector<DownloadTask> tasks;
        for (const auto& [path, file] : c.tasks) {
            tasks.push_back(task(path, file));
        }
        manager.enqueue(std::move(tasks));
        manager.start();
        ASSERT_TRUE(recorder.waitForCompletions(1));
        EXPECT_EQ(recorder.completions, std::vector<bool>{false});
        EXPECT_EQ(manager.ranOutOfSpace(), c.outOfSpace);
    }
    EXPECT_TRUE(
        log.mentions("Failed to write output file: " + (dir.path() / "disk" / "full").string()));
}

TEST_F(DownloadManagerTest, SuccessfulBatchesCountFromZeroAndEndOnceWithTrue) {
    const std::string big(300000, 'b');
    const std::string small(1000, 's');
    server.reply("GET", "/big", 200, big, "application/octet-stream");
    server.reply("GET", "/small", 200, small, "application/octet-stream");
    DownloadManager manager;
    BatchRecorder recorder(manager);
    // The large batch comes first, so counts carried over would stand out: it moves 3 * 300000 =
    // 900000 bytes, and the second may not go beyond 2 * 1000 = 2000.
    struct Batch {
        std::string path;
        int files;
        int64_t fileSize;
    };
    for (const Batch& batch : {Batch{"/big", 3, 300000}, Batch{"/small", 2, 1000}}) {
        SCOPED_TRACE(batch.path);
        // Manager and recorder serve both batches, so the records of this batch are the ones from
        // this index on.
        const std::size_t firstRecord = recorder.progressRecords.size();
        const std::size_t completionsBefore = recorder.completions.size();
        std::vector<DownloadTask> tasks;
        for (int i = 0; i < batch.files; ++i) {
            tasks.push_back(
                task(batch.path, batch.path.substr(1) + std::to_string(i), batch.fileSize));
        }
        manager.enqueue(std::move(tasks));
        manager.start();
        ASSERT_TRUE(recorder.waitForCompletions(completionsBefore + 1));
        QTest::qWait(100);
        EXPECT_EQ(recorder.completions.size(), completionsBefore + 1);
        EXPECT_TRUE(recorder.completions.back());

        const int64_t batchBytes = batch.files * batch.fileSize;
        // Starts again at zero for each batch: within a batch the byte count may stand still but
        // not fall.
        int64_t previous = 0;
        for (std::size_t i = firstRecord; i < recorder.progressRecords.size(); ++i) {
            const DownloadProgress& record = recorder.progressRecords[i];
            EXPECT_EQ(record.totalFiles, batch.files);
            EXPECT_EQ(record.totalBytes, batchBytes);
            EXPECT_GE(record.downloadedBytes, previous);
            EXPECT_LE(record.downloadedBytes, batchBytes);
            previous = record.downloadedBytes;
        }
        const DownloadProgress& last =
            recorder.progressRecords[recorder.progressCountAtCompletion - 1];
        EXPECT_EQ(last.completedFiles, last.totalFiles);
        EXPECT_EQ(last.downloadedBytes, batchBytes);
    }
}

TEST_F(DownloadManagerTest, StartWithAnEmptyQueueEndsTheBatchAtOnce) {
    DownloadManager manager;
    BatchRecorder recorder(manager);
    manager.start();
    // No events are processed between start() and this check, so the completion must be sent from
    // within start() itself. A batch without files counts as successful.
    EXPECT_EQ(recorder.completions, std::vector<bool>{true});
    manager.start(); // the first batch is over, so this one runs too
    EXPECT_EQ(recorder.completions, (std::vector<bool>{true, true}));
    EXPECT_EQ(log.count("Download manager starting: 0 files, 0 bytes total"), 2);
    EXPECT_EQ(log.count("Download manager finished: 0/0 ok, 0 failed"), 2);
}

TEST_F(DownloadManagerTest, CancelSilencesAStalledBatchAndANewBatchGetsItsOwnFile) {
    serveStalledFile("/stall");
    const std::string fresh = "NEW CONTENT";
    server.reply("GET", "/fresh", 200, fresh, "application/octet-stream");
    // With and without a pause before the next batch, so that reports still queued at the
    // cancel would land in the new batch.
    for (const int pauseMs : {0, 1500}) {
        SCOPED_TRACE(pauseMs);
        DownloadManager manager;
        BatchRecorder recorder(manager);
        manager.enqueue({task("/stall", "shared", static_cast<int64_t>(kStallHead) * 100)});
        manager.start();
        // A second start() during a running batch must do nothing, which the single starting line
        // in the log shows.
        manager.start();
        EXPECT_EQ(log.count("Download manager starting: 1 files, 100000 bytes total"), 1);
        // Waits until bytes have come in, so that the cancel hits a transfer in progress and not
        // one still connecting.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return !recorder.progressRecords.empty() &&
                       recorder.progressRecords.back().downloadedBytes > 0;
            },
            kWaitMs));

        manager.cancel();
        const std::size_t recordsAtCancel = recorder.progressRecords.size();
        QTest::qWait(pauseMs);
        EXPECT_EQ(recorder.progressRecords.size(), recordsAtCancel);

        // Writes to the same path as the stalled download, so a cancelled worker that still
        // touched the file would spoil the new content.
        manager.enqueue({task("/fresh", "shared", static_cast<int64_t>(fresh.size()),
                              core::FileVerifier::sha256Data(fresh))});
        manager.start();
        ASSERT_TRUE(recorder.waitForCompletions(1));
        QTest::qWait(1200);
        EXPECT_EQ(recorder.completions, std::vector<bool>{true});
        // The fresh file has 11 bytes while the stalled transfer had up to 1000 to report, so a
        // stray report from the old batch breaks the bound.
        for (std::size_t i = recordsAtCancel; i < recorder.progressRecords.size(); ++i) {
            EXPECT_EQ(recorder.progressRecords[i].totalFiles, 1);
            EXPECT_LE(recorder.progressRecords[i].downloadedBytes,
                      static_cast<int64_t>(fresh.size()));
        }
        EXPECT_EQ(test::readFile(dir.path() / "shared"), fresh);
        // The starting line is counted from zero in the next pass, where it must again appear
        // once.
        log.clear();
    }
    // Let the stalled responses end: a transfer that outlived its batch would now fail and
    // take the shared file with it.
    server.releaseStalls();
    QTest::qWait(500);
    EXPECT_EQ(test::readFile(dir.path() / "shared"), fresh);
}

// Files still waiting for a worker when the batch is cancelled go with it: the next batch runs
// its own file only.
TEST_F(DownloadManagerTest, CancelDropsTheQueuedFilesSoTheNextBatchRunsOnlyItsOwn) {
    gate->install(server, gate);
    const std::string fresh = "NEW CONTENT";
    server.reply("GET", "/fresh", 200, fresh, "application/octet-stream");
    DownloadManager manager;
    BatchRecorder recorder(manager);
    manager.setMaxConcurrent(1);
    manager.enqueue(gatedTasks(3));
    manager.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->arrivals().size() == 1; }, kWaitMs));

    manager.cancel();
    // With the gate open, a dropped file that was started after all would arrive at once and show
    // in arrivals().
    gate->releaseAll();
    manager.enqueue({task("/fresh", "fresh", static_cast<int64_t>(fresh.size()))});
    manager.start();
    ASSERT_TRUE(recorder.waitForCompletions(1));
    QTest::qWait(300);
    EXPECT_EQ(recorder.completions, std::vector<bool>{true});
    EXPECT_EQ(gate->arrivals(), std::vector<int>{1});
    // The total is 1, so the three files of the cancelled batch are not counted into the new one.
    EXPECT_EQ(log.count("Download manager finished: 1/1 ok, 0 failed"), 1);
    EXPECT_EQ(test::readFile(dir.path() / "fresh"), fresh);
    // gated1 is left out because its transfer had already begun when the batch was cancelled.
    for (const char* dropped : {"gated2", "gated3"}) {
        EXPECT_FALSE(std::filesystem::exists(dir.path() / dropped)) << dropped;
    }
}

TEST_F(DownloadManagerTest, ReportsQueuedAtCancelNeverReachTheNextBatch) {
    serveTrickle();
    const std::string fresh = "NEW CONTENT";
    server.reply("GET", "/fresh", 200, fresh, "application/octet-stream");
    DownloadManager manager;
    BatchRecorder recorder(manager);
    manager.enqueue({task("/trickle", "shared")});
    manager.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.progressRecords.empty(); }, kWaitMs));
    // A plain sleep and not qWait, which would process events: the workers' reports have to stay
    // queued for this thread until after the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // reports pile up unread

    // From here to the next start() no events are processed, so the old reports are still waiting
    // when the new batch begins. One piece of the trickle is 1000 bytes, far above the 11 bytes
    // allowed below.
    manager.cancel();
    const std::size_t recordsAtCancel = recorder.progressRecords.size();
    manager.enqueue({task("/fresh", "shared", static_cast<int64_t>(fresh.size()))});
    manager.start();
    ASSERT_TRUE(recorder.waitForCompletions(1));
    EXPECT_EQ(recorder.completions, std::vector<bool>{true});
    for (std::size_t i = recordsAtCancel; i < recorder.progressRecords.size(); ++i) {
        EXPECT_LE(recorder.progressRecords[i].downloadedBytes, static_cast<int64_t>(fresh.size()));
        EXPECT_LE(recorder.progressRecords[i].currentFileBytes, static_cast<int64_t>(fresh.size()));
    }
    EXPECT_EQ(test::readFile(dir.path() / "shared"), fresh);
}

TEST_F(DownloadManagerTest, AReceiverThatCancelsEndsTheBatchForGood) {
    server.reply("GET", "/ok", 200, "fine", "application/octet-stream");
    serveStalledFile("/stall");
    struct Case {
        std::string name;
        std::vector<std::string> paths;
        std::function<bool(const DownloadProgress&)> cancelOn;
    };
    // The cancel arrives at three moments: when the only file is done, when one file is done while
    // another is stalled, and in the middle of a transfer. Each time the manager is still sending
    // its own signal when it is cancelled.
    const std::vector<Case> cases = {
        {"the last worker's report",
         {"/ok"},
         [](const DownloadProgress& p) {
             return p.completedFiles == p.totalFiles;
         }},
        {"one of two workers finishing",
         {"/stall", "/ok"},
         [](const DownloadProgress& p) {
             return p.completedFiles == 1;
         }},
        {"a transfer's report",
         {"/stall"},
         [](const DownloadProgress& p) {
             return p.downloadedBytes > 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        DownloadManager manager;
        // Connected before the cancelling receiver below. Qt calls receivers in the order of
        // connection, so the record that triggers the cancel is already counted when
        // recordsAtCancel is taken.
        BatchRecorder recorder(manager);
        std::size_t recordsAtCancel = 0;
        QObject context;
        QObject::connect(&manager, &DownloadManager::progressUpdated, &context,
                         [&](const DownloadProgress& progress) {
                             // Zero also stands for "not cancelled yet", so the cancel happens
                             // once.
                             if (recordsAtCancel == 0 && c.cancelOn(progress)) {
                                 recordsAtCancel = recorder.progressRecords.size();
                                 manager.cancel();
                             }
                         });
        std::vector<DownloadTask> tasks;
        for (const std::string& path : c.paths) {
            tasks.push_back(task(path, c.name + path));
        }
        manager.enqueue(std::move(tasks));
        manager.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return recordsAtCancel > 0; }, kWaitMs));
        QTest::qWait(300);
        // A cancelled batch sends no completion, not even when its last file had just finished.
        EXPECT_TRUE(recorder.completions.empty());
        EXPECT_EQ(recorder.progressRecords.size(), recordsAtCancel);
        EXPECT_FALSE(log.mentions("Download manager finished"));
    }
}

// The worker hashes each piece as it writes it; its last progress report comes after the last
// byte has been written and hashed, so an abort there lands between the check and the verdict.
TEST_F(DownloadManagerTest, WorkerAbortedAfterItsLastByteLeavesTheFileAndReportsNothing) {
    const std::string body(300'000, 'w');
    server.reply("GET", "/whole", 200, body, "application/octet-stream");
    const auto total = static_cast<int64_t>(body.size());
    // With the right digest an unaborted run would report success; with the wrong one it would log
    // a mismatch and delete the file. After the abort both must end the same way, in silence and
    // with the file kept.
    for (const std::string& sha256 :
         {core::FileVerifier::sha256Data(body), core::FileVerifier::sha256Data("other")}) {
        SCOPED_TRACE(sha256);
        const auto dest = dir.path() / "whole";
        network::DownloadWorker worker({server.url("/whole"), dest.string(), sha256, total, {}});
        QSignalSpy finished(&worker, &network::DownloadWorker::finished);
        bool aborted = false;
        // The direct connection runs the lambda inside the worker's own signal, so abort() takes
        // effect in the middle of run() and not after it.
        QObject::connect(
            &worker, &network::DownloadWorker::progress, &worker,
            [&](int64_t downloaded, int64_t) {
                if (downloaded == total && !aborted) {
                    aborted = true;
                    worker.abort();
                }
            },
            Qt::DirectConnection);
        worker.run();
        EXPECT_TRUE(aborted);
        EXPECT_EQ(finished.size(), 0);
        EXPECT_EQ(test::readFile(dest), body);
        EXPECT_FALSE(log.mentions("SHA-256 mismatch"));
    }
}

// The digest is taken of the bytes that reach the file: decoded, and without the body of a
// redirect answer.
TEST_F(DownloadManagerTest, WorkerChecksTheBytesItWrote) {
    std::string text;
    for (int line = 0; text.size() < 200'000; ++line) {
        text += "line " + std::to_string(line) + " of a configuration file\n";
    }
    server.reply("GET", "/text", 200, text, "text/plain");
    // The redirect carries a body of its own. If those bytes were written or hashed, the digest of
    // the target's text would not match.
    server.on("GET", "/hop", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/text");
        response.set_content("moved to /text", "text/plain");
    });
    const std::string digest = core::FileVerifier::sha256Data(text);
    const std::string wrong = core::FileVerifier::sha256Data("other");
    const struct {
        const char* name;
        std::string path;
        std::string sha256;
        bool success;
    } cases[] = {
        {"text answer", "/text", digest, true},
        {"redirect with a body", "/hop", digest, true},
        {"text answer, other digest", "/text", wrong, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const auto dest = dir.path() / "checked" / c.name;
        network::DownloadWorker worker({server.url(c.path), dest.string(), c.sha256, 0, {}});
        QSignalSpy finished(&worker, &network::DownloadWorker::finished);
        worker.run();
        ASSERT_EQ(finished.size(), 1);
        EXPECT_EQ(finished[0][0].toBool(), c.success);
        if (c.success) {
            EXPECT_EQ(test::readFile(dest), text);
        } else {
            EXPECT_FALSE(std::filesystem::exists(dest));
            // The logged actual digest must be that of the text, which shows that the failure
            // comes from the expected value and not from hashing other bytes.
            EXPECT_TRUE(log.has(spdlog::level::err, "SHA-256 mismatch for " + dest.string() +
                                                        ": expected=" + wrong +
                                                        ", actual=" + digest));
        }
    }
    // A file is fetched as it is stored: the server is not invited to compress it.
    EXPECT_FALSE(server.requestsTo("/text").front().hasHeader("Accept-Encoding"));
}

// A report still queued from a cancelled worker names that worker, whose memory the next batch's
// worker may well occupy; several workers over several rounds give that reuse its chance.
TEST_F(DownloadManagerTest, AReportOfACancelledWorkerIsNotCountedForItsSuccessor) {
    serveTrickle();
    const std::string fresh = "NEW CONTENT";
    server.reply("GET", "/fresh", 200, fresh, "application/octet-stream");
    constexpr int kWorkers = 4;
    const auto freshSize = static_cast<int64_t>(fresh.size());
    DownloadManager manager;
    BatchRecorder recorder(manager);
    // One manager serves all rounds, so each round's workers are created right after those of a
    // cancelled batch.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::vector<DownloadTask> stale;
        for (int i = 0; i < kWorkers; ++i) {
            stale.push_back(task("/trickle", "stale" + std::to_string(i)));
        }
        const std::size_t recordsBefore = recorder.progressRecords.size();
        manager.enqueue(std::move(stale));
        manager.start();
        // At least five new records must come in, so the transfers are well under way before this
        // thread stops reading.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return recorder.progressRecords.size() > recordsBefore + kWorkers; }, kWaitMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // reports pile up unread

        manager.cancel();
        const std::size_t recordsAtCancel = recorder.progressRecords.size();
        std::vector<DownloadTask> successors;
        for (int i = 0; i < kWorkers; ++i) {
            successors.push_back(task("/fresh", "fresh" + std::to_string(i), freshSize));
        }
        manager.enqueue(std::move(successors));
        manager.start();
        // The cancelled batches add no completion, so round 0 waits for 1 and round 7 for 8.
        ASSERT_TRUE(recorder.waitForCompletions(static_cast<std::size_t>(round) + 1));
        for (std::size_t i = recordsAtCancel; i < recorder.progressRecords.size(); ++i) {
            // A fresh file has 11 bytes and four of them 44, so a single 1000-byte piece counted
            // for the wrong worker breaks these bounds.
            EXPECT_LE(recorder.progressRecords[i].currentFileBytes, freshSize);
            EXPECT_LE(recorder.progressRecords[i].downloadedBytes, kWorkers * freshSize);
        }
        // The exact total also catches a report that was lost or a finish counted twice, which the
        // upper bounds alone would let pass.
        EXPECT_EQ(recorder.progressRecords.back().downloadedBytes, kWorkers * freshSize);
        EXPECT_EQ(recorder.progressRecords.back().completedFiles, kWorkers);
    }
    EXPECT_EQ(recorder.completions, std::vector<bool>(8, true));
}

TEST_F(DownloadManagerTest, DestroyingTheManagerDuringAStalledTransferReturnsPromptly) {
    serveStalledFile("/stall");
    // On the heap, so that the test chooses the moment of destruction and can time it.
    auto manager = std::make_unique<DownloadManager>();
    BatchRecorder recorder(*manager);
    manager->enqueue({task("/stall", "stalled")});
    manager->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.progressRecords.empty(); }, kWaitMs));

    QElapsedTimer timer;
    timer.start();
    manager.reset();
    // Without ending the transfer the destructor would sit out the whole 5-second wait.
    EXPECT_LT(timer.elapsed(), 4000);
    // The recorder outlives the manager, so a completion sent during or after the destruction
    // would still be recorded.
    QTest::qWait(200);
    EXPECT_TRUE(recorder.completions.empty());
}

TEST_F(DownloadManagerTest, DestroyingTheManagerRightAfterABatchEndsIsClean) {
    server.reply("GET", "/ok", 200, "fine", "application/octet-stream");
    // Repeated, since whether the last thread still waits for its queued quit is up to timing.
    for (int round = 0; round < 5; ++round) {
        auto manager = std::make_unique<DownloadManager>();
        BatchRecorder recorder(*manager);
        manager->enqueue({task("/ok", "a"), task("/ok", "b")});
        manager->start();
        ASSERT_TRUE(recorder.waitForCompletions(1));
        // Destroys the manager without processing events after the wait. Trouble with a thread
        // that is still ending would be logged by Qt and fail the check in TearDown.
        manager.reset();
        EXPECT_EQ(recorder.completions, std::vector<bool>{true});
    }
}

TEST_F(DownloadManagerTest, ProgressTypeIsKnownUnderItsQualifiedName) {
    // Reads the type of the signal's first parameter from the meta-object, where its name must
    // include both namespaces. Moving or renaming the type changes this string.
    const QMetaMethod signal = QMetaMethod::fromSignal(&DownloadManager::progressUpdated);
    EXPECT_STREQ(signal.parameterMetaType(0).name(), "qel::network::DownloadProgress");
}

} // namespace
