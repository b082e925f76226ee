#include "wsserver.h"

#include <algorithm>

#include <QDebug>
#include <QTcpServer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>
#include <QWebSocketServer>

#include "common/protocol.h"
#include "platform/process.h"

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

namespace {

// The service's own bound on one message; client messages over it close the
// client (1009), service messages over it are dropped.
constexpr qint64 kMaxMessageBytes = static_cast<qint64>(NQS_MAX_MESSAGE_BYTES);
// What one read may take from a socket: the link's buffer, a client socket's
// kernel buffer (so that one read of a client stays small) and what a held-back
// client socket may read ahead. A largest frame with its header fits.
constexpr qint64 kReadAheadBytes = 2 * kMaxMessageBytes;
constexpr int kPollMs = 10;
// Handles kept for the program itself; each client holds two (its socket and its link).
constexpr std::size_t kReservedHandles = 16;

}  // namespace

etSocket::etSocket(QWebSocket* peer, QTcpSocket* peerSocket, const BridgeOptions& options)
    : QTcpSocket(nullptr),
      m_peer(peer),
      m_peerSocket(peerSocket),
      m_ports(options.servicePorts),
      m_debug(options.debug),
      m_maxPending(options.maxPendingBytes),
      m_split(kMaxMessageBytes) {
    setReadBufferSize(kReadAheadBytes);
    m_timer.setInterval(options.retryMs);
    m_timer.start();
    m_stuck.setSingleShot(true);
    m_stuck.setInterval(options.stuckMs);
    m_poll.setInterval(kPollMs);
    connect(this, &QTcpSocket::connected, this, &etSocket::onConn);
    connect(this, &QTcpSocket::disconnected, this, &etSocket::onDisConn);
    connect(this, &QTcpSocket::readyRead, this, &etSocket::pipeDn, Qt::UniqueConnection);
    connect(this, &QTcpSocket::bytesWritten, this, &etSocket::updateFlow);
    connect(&m_timer, &QTimer::timeout, this, &etSocket::checkconn);
    connect(&m_poll, &QTimer::timeout, this, &etSocket::updateFlow);
    connect(&m_stuck, &QTimer::timeout, this, [this] {
        qWarning().noquote() << "WebSocket client closed: its data waited over" << m_stuck.interval() << "ms";
        emit clientStuck();
    });
}

// The base destructor aborts the link and signals it; this object is gone by then.
etSocket::~etSocket() {
    QObject::disconnect(this, nullptr, this, nullptr);
    setPeerPaused(false);
}

void etSocket::checkconn() {
    if (state() != QAbstractSocket::UnconnectedState || m_ports.isEmpty()) return;
    m_index = (m_index + 1) % m_ports.size();
    m_split.clear();
    connectToHost(m_host, m_ports[m_index], QIODevice::ReadWrite);
}

void etSocket::onConn() { m_timer.start(); }

void etSocket::onDisConn() {}

void etSocket::pipeDn() {
    // While the client has not taken what waits for it, the service's data stays
    // in the socket; the kernel then holds the service back.
    if (m_peer && m_peer->bytesToWrite() > m_maxPending) {
        updateFlow();
        return;
    }
    const QByteArray data = readAll();
    if (data.isEmpty()) return;
    // Each complete message becomes one text frame.
    m_split.feed(data, [this](const QByteArray& message) { deliver(message); });
    updateFlow();
}

void etSocket::deliver(const QByteArray& message) {
    const QString text = QString::fromLatin1(message.constData(), message.size());
    if (m_peer) m_peer->sendTextMessage(text);
    qDebug().noquote() << "rcv::" << text;
}

void etSocket::pipeUp(const QString& text) {
    write(text.toLatin1());
    updateFlow();
}

void etSocket::pipeClose() {
    m_timer.stop();
    m_stuck.stop();
    m_poll.stop();
    setPeerPaused(false);
    disconnect(this, &QTcpSocket::readyRead, this, &etSocket::pipeDn);
    disconnect(this, &QTcpSocket::bytesWritten, this, &etSocket::updateFlow);
    flush();
    disconnectFromHost();
    deleteLater();
}

void etSocket::updateFlow() {
    const bool clientFull = m_peer && m_peer->bytesToWrite() > m_maxPending;
    const bool linkFull = bytesToWrite() > m_maxPending;
    // The client feeds the link and, with binary frames echoed, its own queue.
    const bool over = clientFull || linkFull;
    if (over) {
        setPeerPaused(true);
        if (!m_stuck.isActive()) m_stuck.start();
        if (!m_poll.isActive()) m_poll.start();
        return;
    }
    m_stuck.stop();
    m_poll.stop();
    if (m_peerPaused) {
        setPeerPaused(false);
        // A client that left while held back was never told to its WebSocket.
        if (m_peerSocket && m_peerSocket->state() != QAbstractSocket::ConnectedState) {
            emit clientStuck();
            return;
        }
    }
    if (bytesAvailable() > 0) QTimer::singleShot(0, this, &etSocket::pipeDn);
}

void etSocket::setPeerPaused(bool paused) {
    if (m_peerPaused == paused) return;
    m_peerPaused = paused;
    QTcpSocket* socket = m_peerSocket;
    if (!socket) return;
    // The WebSocket reads its socket on readyRead: with the socket's signals held
    // back it reads nothing, and a bounded socket buffer leaves the rest to the
    // kernel. The bound goes again on resuming: the WebSocket leaves an unfinished
    // frame in the buffer, and a full bounded buffer would never read its rest.
    socket->setReadBufferSize(paused ? kReadAheadBytes : 0);
    socket->blockSignals(paused);
    if (!paused && socket->bytesAvailable() > 0) {
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(0, socket, [guard] {
            if (guard && !guard->signalsBlocked() && guard->bytesAvailable() > 0) emit guard->readyRead();
        });
    }
}

// ---------------------------------------------------------------- WSServer

WSServer::WSServer(const BridgeOptions& options, QObject* parent)
    : QObject(parent),
      m_tcp(new QTcpServer(this)),
      m_server(new QWebSocketServer(QStringLiteral("WS Server"), QWebSocketServer::NonSecureMode, this)),
      m_options(options),
      m_debug(options.debug) {
    // Out of handles, an accept fails and the listener stays readable: Qt then
    // retries at once, for ever. Serving no more clients than the handles allow
    // keeps one free to accept and refuse with.
    const std::size_t handles = platform::MaxOpenHandles();
    if (handles > 0) {
        const int fit = handles > kReservedHandles ? int((handles - kReservedHandles) / 2) : 0;
        m_options.maxClients = std::min(m_options.maxClients, fit);
    }
    connect(m_server, &QWebSocketServer::originAuthenticationRequired, this, &WSServer::checkOrigin,
            Qt::DirectConnection);
    // The bridge accepts itself and hands each connection to the WebSocket server,
    // so it holds every client's socket and sees every accept error.
    m_listening = m_tcp->listen(QHostAddress::LocalHost, options.port);
    if (m_listening) {
        if (m_debug) qDebug() << "ws server listening on port" << m_tcp->serverPort();
        connect(m_tcp, &QTcpServer::newConnection, this, &WSServer::onTcpConnection);
        connect(m_tcp, &QTcpServer::acceptError, this, &WSServer::onAcceptError);
        connect(m_server, &QWebSocketServer::newConnection, this, &WSServer::onNewConnection);
        connect(m_server, &QWebSocketServer::closed, this, &WSServer::closed);
    }
}

WSServer::~WSServer() {
    m_tcp->close();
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

quint16 WSServer::serverPort() const { return m_tcp->serverPort(); }

QHostAddress WSServer::serverAddress() const { return m_tcp->serverAddress(); }

void WSServer::checkOrigin(QWebSocketCorsAuthenticator* authenticator) {
    const bool allowed = OriginAllowed(authenticator->origin(), m_options.allowedOrigins);
    authenticator->setAllowed(allowed);
    if (!allowed) qWarning().noquote() << "WebSocket client refused, origin not allowed:" << authenticator->origin();
}

void WSServer::onTcpConnection() {
    while (QTcpSocket* socket = m_tcp->nextPendingConnection()) {
        m_sockets.removeAll(nullptr);
        if (m_sockets.size() >= m_options.maxClients) {
            qWarning() << "WebSocket client refused, already serving" << m_sockets.size() << "clients";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, int(kReadAheadBytes));
        m_sockets.append(socket);
        m_server->handleConnection(socket);
    }
}

void WSServer::onAcceptError() {
    // Out of file handles the listener stays readable: wait instead of retrying at once.
    qWarning().noquote() << "WebSocket accept failed:" << m_tcp->errorString();
    m_tcp->pauseAccepting();
    QTimer::singleShot(m_options.acceptRetryMs, m_tcp, &QTcpServer::resumeAccepting);
}

void WSServer::onNewConnection() {
    QWebSocket* client = m_server->nextPendingConnection();
    if (!client) return;
    client->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    client->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    QTcpSocket* socket = nullptr;
    for (const QPointer<QTcpSocket>& s : m_sockets) {
        if (s && s->peerPort() == client->peerPort() && s->peerAddress() == client->peerAddress()) socket = s;
    }
    auto* link = new etSocket(client, socket, m_options);
    link->checkconn();
    connect(client, &QWebSocket::textMessageReceived, link, &etSocket::pipeUp);
    connect(client, &QWebSocket::binaryMessageReceived, this, &WSServer::processBinaryMessage);
    connect(client, &QWebSocket::bytesWritten, link, &etSocket::updateFlow);
    connect(client, &QWebSocket::disconnected, this, &WSServer::socketDisconnected);
    connect(client, &QWebSocket::disconnected, link, &etSocket::pipeClose);
    connect(link, &etSocket::clientStuck, this, [this, client] { dropClient(client); });
    m_clients.append(client);
    m_links.insert(client, link);
}

void WSServer::processTextMessage(const QString& message) {
    if (m_debug) qDebug() << "Message received:" << message;
}

void WSServer::processBinaryMessage(const QByteArray& data) {
    auto* client = qobject_cast<QWebSocket*>(sender());
    if (m_debug) qDebug() << "Binary Message received:" << data;
    if (!client) return;
    client->sendBinaryMessage(data);
    if (etSocket* link = m_links.value(client)) link->updateFlow();
}

void WSServer::socketDisconnected() {
    auto* client = qobject_cast<QWebSocket*>(sender());
    if (m_debug) qDebug() << "socketDisconnected:" << client;
    if (!client) return;
    m_clients.removeAll(client);
    m_links.remove(client);
    client->deleteLater();
}

void WSServer::dropClient(QWebSocket* client) {
    if (!m_clients.contains(client)) return;
    if (m_debug) qDebug() << "socketDisconnected:" << client;
    client->disconnect(this);
    if (etSocket* link = m_links.value(client)) {
        client->disconnect(link);
        link->abort();  // what waits for a service that stopped reading goes too
        link->pipeClose();
    }
    m_clients.removeAll(client);
    m_links.remove(client);
    // It takes nothing more: no close handshake to wait for.
    client->abort();
    client->deleteLater();
}
