#include "wsserver.h"

#include <QDebug>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

QStringList BridgeOptions::DefaultAllowedOrigins() {
    return {"http://127.0.0.1:*", "http://localhost:*", "https://127.0.0.1:*", "https://localhost:*"};
}

namespace {

int EffectivePort(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == "https" ? 443 : scheme == "http" ? 80 : -1);
}

bool OriginMatches(const QString& origin, const QString& entry) {
    if (entry.compare(origin, Qt::CaseInsensitive) == 0) return true;  // also "null"
    QString pattern = entry;
    const bool anyPort = pattern.endsWith(":*");
    if (anyPort) pattern.chop(2);
    const QUrl want(pattern), got(origin);
    if (!want.isValid() || !got.isValid() || got.host().isEmpty()) return false;
    if (want.scheme().compare(got.scheme(), Qt::CaseInsensitive) != 0) return false;
    if (want.host().compare(got.host(), Qt::CaseInsensitive) != 0) return false;
    return anyPort || EffectivePort(want) == EffectivePort(got);
}

}  // namespace

bool OriginAllowed(const QString& origin, const QStringList& allowed) {
    if (origin.isEmpty()) return true;
    for (const QString& entry : allowed) {
        if (OriginMatches(origin, entry)) return true;
    }
    return false;
}

// ---------------------------------------------------------------- etSocket

etSocket::etSocket(QWebSocket* peer, const QVector<quint16>& ports, int retryMs, bool debug)
    : QTcpSocket(nullptr), m_peer(peer), m_ports(ports), m_debug(debug) {
    m_timer.setInterval(retryMs);
    m_timer.start();
    connect(this, &QTcpSocket::connected, this, &etSocket::onConn);
    connect(this, &QTcpSocket::disconnected, this, &etSocket::onDisConn);
    connect(this, &QTcpSocket::readyRead, this, &etSocket::pipeDn, Qt::UniqueConnection);
    connect(&m_timer, &QTimer::timeout, this, &etSocket::checkconn);
}

// The base destructor aborts the link and signals it; this object is gone by then.
etSocket::~etSocket() { QObject::disconnect(this, nullptr, this, nullptr); }

void etSocket::checkconn() {
    if (state() != QAbstractSocket::UnconnectedState || m_ports.isEmpty()) return;
    m_index = (m_index + 1) % m_ports.size();
    m_tail.clear();
    connectToHost(m_host, m_ports[m_index], QIODevice::ReadWrite);
}

void etSocket::onConn() { m_timer.start(); }

void etSocket::onDisConn() {}

void etSocket::pipeDn() {
    const QByteArray data = readAll();
    if (data.isEmpty()) return;
    // The service ends every message with a NUL, and one read may hold several
    // messages or a part of one: each complete message becomes one text frame.
    m_tail.append(data);
    int start = 0;
    for (int nul = m_tail.indexOf('\0'); nul >= 0; nul = m_tail.indexOf('\0', start)) {
        if (nul > start && m_peer) {
            m_peer->sendTextMessage(QString::fromLatin1(m_tail.constData() + start, nul - start));
        }
        start = nul + 1;
    }
    m_tail.remove(0, start);
    qDebug().noquote() << "rcv::" << QString::fromLatin1(data).replace(QChar('\0'), QString());
}

void etSocket::pipeUp(const QString& text) { write(text.toLatin1()); }

void etSocket::pipeClose() {
    m_timer.stop();
    disconnect(this, &QTcpSocket::readyRead, this, &etSocket::pipeDn);
    flush();
    disconnectFromHost();
    deleteLater();
}

// ---------------------------------------------------------------- WSServer

WSServer::WSServer(const BridgeOptions& options, QObject* parent)
    : QObject(parent),
      m_server(new QWebSocketServer(QStringLiteral("WS Server"), QWebSocketServer::NonSecureMode, this)),
      m_options(options),
      m_debug(options.debug) {
    connect(m_server, &QWebSocketServer::originAuthenticationRequired, this, &WSServer::checkOrigin,
            Qt::DirectConnection);
    m_listening = m_server->listen(QHostAddress::LocalHost, options.port);
    if (m_listening) {
        if (m_debug) qDebug() << "ws server listening on port" << m_server->serverPort();
        connect(m_server, &QWebSocketServer::newConnection, this, &WSServer::onNewConnection);
        connect(m_server, &QWebSocketServer::closed, this, &WSServer::closed);
    }
}

WSServer::~WSServer() {
    m_server->close();
    const QList<QWebSocket*> clients = m_clients;
    m_clients.clear();
    for (QWebSocket* client : clients) {
        client->disconnect(this);
        if (etSocket* link = m_links.value(client)) {
            client->disconnect(link);
            delete link;
        }
        delete client;
    }
    m_links.clear();
}

quint16 WSServer::serverPort() const { return m_server->serverPort(); }

QHostAddress WSServer::serverAddress() const { return m_server->serverAddress(); }

void WSServer::checkOrigin(QWebSocketCorsAuthenticator* authenticator) {
    const bool allowed = OriginAllowed(authenticator->origin(), m_options.allowedOrigins);
    authenticator->setAllowed(allowed);
    if (!allowed) qWarning().noquote() << "WebSocket client refused, origin not allowed:" << authenticator->origin();
}

void WSServer::onNewConnection() {
    QWebSocket* client = m_server->nextPendingConnection();
    if (!client) return;
    auto* link = new etSocket(client, m_options.servicePorts, m_options.retryMs, m_debug);
    link->checkconn();
    connect(client, &QWebSocket::textMessageReceived, link, &etSocket::pipeUp);
    connect(client, &QWebSocket::binaryMessageReceived, this, &WSServer::processBinaryMessage);
    connect(client, &QWebSocket::disconnected, this, &WSServer::socketDisconnected);
    connect(client, &QWebSocket::disconnected, link, &etSocket::pipeClose);
    m_clients.append(client);
    m_links.insert(client, link);
}

void WSServer::processTextMessage(const QString& message) {
    if (m_debug) qDebug() << "Message received:" << message;
}

void WSServer::processBinaryMessage(const QByteArray& data) {
    auto* client = qobject_cast<QWebSocket*>(sender());
    if (m_debug) qDebug() << "Binary Message received:" << data;
    if (client) client->sendBinaryMessage(data);
}

void WSServer::socketDisconnected() {
    auto* client = qobject_cast<QWebSocket*>(sender());
    if (m_debug) qDebug() << "socketDisconnected:" << client;
    if (!client) return;
    m_clients.removeAll(client);
    m_links.remove(client);
    client->deleteLater();
}
