/*
 * Tests the bridge end to end over real loopback sockets: FakeService stands at the service end,
 * and Client, DeafClient or FloodingClient at the WebSocket end. The bridge, the service and the
 * clients other than FloodingClient share the test thread, so their data moves while WaitFor or a
 * test's own loop runs the Qt event loop. A test builds the service first, because the bridge
 * needs its port, and then the clients, which need the bridge's port. Waits are on observed state,
 * such as texts received or links accepted; fixed delays serve to show that nothing more happens.
 */
#include "wsserver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "common/protocol.h"

namespace {

// The bridge writes every service message to the debug output; the tests that
// read it install their own handler.
void DropDebugLines(QtMsgType type, const QMessageLogContext&, const QString& text) {
    // Warnings still reach stderr, so a refused client or a dropped message shows up in the test
    // log.
    if (type != QtDebugMsg) fprintf(stderr, "%s\n", qPrintable(text));
}

// Creates the one QCoreApplication of the process on first use and leaves it undeleted, so it
// outlives the tests that share it. argc and argv are static because QCoreApplication keeps
// referring to them.
QCoreApplication& App() {
    static const QtMessageHandler quiet = qInstallMessageHandler(DropDebugLines);
    (void)quiet;
    static int argc = 1;
    static char name[] = "nqbridge_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs the event loop in slices of about 10 ms until cond holds, or returns false after ms. cond
// is tested first, so a condition that already holds returns without handling an event. With a
// condition that is never true it serves as a delay during which sockets and timers still work.
bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Plays the core service: accepts TCP links on 127.0.0.1 and greets each one.
class FakeService : public QObject {
public:
    explicit FakeService(QByteArray greeting = "{\"SERVER_MSG\":1}") : m_greeting(std::move(greeting)) {
        // Port 0 lets the system choose a free port, which port() reports; several services can
        // then run side by side.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting links, so the loop takes them
            // until none is left.
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                links.append(s);
                received.append(QByteArray());
                // links and received grow together and lose no entries, so i stays the number of
                // this link for the life of the service, even after it closes.
                const int i = links.size() - 1;
                if (reading) {
                    connect(s, &QTcpSocket::readyRead, this, [this, s, i] { received[i] += s->readAll(); });
                } else {
                    // Takes almost nothing: the bridge's writes back up.
                    s->setReadBufferSize(1024);
                    // Once Qt's buffer is full, data collects in the kernel's receive buffer; a
                    // small one makes TCP hold the sender back early.
                    s->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
                }
                connect(s, &QTcpSocket::disconnected, this, [this] { ++closedLinks; });
                if (!m_greeting.isEmpty()) s->write(m_greeting + QByteArray(1, '\0'));
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    void stop() { m_server.close(); }
    // Keeps link i's queue topped up with NUL-ended messages for as long as it lives.
    void flood(int i, int messageBytes) {
        // The QPointer turns null when the socket is deleted, which ends the refilling lambda's
        // loop instead of leaving it a dangling pointer.
        QPointer<QTcpSocket> s = links[i];
        const QByteArray msg = QByteArray(messageBytes, 'f') + QByteArray(1, '\0');
        auto top = [s, msg] {
            while (s && s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < (1 << 20)) s->write(msg);
        };
        // Each bytesWritten signal refills the queue to about 1 MiB. The direct call below starts
        // the cycle, since no signal comes before a first write. With 8 KiB messages, 8193 bytes
        // with the NUL, 128 of them fill an empty queue past 1048576 bytes.
        connect(s, &QTcpSocket::bytesWritten, this, top);
        top();
    }

    // Read as each link is accepted, so a test must clear it before the first client connects.
    bool reading = true;

    // In order of acceptance, which need not be the order in which a test created its clients.
    QList<QPointer<QTcpSocket>> links;
    QList<QByteArray> received;
    int closedLinks = 0;

private:
    QTcpServer m_server;
    QByteArray m_greeting;
};

// An ordinary WebSocket client that records what it receives. The handlers capture this, so the
// object has to stay where it was built.
struct Client {
    explicit Client(quint16 port, const QString& origin = QString()) : ws(origin) {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [this](const QString& t) { texts << t; });
        QObject::connect(&ws, &QWebSocket::binaryMessageReceived, [this](const QByteArray& b) { binaries << b; });
        QObject::connect(&ws, &QWebSocket::disconnected, [this] { gone = true; });
        ws.open(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
    }
    // Waiting for gone as well lets a refused client return false as soon as its disconnect
    // arrives, not after the full time-out.
    bool Open() { return WaitFor([this] { return ws.state() == QAbstractSocket::ConnectedState || gone; }) && !gone; }

    QWebSocket ws;
    QStringList texts;
    QList<QByteArray> binaries;
    bool gone = false;
};

// A WebSocket client that never reads what it is sent: its kernel buffer is small
// and Qt takes almost nothing, so whatever the bridge sends it piles up there.
struct DeafClient {
    explicit DeafClient(quint16 port) {
        tcp.setReadBufferSize(1);
        tcp.connectToHost(QHostAddress::LocalHost, port);
        // This blocks the thread the bridge runs on, yet it succeeds: the kernel completes a
        // connect to a listening port before the bridge accepts it.
        if (!tcp.waitForConnected(3000)) return;
        tcp.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        // The upgrade request is written by hand because a QWebSocket would read its socket. The
        // answer stays unread, and the bridge handles the request once the event loop runs.
        tcp.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    }
    // One masked binary frame (the mask is zero, so the payload goes as it is).
    void sendBinary(const QByteArray& payload) {
        QByteArray frame("\x82", 1);
        frame += char(0x80 | 126);  // payloads up to 65535 bytes
        // The length follows as two bytes, high byte first: the 61440 bytes sent by the echo case
        // become 0xF0 0x00.
        frame += char((payload.size() >> 8) & 0xFF);
        frame += char(payload.size() & 0xFF);
        frame += QByteArray(4, '\0');
        tcp.write(frame + payload);
    }
    QTcpSocket tcp;
};

// A WebSocket client that sends text frames as fast as the bridge takes them,
// from a thread of its own as a client process would, until the bridge closes it.
class FloodingClient {
public:
    explicit FloodingClient(quint16 port) : m_thread([this, port] { Run(port); }) {}
    // The stop flag has to be set before the join, or Run would go on sending for as long as the
    // bridge keeps the link. Destroying a thread that was not joined would end the process.
    ~FloodingClient() {
        m_stop = true;
        m_thread.join();
    }
    std::atomic<bool> closed{false};

private:
    void Run(quint16 port) {
        // The socket is created and used on this thread and driven by blocking waits, as no event
        // loop runs here.
        QTcpSocket tcp;
        tcp.connectToHost(QHostAddress::LocalHost, port);
        if (tcp.waitForConnected(3000)) {
            tcp.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
            QByteArray answer;  // frames only after the upgrade, as a browser does
            while (!answer.contains("\r\n\r\n") && tcp.waitForReadyRead(3000)) answer += tcp.readAll();
            const int size = 32 * 1024;
            QByteArray frame("\x81", 1);
            frame += char(0x80 | 126);
            // 32768 is 0x8000, so the two length bytes are 0x80 and 0x00.
            frame += char(size >> 8);
            frame += char(size & 0xFF);
            frame += QByteArray(4, '\0') + QByteArray(size, 's');  // a zero mask
            while (!m_stop && tcp.state() == QAbstractSocket::ConnectedState) {
                // The 1 MiB limit keeps data ready for whenever the bridge reads, without letting
                // this client's own queue grow while it is held back.
                if (tcp.bytesToWrite() < (1 << 20)) tcp.write(frame);
                tcp.waitForBytesWritten(20);
                // Incoming data, such as the service's greeting, is read and thrown away, so that
                // the bridge never sees this client as one that stopped reading.
                if (tcp.bytesAvailable() > 0) tcp.readAll();
            }
        }
        // Reached on every way out, a failed connect included, so a test also has to check that
        // data really flowed.
        closed = true;
    }
    // Declared before m_thread and therefore initialised before the thread that reads it starts;
    // m_thread has to stay the last member.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class NqBridgeTest : public ::testing::Test {
protected:
    // Sockets and timers need the application object, so it is made before a test body runs.
    void SetUp() override { App(); }
    // Builds a bridge on a free port, to be read back with serverPort(). An empty origins list
    // leaves the default in place, and tweak runs last, so it can override what was set before it.
    // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<WSServer> Bridge(const QVector<quint16>& ports, int retryMs = 2400, QStringList origins = {},
                                     const std::function<void(BridgeOptions&)>& tweak = {}) {
        BridgeOptions o;
        o.port = 0;
        o.servicePorts = ports;
        o.retryMs = retryMs;
        if (!origins.isEmpty()) o.allowedOrigins = origins;
        if (tweak) tweak(o);
        auto b = std::make_unique<WSServer>(o);
        EXPECT_TRUE(b->getState());
        return b;
    }
};

}  // namespace

TEST_F(NqBridgeTest, ListensOnLoopbackOnlyWithDefaultRetry) {
    FakeService svc;
    auto bridge = Bridge({svc.port()});
    EXPECT_EQ(bridge->serverAddress(), QHostAddress(QHostAddress::LocalHost));
    // The defaults are read from a fresh BridgeOptions, since Bridge() replaces the port, the
    // service ports and the retry time.
    EXPECT_EQ(BridgeOptions().port, 18371);
    EXPECT_EQ(BridgeOptions().retryMs, 2400);
    EXPECT_EQ(BridgeOptions().servicePorts, (QVector<quint16>{9647, 6143, 25938}));
}

TEST_F(NqBridgeTest, RelaysTextBothWaysOneFramePerMessage) {
    FakeService svc;
    auto bridge = Bridge({svc.port()});
    Client c(bridge->serverPort());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(WaitFor([&] { return c.texts.size() == 1; }));
    EXPECT_EQ(c.texts[0], "{\"SERVER_MSG\":1}");  // the greeting, without its NUL

    // The client supplies the protocol's terminator; the bridge adds nothing.
    const QByteArray reg = QByteArray("{\"CLIENT_MSG\":2,\"CLIENT_TYPE\":3}") + QByteArray(1, '\0');
    // The explicit size carries the closing NUL into the QString; without it the conversion would
    // stop before the NUL.
    c.ws.sendTextMessage(QString::fromLatin1(reg.constData(), reg.size()));
    ASSERT_TRUE(WaitFor([&] { return svc.received[0].size() == reg.size(); }));
    EXPECT_EQ(svc.received[0], reg);

    // Several messages and a split one in two reads.
    svc.links[0]->write(QByteArray("{\"a\":1}\0{\"b\":2}\0{\"c\":", 21));
    svc.links[0]->flush();
    // The 21 bytes hold two messages of 7 bytes, each with its NUL, and the 5 bytes that begin a
    // third. The two arrive after the greeting, which makes three texts; the 5 bytes wait in the
    // splitter until the next write brings the rest.
    ASSERT_TRUE(WaitFor([&] { return c.texts.size() == 3; }));
    svc.links[0]->write(QByteArray("3}\0", 3));
    ASSERT_TRUE(WaitFor([&] { return c.texts.size() == 4; }));
    EXPECT_EQ(c.texts.mid(1), (QStringList{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));
}

TEST_F(NqBridgeTest, BinaryFramesAreEchoedNotRelayed) {
    FakeService svc;
    auto bridge = Bridge({svc.port()});
    Client c(bridge->serverPort());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(WaitFor([&] { return svc.links.size() == 1; }));
    c.ws.sendBinaryMessage(QByteArray("\x01\x02\x00z", 4));
    ASSERT_TRUE(WaitFor([&] { return c.binaries.size() == 1; }));
    EXPECT_EQ(c.binaries[0], QByteArray("\x01\x02\x00z", 4));
    // The text acts as a marker: the link keeps the order of what is written to it, so a relayed
    // binary frame would stand in front of the x.
    c.ws.sendTextMessage("x");
    ASSERT_TRUE(WaitFor([&] { return svc.received[0] == "x"; }));  // only the text arrived
}

TEST_F(NqBridgeTest, DroppedLinkMovesToNextPortOnTimer) {
    FakeService a, b;
    quint16 dead;
    {
        // The listener closes at the end of this scope, which leaves a port number where a connect
        // is refused.
        FakeService tmp;
        dead = tmp.port();
    }
    auto bridge = Bridge({dead, a.port(), b.port()}, 100);
    Client c(bridge->serverPort());
    ASSERT_TRUE(c.Open());
    // The first port refuses; the next tick tries the second.
    ASSERT_TRUE(WaitFor([&] { return a.links.size() == 1; }));
    EXPECT_EQ(b.links.size(), 0);
    ASSERT_TRUE(WaitFor([&] { return c.texts.size() == 1; }));
    // The drop itself starts no new connect. The next tick of the 100 ms timer finds the link
    // unconnected and moves from index 1 to index 2, which is b.
    a.links[0]->disconnectFromHost();
    ASSERT_TRUE(WaitFor([&] { return b.links.size() == 1; }));
    EXPECT_EQ(a.links.size(), 1);
    c.ws.sendTextMessage("after");
    ASSERT_TRUE(WaitFor([&] { return b.received[0] == "after"; }));
}

TEST_F(NqBridgeTest, ClosingTheWebSocketClosesItsLink) {
    FakeService svc;
    auto bridge = Bridge({svc.port()}, 50);
    Client c(bridge->serverPort());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(WaitFor([&] { return svc.links.size() == 1; }));
    c.ws.close();
    ASSERT_TRUE(WaitFor([&] { return svc.closedLinks == 1; }));
    // No retry timer survives the client.
    WaitFor([] { return false; }, 300);
    // The 300 ms wait covers six retry intervals of 50 ms, time enough for a surviving timer to
    // open a second link.
    EXPECT_EQ(svc.links.size(), 1);
}

TEST_F(NqBridgeTest, TwoClientsGetTwoIndependentLinks) {
    FakeService svc;
    auto bridge = Bridge({svc.port()});
    Client c1(bridge->serverPort()), c2(bridge->serverPort());
    ASSERT_TRUE(c1.Open());
    ASSERT_TRUE(c2.Open());
    ASSERT_TRUE(WaitFor([&] { return svc.links.size() == 2 && c1.texts.size() == 1 && c2.texts.size() == 1; }));
    c1.ws.sendTextMessage("one");
    c2.ws.sendTextMessage("two");
    ASSERT_TRUE(WaitFor([&] { return svc.received[0].size() + svc.received[1].size() == 6; }));
    EXPECT_TRUE((svc.received[0] == "one" && svc.received[1] == "two") ||
                (svc.received[0] == "two" && svc.received[1] == "one"));
    // The two links may be accepted in either order, so the text that arrived tells which one
    // belongs to c1.
    const int toFirst = svc.received[0] == "one" ? 0 : 1;
    svc.links[toFirst]->write(QByteArray("only-c1\0", 8));
    ASSERT_TRUE(WaitFor([&] { return c1.texts.size() == 2; }));
    WaitFor([] { return false; }, 100);
    // The 100 ms wait gives a message sent to the wrong client time to show up; c2 still has just
    // its greeting.
    EXPECT_EQ(c2.texts.size(), 1);
    c1.ws.close();
    ASSERT_TRUE(WaitFor([&] { return svc.closedLinks == 1; }));
    c2.ws.sendTextMessage("still");
    // received gathers everything a link has sent, so the new text follows the earlier one.
    ASSERT_TRUE(WaitFor([&] { return svc.received[1 - toFirst] == "twostill"; }));
}

TEST_F(NqBridgeTest, BrowserOriginsAreChecked) {
    struct Case {
        QString origin;
        QStringList setting;  // empty: the default
        bool accepted;
    };
    // An empty origin passes, as OriginAllowed accepts it before looking at the list. Hosts are
    // compared whole, so localhost.evil.example does not match localhost. "null" passes when it is
    // listed. A given list replaces the default, so localhost:8080 is refused once the list holds
    // just app.local:8000, and port 8001 fails against that entry.
    const QList<Case> cases = {
        {"", {}, true},
        {"http://localhost:8080", {}, true},
        {"https://127.0.0.1", {}, true},
        {"http://evil.example", {}, false},
        {"http://localhost.evil.example", {}, false},
        {"null", {}, false},
        {"null", {"null"}, true},
        {"http://app.local:8000", {"http://app.local:8000"}, true},
        {"http://app.local:8001", {"http://app.local:8000"}, false},
        {"http://localhost:8080", {"http://app.local:8000"}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.origin.toStdString());
        FakeService svc;
        auto bridge = Bridge({svc.port()}, 2400, k.setting);
        Client c(bridge->serverPort(), k.origin);
        EXPECT_EQ(c.Open(), k.accepted);
        if (k.accepted) {
            EXPECT_TRUE(WaitFor([&] { return svc.links.size() == 1; }));
        } else {
            // A link is created after the origin check has passed, so a refused client must leave
            // the service without a connection.
            WaitFor([] { return false; }, 100);
            EXPECT_EQ(svc.links.size(), 0);
        }
    }
}

TEST_F(NqBridgeTest, ClientMessagesOverTheServiceBoundCloseTheClientWith1009) {
    struct Case {
        int bytes;
        bool binary;
        bool relayed;
    };
    const int bound = static_cast<int>(NQS_MAX_MESSAGE_BYTES);
    // The bound itself is still allowed: a text of exactly that size is relayed, while one byte
    // more closes the client, whether the frame is text or binary.
    for (const Case& k : {Case{bound, false, true}, Case{bound + 1, false, false}, Case{bound + 1, true, false}}) {
        SCOPED_TRACE(k.bytes);
        FakeService svc;
        auto bridge = Bridge({svc.port()});
        Client c(bridge->serverPort());
        ASSERT_TRUE(c.Open());
        ASSERT_TRUE(WaitFor([&] { return svc.links.size() == 1 && c.texts.size() == 1; }));
        if (k.binary) {
            c.ws.sendBinaryMessage(QByteArray(k.bytes, 'b'));
        } else {
            // An ASCII character takes one byte both in the WebSocket frame and on the link, so
            // the character count is also the byte count.
            c.ws.sendTextMessage(QString(k.bytes, 'm'));
        }
        if (k.relayed) {
            ASSERT_TRUE(WaitFor([&] { return svc.received[0].size() == k.bytes; }));
            EXPECT_FALSE(c.gone);
        } else {
            ASSERT_TRUE(WaitFor([&] { return c.gone; }));
            EXPECT_EQ(c.ws.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
            // The limit covers the whole message, so not even its first part may reach the service
            // or come back as an echo.
            EXPECT_TRUE(svc.received[0].isEmpty());
            EXPECT_TRUE(c.binaries.isEmpty());
        }
    }
}

TEST_F(NqBridgeTest, UnfinishedServiceMessageOverTheBoundIsDroppedUpToItsNul) {
    FakeService svc;
    auto bridge = Bridge({svc.port()});
    Client c(bridge->serverPort());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(WaitFor([&] { return svc.links.size() == 1 && c.texts.size() == 1; }));
    const int bound = static_cast<int>(NQS_MAX_MESSAGE_BYTES);
    // The largest message passes; one byte more is dropped, and the stream goes on after its NUL.
    svc.links[0]->write(QByteArray(bound, 'y') + QByteArray(1, '\0'));
    // Four halves make about twice the bound with no NUL among them, so the splitter starts
    // dropping while the message is still unfinished.
    for (int i = 0; i < 4; ++i) svc.links[0]->write(QByteArray(bound / 2, 'x'));  // in several reads
    // The first NUL ends the oversized message and the dropping with it; the 8 bytes after it form
    // a message of their own, which must arrive.
    svc.links[0]->write(QByteArray("x\0{\"ok\":1}\0", 11));
    ASSERT_TRUE(WaitFor([&] { return c.texts.size() == 3; }));
    EXPECT_EQ(c.texts[1], QString(bound, 'y'));
    EXPECT_EQ(c.texts[2], "{\"ok\":1}");
}

namespace {
// A Qt message handler is a plain function with no object behind it, so the lines it collects need
// a global.
QStringList g_debugLines;
void KeepDebugLine(QtMsgType, const QMessageLogContext&, const QString& text) { g_debugLines << text; }
}  // namespace

TEST_F(NqBridgeTest, DebugOutputWritesEachServiceMessage) {
    FakeService svc;
    auto bridge = Bridge({svc.port()});
    Client c(bridge->serverPort());
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(WaitFor([&] { return c.texts.size() == 1; }));
    // The greeting has already been delivered and logged, so from here on just the two messages
    // below are recorded.
    g_debugLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(KeepDebugLine);
    svc.links[0]->write(QByteArray("{\"a\":1}\0{\"b\":2}\0", 16));
    const bool both = WaitFor([&] { return c.texts.size() == 3; });
    // The old handler goes back before the ASSERT, because a failing ASSERT leaves the test at
    // once and KeepDebugLine would stay installed for later tests.
    qInstallMessageHandler(previous);
    ASSERT_TRUE(both);
    EXPECT_EQ(g_debugLines, (QStringList{"rcv:: {\"a\":1}", "rcv:: {\"b\":2}"}));
}

TEST_F(NqBridgeTest, ClientsOverTheBoundAreRefusedUntilOneLeaves) {
    FakeService svc;
    // A limit of two lets the third connection meet the refusal in onTcpConnection, before any
    // WebSocket handshake.
    auto bridge = Bridge({svc.port()}, 2400, {}, [](BridgeOptions& o) { o.maxClients = 2; });
    Client a(bridge->serverPort()), b(bridge->serverPort());
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(b.Open());
    {
        Client refused(bridge->serverPort());
        EXPECT_FALSE(refused.Open());
    }
    EXPECT_EQ(bridge->clientCount(), 2);
    EXPECT_EQ(svc.links.size(), 2);
    a.ws.close();
    // The count falls as soon as a's WebSocket disconnects, and then a new client can take the
    // place.
    ASSERT_TRUE(WaitFor([&] { return bridge->clientCount() == 1; }));
    Client c(bridge->serverPort());
    EXPECT_TRUE(c.Open());
}

TEST_F(NqBridgeTest, ServiceThatStopsReadingHoldsTheClientBackThenClosesIt) {
    FakeService svc;
    svc.reading = false;
    auto bridge = Bridge({svc.port()});
    FloodingClient c(bridge->serverPort());
    ASSERT_TRUE(WaitFor([&] { return svc.links.size() == 1 && bridge->clientCount() == 1; }));
    // The QPointer shows when the bridge deletes the link, and it keeps the sampling below from
    // touching a deleted object.
    QPointer<etSocket> link = bridge->linkOf(0);
    qint64 most = 0;
    QElapsedTimer t;
    t.start();
    // A loop of its own in place of WaitFor, because the link's queue has to be sampled on each
    // pass to find its peak.
    while (!c.closed && t.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (link) most = std::max(most, link->bytesToWrite());
    }
    const BridgeOptions o;
    EXPECT_GT(most, 0);
    // The bridge checks the queue after adding to it, so the queue can pass maxPendingBytes by
    // data already read. The allowance is two read-aheads of twice the largest message each.
    EXPECT_LE(most, o.maxPendingBytes + 2 * 2 * qint64(NQS_MAX_MESSAGE_BYTES));
    // Held over the bound for the send time-out, the client is closed and its link
    // dropped with what waited on it.
    EXPECT_TRUE(c.closed);
    // The client's thread can notice the close before the bridge has deleted the link, so the
    // event loop gets time to finish that.
    EXPECT_TRUE(WaitFor([&] { return !link && bridge->clientCount() == 0; }));
}

TEST_F(NqBridgeTest, ClientThatStopsReadingIsHeldToTheBoundThenClosed) {
    // Fed by the service, or by the echo of its own binary frames.
    for (const bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "echo" : "service");
        FakeService svc;
        auto bridge = Bridge({svc.port()});
        DeafClient deaf(bridge->serverPort());
        Client other(bridge->serverPort());
        ASSERT_TRUE(other.Open());
        ASSERT_TRUE(WaitFor([&] { return bridge->clientCount() == 2 && svc.links.size() == 2; }));
        // The handshakes may finish in either order, so the deaf client is recognised by its port
        // number, seen from both ends of the same connection.
        const int deafIdx = bridge->clientAt(0)->peerPort() == deaf.tcp.localPort() ? 0 : 1;
        QPointer<QWebSocket> deafWs = bridge->clientAt(deafIdx);
        QPointer<etSocket> link = bridge->linkOf(deafIdx);
        ASSERT_TRUE(link);
        // The same matching between bridge and service: the local port of the bridge's link is the
        // peer port of the service's socket.
        const int deafLink = svc.links[0]->peerPort() == link->localPort() ? 0 : 1;
        if (!echo) svc.flood(deafLink, 8 * 1024);
        qint64 most = 0;
        QElapsedTimer t;
        t.start();
        while (bridge->clientCount() == 2 && t.elapsed() < 60000) {
            // The frames are queued while less than 1 MiB waits, so the client keeps asking for
            // echoes that it never reads.
            if (echo && deaf.tcp.bytesToWrite() < (1 << 20)) deaf.sendBinary(QByteArray(60 * 1024, 'e'));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            // Here the queue towards the client is measured, where the test before this one
            // measured the queue towards the service.
            if (deafWs) most = std::max(most, deafWs->bytesToWrite());
        }
        const BridgeOptions o;
        EXPECT_LE(most, o.maxPendingBytes + 2 * 2 * qint64(NQS_MAX_MESSAGE_BYTES));
        // Exactly one link may close, the deaf client's own; the 10 seconds leave time for the
        // teardown after the loop ends.
        ASSERT_TRUE(WaitFor([&] { return svc.closedLinks == 1 && bridge->clientCount() == 1; }, 10000));
        // The other client is still served.
        other.ws.sendTextMessage("still");
        // With two links, 1 - deafLink is the number of the other client's link.
        EXPECT_TRUE(WaitFor([&] { return svc.received[1 - deafLink].endsWith("still"); }));
    }
}
