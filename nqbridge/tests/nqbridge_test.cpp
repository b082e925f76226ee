#include "wsserver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <functional>
#include <memory>

namespace {

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "nqbridge_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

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
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                links.append(s);
                received.append(QByteArray());
                const int i = links.size() - 1;
                connect(s, &QTcpSocket::readyRead, this, [this, s, i] { received[i] += s->readAll(); });
                connect(s, &QTcpSocket::disconnected, this, [this] { ++closedLinks; });
                if (!m_greeting.isEmpty()) s->write(m_greeting + QByteArray(1, '\0'));
            }
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    void stop() { m_server.close(); }

    QList<QPointer<QTcpSocket>> links;
    QList<QByteArray> received;
    int closedLinks = 0;

private:
    QTcpServer m_server;
    QByteArray m_greeting;
};

struct Client {
    explicit Client(quint16 port, const QString& origin = QString()) : ws(origin) {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [this](const QString& t) { texts << t; });
        QObject::connect(&ws, &QWebSocket::binaryMessageReceived, [this](const QByteArray& b) { binaries << b; });
        QObject::connect(&ws, &QWebSocket::disconnected, [this] { gone = true; });
        ws.open(QUrl(QString("ws://127.0.0.1:%1").arg(port)));
    }
    bool Open() { return WaitFor([this] { return ws.state() == QAbstractSocket::ConnectedState || gone; }) && !gone; }

    QWebSocket ws;
    QStringList texts;
    QList<QByteArray> binaries;
    bool gone = false;
};

class NqBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { App(); }
    std::unique_ptr<WSServer> Bridge(const QVector<quint16>& ports, int retryMs = 2400, QStringList origins = {}) {
        BridgeOptions o;
        o.port = 0;
        o.servicePorts = ports;
        o.retryMs = retryMs;
        if (!origins.isEmpty()) o.allowedOrigins = origins;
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
    c.ws.sendTextMessage(QString::fromLatin1(reg.constData(), reg.size()));
    ASSERT_TRUE(WaitFor([&] { return svc.received[0].size() == reg.size(); }));
    EXPECT_EQ(svc.received[0], reg);

    // Several messages and a split one in two reads.
    svc.links[0]->write(QByteArray("{\"a\":1}\0{\"b\":2}\0{\"c\":", 21));
    svc.links[0]->flush();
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
    c.ws.sendTextMessage("x");
    ASSERT_TRUE(WaitFor([&] { return svc.received[0] == "x"; }));  // only the text arrived
}

TEST_F(NqBridgeTest, DroppedLinkMovesToNextPortOnTimer) {
    FakeService a, b;
    quint16 dead;
    {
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
    const int toFirst = svc.received[0] == "one" ? 0 : 1;
    svc.links[toFirst]->write(QByteArray("only-c1\0", 8));
    ASSERT_TRUE(WaitFor([&] { return c1.texts.size() == 2; }));
    WaitFor([] { return false; }, 100);
    EXPECT_EQ(c2.texts.size(), 1);
    c1.ws.close();
    ASSERT_TRUE(WaitFor([&] { return svc.closedLinks == 1; }));
    c2.ws.sendTextMessage("still");
    ASSERT_TRUE(WaitFor([&] { return svc.received[1 - toFirst] == "twostill"; }));
}

TEST_F(NqBridgeTest, BrowserOriginsAreChecked) {
    struct Case {
        QString origin;
        QStringList setting;  // empty: the default
        bool accepted;
    };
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
            WaitFor([] { return false; }, 100);
            EXPECT_EQ(svc.links.size(), 0);
        }
    }
}
